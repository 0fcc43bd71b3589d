// The SIP manager's settings from the account key's overrides.
#include "configuration/sip_manager_configuration.h"

#include "account_settings.h"
#include "crossplatform/certificates/certificate_store.h"

namespace {

// Built-in settings; the overrides of the account key replace them.
const char default_stun_server[] = "stun.vantor.invalid:3478";
const char default_turn_server[] = "turn.vantor.invalid:443";
const char default_sip_server[] = "sip.vantor.invalid:443";
const char default_sip_realm[] = "sip.vantor.invalid";

// Holds nothing but its logger: each getter looks its setting up when it is called, with the
// built-in value as the fallback passed along.
class sip_manager_configuration_posix : public sip_manager_configuration
{
public:
    sip_manager_configuration_posix()
        : log_(logging::make_logger("sip_manager_configuration_win32"))
    {
    }

    bool wan_support_enabled() override
    {
        std::uint32_t value = 0;
        // Without an override the support is on. With one, 0 turns it off and any other number,
        // such as 2, leaves it on.
        if (!read_account_dword("wan_support_enabled", value))
            return true;
        MK_LOG(log_, logging::info) << "Using wan support enabled override: " << value;
        return value != 0;
    }

    std::string get_stun_server() override
    {
        return account_settings::text(log_, "stun_server_override", default_stun_server,
                                      "Using stun server override: ");
    }

    std::string get_turn_server() override
    {
        return account_settings::text(log_, "turn_server_override", default_turn_server,
                                      "Using turn server override: ");
    }

    std::string get_sip_proxy_server() override
    {
        // The proxy and the registrar share one built-in server but have separate overrides, so
        // replacing one leaves the other where it was.
        return account_settings::text(log_, "sip_proxy_server_override", default_sip_server,
                                      "Using sip proxy server override: ");
    }

    std::string get_sip_registrar_server() override
    {
        // The value name has to match the one in the account key; respelling it here would leave
        // overrides that are already stored unread.
        return account_settings::text(log_, "sip_registra_server_override", default_sip_server,
                                      "Using sip registra server override: ");
    }

    std::string get_sip_realm() override
    {
        // The built-in realm is the host name of the built-in SIP server without its port, and it
        // does not follow an override of the server.
        return account_settings::text(log_, "sip_realm_override", default_sip_realm,
                                      "Using sip realm override: ");
    }

    std::string get_ca_file() override
    {
        // The one setting here without an override: the result comes straight from the export of
        // the system's root certificates.
        return zel::certificate::export_system_root_certificates();
    }

private:
    logging::logger_type log_;
};

} // namespace

std::shared_ptr<sip_manager_configuration> create_sip_manager_configuration()
{
    return std::make_shared<sip_manager_configuration_posix>();
}

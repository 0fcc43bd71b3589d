// The account manager's part of the registry store: the account key
// "SOFTWARE\Zelwerk\VantorId" with its principals and setting overrides.
#include "configuration/vexid_manager_configuration.h"

#include "account_settings.h"
#include "configuration/configuration_store.h"
#include "configuration/registry_access.h"
#include "configuration/store_names.h"
#include "configuration_keys.h"
#include "crossplatform/certificates/certificate_store.h"
#include "vexid_principal_configuration_posix.h"

namespace {

namespace keys = configuration_keys;
using account_settings::shown;

// Built-in settings; the overrides of the account key replace them.
const char default_vexid_server[] = "https://id.vantor.invalid/openid/";
const char default_korv_server[] = "https://korv.vantor.invalid/korv-bridge";
const char default_vexid_authz_server[] = "https://id.vantor.invalid/authzservice";
const char default_vexid_oauth_app_credentials[] = "TWZiINJbA4U9uHcXjjDxHU40iNEjBGIxEEV4Sgj8NUs=";
// The two literals join into one string, so the colon that ends the first is part of the value and
// the order of the halves matters.
const char default_vexid_app_credentials[] = "TWFkZVVwQXBwQ2xpZW50SWRGb3JUaGVTcGVjMTIzNDU=:"
                                             "RmFrZUFwcENsaWVudFNlY3JldEZvclNwZWNPbmx5Nzg=";

// Holds no settings of its own: log_ is the only member. The principal list and the active choice
// are read from the store again on each call, so separate instances agree through the registry
// alone.
class vexid_manager_configuration_posix : public vexid_manager_configuration
{
public:
    vexid_manager_configuration_posix()
        : log_(logging::make_logger("vexid_manager_configuration_win32"))
    {
    }

    // Builds a new object for each usable sub-key of the account key, so two calls never share a
    // principal object or its lock. With no sub-keys the vector is empty, which is not an error.
    std::vector<std::shared_ptr<vexid_principal_configuration>> load_principals() override
    {
        MK_LOG(log_, logging::error) << "Loading principals from configuration store.";
        std::vector<std::shared_ptr<vexid_principal_configuration>> principals;
        for (const auto &name : registry_sub_key_names(keys::account)) {
            // With create false, listing writes nothing. A sub-key whose name is not a well-formed
            // hash, or that holds no "ehash", fails the check below and is skipped without ending
            // the loop.
            auto principal = std::make_shared<vexid_principal_configuration_posix>(name, false);
            if (!principal->is_valid()) {
                MK_LOG(log_, logging::error)
                    << "Error loading the principal instance. Principal:" << name;
                continue;
            }
            // The hash logged here is the stored "ehash" value, read back through the object, and
            // not the sub-key name.
            MK_LOG(log_, logging::info)
                << "Create saved principal instance. Principal: " << principal->get_ecoid_hash();
            principals.push_back(std::move(principal));
        }
        MK_LOG(log_, logging::error) << "Found " << principals.size() << " principals.";
        return principals;
    }

    void set_active_principal(const std::string &ecoid_hash) override
    {
        // An empty hash is let through and clears the choice; get_active_principal then looks at
        // the saved principals again. A malformed one leaves the earlier choice in place.
        if (!ecoid_hash.empty() && !is_valid_ecoid_hash(ecoid_hash)) {
            MK_LOG(log_, logging::error) << "[set_active_principal] Invalid ecoid hash.";
            return;
        }
        registry_set_string(keys::account, "activeprincipal", ecoid_hash);
    }

    // A stored choice is returned as it stands, without a check that its principal still exists.
    // Without one, a single saved principal becomes the active one; with none or several the
    // answer is empty until a choice is stored or exactly one principal is left.
    std::string get_active_principal() override
    {
        std::string active;
        registry_get_string(keys::account, "activeprincipal", active, true);
        if (!active.empty())
            return active;
        const auto principals = load_principals();
        if (principals.size() == 1) {
            active = principals.front()->get_ecoid_hash();
            // Saving the result lets the next call end at the stored value, so a second principal
            // added later does not make the choice ambiguous.
            set_active_principal(active);
            return active;
        }
        if (principals.size() > 1)
            MK_LOG(log_, logging::info)
                << "Found multiple enabled principals.  Unable to set default";
        return std::string();
    }

    std::string get_vexid_server() override
    {
        return account_settings::text(log_, "vexid_server_override", default_vexid_server,
                                      "Using Vexid server override: ");
    }

    std::string get_korv_server() override
    {
        return account_settings::text(log_, "korv_server_override", default_korv_server,
                                      "Using korv server override: ");
    }

    std::string get_vexid_authz_server() override
    {
        return account_settings::text(log_, "vexid_server_override", default_vexid_authz_server,
                                      "Using Vexid server override: ");
    }

    // Shares the plain korv getter, so "korv_server_override" moves both addresses together.
    std::string get_oauth_korv_server() override { return get_korv_server(); }

    std::string get_vexid_oauth_app_credentials() override
    {
        // Both credential getters pass shown::name_only, which the server getters leave out; keep
        // it when changing this call, because the value is a credential.
        return account_settings::text(log_, "vexid_oauth_app_credentials_override",
                                      default_vexid_oauth_app_credentials,
                                      "Using vexid app credentials override: ", shown::name_only);
    }

    std::string get_vexid_app_credentials() override
    {
        return account_settings::text(log_, "vexid_app_credentials_override",
                                      default_vexid_app_credentials,
                                      "Using vexid app credentials override: ", shown::name_only);
    }

    std::string get_ca_file() override
    {
        return zel::certificate::export_system_root_certificates();
    }

    bool allow_selfsigned() override
    {
        // The built-in answer is false, as for the other two switches, so self-signed support has
        // to be turned on in the settings.
        return account_settings::flag(log_, "allow_selfsigned_override", false,
                                      "Using selfsigned override: ");
    }

    bool verbose_logging_enabled() override
    {
        return account_settings::flag(log_, "verbose_logging_enabled", false,
                                      "Verbose logging enabled:");
    }

    std::string get_user_agent() override
    {
        return "VTDesk-MeshKpr-Windows/" + get_application_version();
    }

    bool allow_multiple_login() override
    {
        return account_settings::flag(log_, "allow_multiple_login", false, "Multi login enabled:");
    }

private:
    logging::logger_type log_;
};

} // namespace

std::shared_ptr<vexid_manager_configuration> create_vexid_manager_configuration()
{
    return std::make_shared<vexid_manager_configuration_posix>();
}

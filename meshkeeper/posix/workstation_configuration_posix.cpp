// The workstation's ecoid in the Meshkeeper key.
#include "configuration/workstation_configuration.h"

#include "configuration/registry_access.h"
#include "configuration_keys.h"
#include "logging/logging.h"
#include "registry/reg_key.h"

namespace {

class workstation_configuration_posix : public workstation_configuration
{
public:
    workstation_configuration_posix()
        : log_(logging::make_logger("workstation_configuration_win32"))
    {
    }

    // False means that either the key did not open or the write failed; only the first case is
    // logged here.
    bool set_ecoid(const std::string &ecoid) override
    {
        RegKey key(HKEY_CURRENT_USER, configuration_keys::meshkeeper, true, KEY_READ_WRITE);
        if (!key.IsOpen()) {
            MK_LOG(log_, logging::error) << "Opening the device registry path failed.";
            return false;
        }
        return key.WriteString("ecoid", ecoid);
    }

    std::string get_ecoid() override
    {
        std::string ecoid;
        // The string is the only answer: the outcome of the read is not passed on, so a caller
        // cannot tell a missing ecoid from a stored empty one.
        registry_get_string(configuration_keys::meshkeeper, "ecoid", ecoid, true);
        return ecoid;
    }

private:
    logging::logger_type log_;
};

} // namespace

std::shared_ptr<workstation_configuration> create_workstation_configuration()
{
    return std::make_shared<workstation_configuration_posix>();
}

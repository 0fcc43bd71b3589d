// The program object: creates and starts the connection manager's core (the
// account manager, the SIP manager when WAN support is on, the peer manager
// and the workstation services) and owns it until the process ends.
#pragma once

#include "logging/logging.h"

#include <memory>
#include <string>

class peer_manager;
class workstation_configuration;
namespace zel {
namespace vexidex {
class account_manager;
}
} // namespace zel
class sip_manager;
class vexid_principal_configuration;
class vexid_manager_configuration;

class application
{
public:
    application();
    // Releases the workstation configuration, the SIP manager, the account
    // manager and the peer manager, in that order.
    ~application();

    application(const application &) = delete;
    application &operator=(const application &) = delete;

    // What an earlier version left readable by others made private: the log
    // folder with its history (nginx's logs among them), the data folder
    // (certificate stores, CA bundles, the key that seals tokens) and the
    // user's registry store.
    void make_files_private();
    // Sets up the log file at the stored level and reads the workstation
    // configuration.
    void init_logging();
    // True when the core started. Objects made before a failure stay owned.
    bool start();
    // Releases the core objects as the destructor does, their threads ended,
    // then shuts the SIP stack's library down and removes the log file sink.
    void stop();

    // "-uninstalluser": forgets the paired devices, takes the desktop off the
    // registration service for every saved account whose token still signs in,
    // deletes the saved accounts and the user's configuration (the workstation
    // ecoid stays). Logs in <temporary folder>/zelmk_uninstall.
    void uninstall_user();
    // "-uninstallsystem": deletes the program's certificate store and its whole
    // key, the workstation ecoid included.
    void uninstall_system();

private:
    void release_core();
    // Deletes the desktop's certificate and registration at the service for
    // one saved account; failures are logged and end the attempt.
    void remove_principal_registration(vexid_principal_configuration &principal,
                                       const std::string &ecoid,
                                       vexid_manager_configuration &settings);

    logging::logger_type log_;
    std::shared_ptr<peer_manager> peer_manager_;
    std::shared_ptr<zel::vexidex::account_manager> vexid_manager_;
    std::shared_ptr<sip_manager> sip_manager_;
    std::shared_ptr<workstation_configuration> workstation_configuration_;
};

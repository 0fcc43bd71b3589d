// Features the desktop offers to paired phones, switched on per phone (the
// remote-access web server), and the process-wide registry that makes them on
// first use and hands them out by uid.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

class peer_manager;

class workstation_service
{
public:
    virtual ~workstation_service() = default;

    // The service's uid, compared without regard to case.
    virtual const char *name() const = 0;
    virtual bool is_running() = 0;
    // Both queue their work on the service's own worker and return at once.
    virtual void startup() = 0;
    virtual void shutdown() = 0;
    // False when the service rejects the configuration (UTF-8 XML).
    virtual bool apply_configuration(std::string configuration) = 0;
    // Told each time a device's enabling of this service changes.
    virtual bool is_device_enabled(const std::string &pin, bool enabled) = 0;
};

// The uid of the remote-access web server.
extern const char remote_access_service_uid[]; // "zel::remote_access"

// Makes the service of a uid, or nothing when no service has that uid.
using workstation_service_factory = std::function<std::shared_ptr<workstation_service>(
    const std::string &uid, const std::shared_ptr<peer_manager> &peer_manager)>;

class workstation_service_manager
{
public:
    virtual ~workstation_service_manager() = default;

    // The service of that uid (any letter case), made on first use; empty when
    // no service has it. Two first calls at once make one service.
    virtual std::shared_ptr<workstation_service> get_service(const std::string &uid) = 0;
    // Every uid a service may have, made or not.
    virtual std::set<std::string> service_uids() = 0;
    // Starts (true) or shuts down (false) the remote-access service, making it
    // first when needed.
    virtual void start_services(bool start) = 0;

    // Makes the process's manager, with the peer manager that the services get.
    static void create_instance(std::shared_ptr<peer_manager> peer_manager,
                                workstation_service_factory factory = nullptr);
    // The process's manager; empty until one is made or installed.
    static std::shared_ptr<workstation_service_manager> instance();
    static void set_instance(std::shared_ptr<workstation_service_manager> manager);
};

// A manager over the given factory (create_workstation_service when empty).
std::shared_ptr<workstation_service_manager>
make_workstation_service_manager(std::shared_ptr<peer_manager> peer_manager,
                                 workstation_service_factory factory = nullptr);

// The services this program has, by uid (case-insensitive).
std::shared_ptr<workstation_service>
create_workstation_service(const std::string &uid,
                           const std::shared_ptr<peer_manager> &peer_manager);

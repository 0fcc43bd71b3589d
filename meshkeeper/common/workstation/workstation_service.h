// Features the desktop offers to paired phones, switched on per phone (the
// remote-access web server), and the process-wide registry that hands them out
// by uid.
#pragma once

#include <memory>
#include <set>
#include <string>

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

class workstation_service_manager
{
public:
    virtual ~workstation_service_manager() = default;

    // The service of that uid, made on first use; empty when none has it.
    virtual std::shared_ptr<workstation_service> get_service(const std::string &uid) = 0;
    virtual std::set<std::string> service_uids() = 0;
    // Starts (true) or shuts down (false) the services.
    virtual void start_services(bool start) = 0;

    // The process's manager; empty until one is installed.
    static std::shared_ptr<workstation_service_manager> instance();
    static void set_instance(std::shared_ptr<workstation_service_manager> manager);
};

/*
 * Keeps the services made so far and hands them out by uid, calling a factory the first time a uid
 * is asked for. One manager at a time is installed for the whole process, behind its own mutex;
 * each manager guards its service list with another. start_services goes through the same lookup,
 * so it acts on the very object that get_service returns.
 */
#include "workstation/workstation_service.h"

#include <boost/algorithm/string/predicate.hpp>

#include <mutex>
#include <vector>

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its file.
const char remote_access_service_uid[] = "zel::remote_access";

namespace {

std::mutex instance_lock;
std::shared_ptr<workstation_service_manager> current_instance;

class workstation_service_manager_impl : public workstation_service_manager
{
public:
    workstation_service_manager_impl(std::shared_ptr<peer_manager> peer_manager,
                                     workstation_service_factory factory)
        : peer_manager_(std::move(peer_manager)), factory_(std::move(factory))
    {
    }

    std::shared_ptr<workstation_service> get_service(const std::string &uid) override
    {
        // Held while the factory runs, and not recursive: a factory that calls get_service on this
        // manager would deadlock.
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto &service : services_) {
            if (boost::algorithm::iequals(service->name(), uid))
                return service;
        }
        // Made under the lock, so that two first calls for one uid make one service.
        auto service = factory_(uid, peer_manager_);
        // An empty result is not stored, so the next request for that uid asks the factory again.
        if (service)
            services_.push_back(service);
        return service;
    }

    std::set<std::string> service_uids() override { return {remote_access_service_uid}; }

    void start_services(bool start) override
    {
        // The list's lock is already released when the service is started or shut down below.
        const auto service = get_service(remote_access_service_uid);
        if (!service)
            return;
        if (start)
            service->startup();
        else
            service->shutdown();
    }

private:
    const std::shared_ptr<peer_manager> peer_manager_;
    const workstation_service_factory factory_;
    std::mutex lock_;
    std::vector<std::shared_ptr<workstation_service>> services_; // in creation order
};

} // namespace

std::shared_ptr<workstation_service_manager>
make_workstation_service_manager(std::shared_ptr<peer_manager> peer_manager,
                                 workstation_service_factory factory)
{
    // An empty std::function throws when called, so the default is put in here, before the manager
    // stores it as const.
    if (!factory)
        factory = create_workstation_service;
    return std::make_shared<workstation_service_manager_impl>(std::move(peer_manager),
                                                              std::move(factory));
}

void workstation_service_manager::create_instance(std::shared_ptr<peer_manager> peer_manager,
                                                  workstation_service_factory factory)
{
    set_instance(make_workstation_service_manager(std::move(peer_manager), std::move(factory)));
}

std::shared_ptr<workstation_service_manager> workstation_service_manager::instance()
{
    std::lock_guard<std::mutex> hold(instance_lock);
    // The caller gets its own reference, which keeps the manager alive even if set_instance
    // replaces it meanwhile.
    return current_instance;
}

void workstation_service_manager::set_instance(std::shared_ptr<workstation_service_manager> manager)
{
    std::lock_guard<std::mutex> hold(instance_lock);
    // If this drops the last reference to the previous manager, that manager is destroyed while
    // the lock is held, so its destructor must not call instance().
    current_instance = std::move(manager);
}

std::shared_ptr<workstation_service>
create_workstation_service(const std::string &, const std::shared_ptr<peer_manager> &)
{
    // No service is built into this program yet: the remote-access web server,
    // the one service with a uid, joins here.
    return nullptr;
}

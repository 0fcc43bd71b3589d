#include "workstation/workstation_service.h"

#include <mutex>

namespace {

std::mutex instance_lock;
std::shared_ptr<workstation_service_manager> current_instance;

} // namespace

std::shared_ptr<workstation_service_manager> workstation_service_manager::instance()
{
    std::lock_guard<std::mutex> hold(instance_lock);
    return current_instance;
}

void workstation_service_manager::set_instance(std::shared_ptr<workstation_service_manager> manager)
{
    std::lock_guard<std::mutex> hold(instance_lock);
    current_instance = std::move(manager);
}

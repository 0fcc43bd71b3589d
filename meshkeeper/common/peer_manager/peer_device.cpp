#include "peer_manager/peer_device.h"

#include "configuration/peer_device_configuration.h"

#include <mutex>

peer_device::peer_device(const std::string &pin) : log_(logging::make_logger("peer_device::" + pin))
{
    configuration_ = peer_device_configuration::load(pin);
    if (!configuration_) {
        MK_LOG(log_, logging::error) << "Unable to load device configuration";
        return;
    }
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        pin_ = configuration_->get_pin();
        type_ = configuration_->get_type();
        friendly_name_ = configuration_->get_friendly_name();
        vexid_ecoid_hash_ = configuration_->get_vexid_ecoid_hash();
        vexid_certificate_ = configuration_->get_vexid_certificate();
        manual_pairing_certificate_ = configuration_->get_manual_pairing_certificate();
        enabled_workstation_services_ = configuration_->get_enabled_workstation_services();
        hardware_id_ = configuration_->get_hardware_id();
    }
    if (!validate())
        MK_LOG(log_, logging::error) << "Validate failed";
}

bool peer_device::validate()
{
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (pin_.empty()) {
        MK_LOG(log_, logging::error) << "[validate] Invalid pin.";
        return false;
    }
    if (manual_pairing_certificate_) {
        valid_ = true;
        return true;
    }
    if (vexid_ecoid_hash_.empty()) {
        MK_LOG(log_, logging::error) << "[validate] Device has no valid pairing.";
        return false;
    }
    if (!vexid_certificate_) {
        MK_LOG(log_, logging::error) << "[validate] Device has no valid certificate.";
        return false;
    }
    valid_ = true;
    return true;
}

bool peer_device::is_valid() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return valid_;
}

std::string peer_device::get_pin() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return pin_;
}

std::string peer_device::get_id() const
{
    return get_pin();
}

std::string peer_device::get_type() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return type_;
}

std::string peer_device::get_friendly_name() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return friendly_name_;
}

std::string peer_device::get_os_version() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return os_version_;
}

std::uint32_t peer_device::get_hardware_id() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return hardware_id_;
}

std::string peer_device::get_vexid_ecoid_hash() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return vexid_ecoid_hash_;
}

peer_device::certificate_ptr peer_device::get_vexid_certificate() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return vexid_certificate_;
}

peer_device::certificate_ptr peer_device::get_manual_pairing_certificate() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return manual_pairing_certificate_;
}

std::set<std::string> peer_device::enabled_workstation_services() const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return enabled_workstation_services_;
}

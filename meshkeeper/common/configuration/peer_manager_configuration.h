// The peer manager's stored state: the desktop's friendly name, the principals
// whose peer-to-peer link is enabled, the paired devices and the blacklist.
#pragma once

#include <memory>
#include <string>
#include <vector>

class peer_device;

class peer_manager_configuration
{
public:
    virtual ~peer_manager_configuration() = default;

    virtual void set_friendly_name(const std::string &name) = 0;
    // Empty when unset.
    virtual std::string get_friendly_name() = 0;
    // The ecoid hashes of the principals whose peer-to-peer link is enabled.
    virtual std::vector<std::string> load_enabled_principals() = 0;
    virtual void set_principal_enabled(const std::string &ecoid_hash, bool enabled) = 0;
    // The saved devices that load and validate, in store order.
    virtual std::vector<std::shared_ptr<peer_device>> load_devices() = 0;
    virtual bool is_blacklisted(const std::string &pin) = 0;
    virtual void set_blacklisted(const std::string &pin, bool blacklisted) = 0;
    virtual void clear_blacklist() = 0;
};

// Opens the device certificate store and removes the certificates that no saved
// device refers to.
std::shared_ptr<peer_manager_configuration> create_peer_manager_configuration();

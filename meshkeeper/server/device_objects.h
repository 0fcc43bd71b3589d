// The bus objects of peer devices: one object a device, at
// /com/vantor/Meshkeeper/PeerDevice/<pin>, reading the device live. An object
// is made when a device is first handed to a client and replaced when the
// peer manager hands out a new device object of the same pin.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class peer_device;

class device_objects
{
public:
    explicit device_objects(sdbus::IConnection &connection);
    ~device_objects();

    // The path of device's object, made or refreshed first. Thread-safe.
    sdbus::ObjectPath publish(const std::shared_ptr<peer_device> &device);

    class device_object;

private:
    sdbus::IConnection &connection_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<device_object>> objects_;
};

// The path of a device's object.
std::string device_object_path(const std::string &pin);

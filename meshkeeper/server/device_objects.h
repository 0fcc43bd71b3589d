// The bus objects of peer devices: one object a device, at
// /com/vantor/Meshkeeper/PeerDevice/<pin>, reading the device live. An object
// is made when a device is first handed to a client and replaced when the
// peer manager hands out a new device object of the same pin; it is removed
// from the bus once the peer manager has let its device go (invalidated it).
// Until then a gone device still answers its read-only properties, and its
// service calls fail.
//
// Objects are made and removed off the bus loop's thread only (the
// Meshkeeper object's events' thread, the request workers): both wait for the
// bus under the table's lock, so a call the loop serves must never wait for
// that lock.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class peer_device;

class device_objects
{
public:
    explicit device_objects(sdbus::IConnection &connection);
    ~device_objects();

    // The path of device's object, made or refreshed first. Thread-safe; not
    // on the bus loop's thread.
    sdbus::ObjectPath publish(const std::shared_ptr<peer_device> &device);

    // Removes the objects of devices the peer manager has let go. Thread-safe;
    // not on the bus loop's thread.
    void withdraw_gone();

    class device_object;

private:
    sdbus::IConnection &connection_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<device_object>> objects_;
    std::vector<std::unique_ptr<device_object>> retired_;
};

// The path of a device's object.
std::string device_object_path(const std::string &pin);

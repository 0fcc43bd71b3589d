#pragma once

#include "LaunchAgentRegistry.h"
#include "PropertyValue.h"
#include "usbdevmgr-attach-adaptor.h"
#include "usbdevmgr-launchagent-adaptor.h"
#include "usbdevmgr-manager-adaptor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usbdevmgr {

// The device manager: the attached devices in attach order, each owned by the
// bus connection that attached it, and the launch agent, which runs the
// registered triggers when a device arrives. Runs on the connection's event
// loop, so it needs no lock.
class DeviceManagerService final
    : public sdbus::AdaptorInterfaces<org::vantor::VantorDeviceManager_adaptor,
                                      org::vantor::VantorDeviceManager::Attach_adaptor,
                                      org::vantor::VantorDeviceManager::LaunchAgent_adaptor>
{
public:
    explicit DeviceManagerService(sdbus::IConnection &connection);
    ~DeviceManagerService();

private:
    using BusProperties = std::vector<sdbus::Struct<std::string, sdbus::Variant>>;
    struct Device
    {
        uint64_t id = 0;
        std::string owner;
        BusProperties properties;
        bool redirectPwd = false;
    };

    // The client side.
    std::vector<uint64_t> GetDevices() override;
    BusProperties GetProperties(const uint64_t &device) override;
    bool HasRedirectPwd(const uint64_t &device) override;
    void Reset(sdbus::Result<> &&result, uint64_t device) override;
    void OpenChannel(sdbus::Result<sdbus::UnixFd> &&result, uint64_t device, std::string name,
                     bool redirectPwd) override;
    // The phone side.
    uint64_t Attach(const BusProperties &properties, const bool &redirectPwd) override;
    void Detach(const uint64_t &device) override;
    // The launch agent.
    int32_t WriteValue(const bool &machineWide, const std::string &subkey, const std::string &name,
                       const std::string &data) override;
    int32_t RemoveValueWithData(const bool &machineWide, const std::string &subkey,
                                const std::string &data) override;
    bool HasValueWithData(const bool &machineWide, const std::string &subkey,
                          const std::string &data) override;
    void runTriggers(uint64_t device);

    const Device &find(uint64_t id) const; // throws NoSuchDevice
    sdbus::IProxy &phoneOf(const Device &device);
    void remove(uint64_t id);
    void onNameOwnerChanged(const std::string &name, const std::string &oldOwner,
                            const std::string &newOwner);

    sdbus::IConnection &m_connection;
    std::unique_ptr<sdbus::IProxy> m_busDaemon;
    std::vector<Device> m_devices;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> m_phones; // by owner
    uint64_t m_nextId;
    LaunchAgentRegistry m_launchAgent;
};

} // namespace usbdevmgr

#pragma once

#include "Interfaces.h"

#include <libcordlink.h>

#include <atomic>

namespace usbmux {

// The process-wide receiver of device arrivals and removals: hands each event
// to the program's callback with a device handle lent for the call. It lives
// as long as the process and counts no references; the callbacks are the
// last ones advised, for every manager.
class DeviceManagerEvents final : public IDeviceManagerNotification
{
public:
    static DeviceManagerEvents &instance();

    HResult QueryInterface(InterfaceId id, void **object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    HResult DeviceArrived(IDevice *device) override;
    HResult DeviceRemoved(IDevice *device) override;
    HResult Notification3() override { return kFalse; }
    HResult Notification4(int32_t) override { return kFalse; }
    HResult Notification5() override { return kFalse; }

    void setCallbacks(ZelDeviceCallback arrived, ZelDeviceCallback removed);

private:
    DeviceManagerEvents() = default;
    static HResult deliver(ZelDeviceCallback callback, IDevice *device);

    std::atomic<ZelDeviceCallback> m_arrived{nullptr};
    std::atomic<ZelDeviceCallback> m_removed{nullptr};
};

} // namespace usbmux

/*
 * Passes the device manager's arrival and removal events on to plain C callbacks. Each event loads
 * its own atomic slot, which setCallbacks overwrites, and deliver makes the call and returns its
 * result; an empty slot answers kFalse.
 */
#include "DeviceManagerEvents.h"

#include "Handles.h"

namespace usbmux {

DeviceManagerEvents &DeviceManagerEvents::instance()
{
    static DeviceManagerEvents *events = new DeviceManagerEvents; // never freed
    return *events;
}

HResult DeviceManagerEvents::QueryInterface(InterfaceId id, void **object)
{
    if (!object)
        return kPointer;
    if (id == InterfaceId::Unknown || id == InterfaceId::DeviceManagerEvents) {
        *object = static_cast<IDeviceManagerNotification *>(this);
        return kOk;
    }
    *object = nullptr;
    return kNoInterface;
}

HResult DeviceManagerEvents::DeviceArrived(IDevice *device)
{
    return deliver(m_arrived.load(), device);
}

HResult DeviceManagerEvents::DeviceRemoved(IDevice *device)
{
    return deliver(m_removed.load(), device);
}

void DeviceManagerEvents::setCallbacks(ZelDeviceCallback arrived, ZelDeviceCallback removed)
{
    m_arrived.store(arrived);
    m_removed.store(removed);
}

HResult DeviceManagerEvents::deliver(ZelDeviceCallback callback, IDevice *device)
{
    if (!callback)
        return kFalse; // not handled
    // This reference covers the lent handle for the length of the call. The record is on this
    // stack, so the callback's pointer is invalid after it returns.
    if (device)
        device->AddRef();
    ZelDevice lent;
    lent.device = device;
    const int result = callback(&lent);
    if (device)
        device->Release();
    return result;
}

} // namespace usbmux

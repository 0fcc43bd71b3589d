#pragma once

#include "ChannelEvents.h"
#include "Interfaces.h"

#include <libcordlink.h>

#include <deque>

// The records behind the C interface's handles: each holds one reference on
// its interface.
struct ZelDeviceManager
{
    usbmux::IDeviceManager *manager = nullptr;
};
struct ZelDevices
{
    usbmux::IDevices *devices = nullptr;
};
struct ZelDevice
{
    usbmux::IDevice *device = nullptr;
};
struct ZelDeviceProperties
{
    usbmux::IDeviceProperties *properties = nullptr;
};
struct ZelDeviceProperty
{
    usbmux::IDeviceProperty *property = nullptr;
    std::deque<void *> buffers; // handed out, first out first freed
};
struct ZelChannel
{
    usbmux::IChannel *channel = nullptr;
};
struct ZelChannelEvents
{
    usbmux::libcordlinkChannelEvents *sink = nullptr;
};

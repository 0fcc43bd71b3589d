// The USB multiplexer library (libcordlink) as the peer manager calls it: the
// functions of libcordlink.h of the same names, 0 for success.
#pragma once

#include <libcordlink.h>

#include <cstdint>
#include <memory>

class cordlink_api
{
public:
    virtual ~cordlink_api() = default;

    virtual int ZelInitializeLibCordlink() = 0;
    virtual int ZelDeviceManagerConstruct(ZelDeviceManager **manager) = 0;
    virtual void ZelDeviceManagerDeconstruct(ZelDeviceManager *manager) = 0;
    // The callbacks come on the library's threads until the advice is withdrawn.
    virtual int ZelDeviceManagerAdvise(ZelDeviceManager *manager, ZelDeviceCallback arrived,
                                       ZelDeviceCallback removed, std::uint32_t *cookie) = 0;
    // After it returns no callback of that advice runs any more.
    virtual int ZelDeviceManagerUnadvise(ZelDeviceManager *manager, std::uint32_t cookie) = 0;
    virtual int ZelGetDevices(ZelDevices **devices, ZelDeviceManager *manager) = 0;
    virtual int ZelDevicesGetCount(ZelDevices *devices) = 0;
    virtual int ZelDevicesGetItem(ZelDevice **device, ZelDevices *devices, int index) = 0;
    virtual void ZelDevicesDeconstruct(ZelDevices *devices) = 0;
    virtual void ZelDeviceDeconstruct(ZelDevice *device) = 0;
    // True when both handles denote the same device; false on any failure.
    virtual bool ZelDeviceEquals(ZelDevice *device, ZelDevice *other) = 0;
    virtual int ZelGetDeviceProperties(ZelDeviceProperties **properties, ZelDevice *device) = 0;
    virtual int ZelDevicePropertiesGetCount(ZelDeviceProperties *properties) = 0;
    virtual int ZelDevicePropertiesGetItem(ZelDeviceProperty **property,
                                           ZelDeviceProperties *properties, int index) = 0;
    virtual void ZelDevicePropertiesDeconstruct(ZelDeviceProperties *properties) = 0;
    virtual int ZelDevicePropertyGetName(char **name, ZelDeviceProperty *property) = 0;
    virtual int ZelDevicePropertyGetValueAsString(char **text, ZelDeviceProperty *property) = 0;
    virtual int ZelDevicePropertyGetValueAsUnsignedInteger(std::uint32_t *value,
                                                           ZelDeviceProperty *property) = 0;
    virtual void ZelDevicePropertyDeconstruct(ZelDeviceProperty *property) = 0;
};

// This platform's libcordlink, loaded at run time from the program's folder, else
// by name through the library path; empty (with a log line) when it cannot be
// loaded or lacks a function. One per process.
std::shared_ptr<cordlink_api> create_cordlink_api();

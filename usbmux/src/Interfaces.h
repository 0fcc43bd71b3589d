#pragma once

#include "ComponentModel.h"
#include "PropertyValue.h"

#include <string>

// The device manager's interfaces, methods in table order, and the event
// interfaces that the client implements for the device manager to call.
namespace usbmux {

using Value = usbdevmgr::PropertyValue;

class IDevices;
class IDevice;
class IDeviceProperties;
class IDeviceProperty;
class IChannel;
class IChannelEvents;
class IDeviceManagerEvents;
class IToolAuthClientEvents;

class IDeviceManager : public IUnknown
{
public:
    virtual HResult GetDevices(IDevices **devices) = 0;
    virtual HResult Advise(IDeviceManagerEvents *sink, uint32_t *cookie) = 0;
    virtual HResult Unadvise(uint32_t cookie) = 0;
};

class IDevices : public IUnknown
{
public:
    virtual HResult Count(int32_t *count) = 0;
    virtual HResult Item(int32_t index, IDevice **device) = 0;
};

class IDevice : public IUnknown
{
public:
    virtual HResult GetProperties(IDeviceProperties **properties) = 0;
    // The channel name is UTF-8 text.
    virtual HResult OpenChannel(const std::string &name, IChannelEvents *sink,
                                IChannel **channel) = 0;
    virtual HResult Reset() = 0;
    // *same non-zero when both stand for one device.
    virtual HResult Equals(IDevice *other, int32_t *same) = 0;
};

class IDeviceRedirectPwd : public IDevice
{
public:
    virtual HResult OpenChannelRedirectPwd(const std::string &name, IChannelEvents *sink,
                                           IChannel **channel) = 0;
};

class IDeviceProperties : public IUnknown
{
public:
    virtual HResult Count(int32_t *count) = 0;
    // The index is a value holding a 32-bit signed integer.
    virtual HResult Item(const Value &index, IDeviceProperty **property) = 0;
};

class IDeviceProperty : public IUnknown
{
public:
    virtual HResult Name(std::string *name) = 0;
    virtual HResult Value(usbmux::Value *value) = 0;
};

// What a channel's values mean is the device manager's own:
//   GetParams        fills a ZelChannelParams (size set by the caller)
//   PacketsAvailable 1 when a data packet waits, else 0
//   ReadPacket       the next packet into a buffer of a capacity, its length out;
//                    1 (and length 0) when none is waiting; never waits
//   WritePacket      one packet of a length
class IChannel : public IUnknown
{
public:
    virtual HResult GetParams(void *params) = 0;
    virtual HResult Reserved() = 0;
    virtual HResult PacketsAvailable(uint32_t *count) = 0;
    virtual HResult ReadPacket(void *buffer, uint32_t capacity, uint32_t *length) = 0;
    virtual HResult WritePacket(const void *buffer, uint32_t length) = 0;
};

// Bytes waiting in the channel's send queue, and the queue's capacity.
class IChannelWriteQueue : public IChannel
{
public:
    virtual HResult GetWriteQueueInfo(uint32_t *queued, uint32_t *capacity) = 0;
};

class IToolAuthClient : public IUnknown
{
public:
    virtual HResult Start(uint32_t value1, uint32_t value2, IToolAuthClientEvents *sink) = 0;
};

class IDeviceManagerEvents : public IUnknown
{
public:
    virtual HResult DeviceArrived(IDevice *device) = 0;
    virtual HResult DeviceRemoved(IDevice *device) = 0;
};

class IDeviceManagerNotification : public IDeviceManagerEvents
{
public:
    virtual HResult Notification3() = 0;
    virtual HResult Notification4(int32_t value) = 0;
    virtual HResult Notification5() = 0;
};

class IChannelEvents : public IUnknown
{
public:
    virtual HResult Event1() = 0;
    virtual HResult PasswordRequest(uint32_t value, uint8_t digest[20]) = 0;
    virtual HResult DataAvailable() = 0;
    virtual HResult Event4() = 0;
};

class IChannelEventsEx : public IChannelEvents
{
public:
    virtual HResult PasswordRequestEx(uint32_t value1, uint32_t value2, uint8_t digest[20]) = 0;
    virtual HResult ExtendedEvent(uint32_t value) = 0;
};

class IChannelEventsEx2 : public IChannelEventsEx
{
public:
    // The password text goes into the buffer (100 bytes, terminator included).
    virtual HResult PlainPasswordRequest(uint32_t value1, uint32_t value2, char *buffer) = 0;
};

class IChannelAuthEvents : public IUnknown
{
public:
    // a5 is the answer buffer, a6 its capacity, a7 the answer's length out.
    virtual HResult ToolAuthentication(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                       uint8_t *a5, uint32_t a6, uint32_t *a7) = 0;
};

class IToolAuthClientEvents : public IUnknown
{
public:
    virtual HResult Answer(const uint8_t *bytes, uint32_t count) = 0;
    virtual HResult Finished(int32_t value) = 0;
};

// Not the device manager's: how this client's channels and its event
// receiver spare a waiting thread a hop. A thread that waits for the data
// notice watches the sockets of the receiver's channels itself, so data wakes
// it at once rather than waking a channel's watcher thread that then wakes it.
class WatchedChannel
{
public:
    // The socket to watch when the channel owes the data notice (a read found
    // nothing), or -1. Its own watcher stands aside until the watch comes back.
    virtual int lendWatch() = 0;
    // After the wait, readable when the socket was: the channel answers the
    // phone's requests, gives the notice when data waits, and otherwise its
    // watcher watches again unless a waiter still does.
    virtual void returnWatch(bool readable) = 0;

protected:
    ~WatchedChannel() = default;
};

// The event receiver's side, asked for as InterfaceId::ChannelWaiters.
class IChannelWaiters : public IUnknown
{
public:
    virtual void addChannel(WatchedChannel *channel) = 0;
    // Returns once no thread waits on the channel's socket (a use by the
    // calling thread itself aside). Called after the socket was shut down.
    virtual void removeChannel(WatchedChannel *channel) = 0;
};

} // namespace usbmux

// The flat C interface over the device manager's objects: every object is an
// opaque handle, every failure a small result code.

#include "ChannelEvents.h"
#include "DeviceManagerClient.h"
#include "DeviceManagerEvents.h"
#include "Handles.h"
#include "ValueConversion.h"

#include <libcordlink.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <new>

using namespace usbmux;

namespace {

// Each thread has its own count, so an initialize call on one thread can't be balanced by an
// uninitialize call on another.
thread_local int t_initialized = 0;

// The Deconstruct functions end here. The member pointer tells the template which field holds the
// interface, so one body serves records of different types. The handle's single reference is given
// up first, then the record itself is freed, after which the caller's pointer must not be used
// again.
template <typename Handle, typename Interface>
void releaseHandle(Handle *handle, Interface *Handle::*member)
{
    // A null handle is accepted, as free() accepts a null pointer, and a record whose interface
    // was never filled in is just deleted.
    if (!handle)
        return;
    if (handle->*member)
        (handle->*member)->Release();
    delete handle;
}

// Makes a handle for an interface that `make` yields: the out-parameter holds
// the new record at once, and is null again after a failure.
template <typename Handle, typename Interface, typename Make>
int makeHandle(Handle **out, Interface *Handle::*member, Make make)
{
    // Without an out-parameter there is nowhere to put the handle, so `make` isn't even run.
    if (!out)
        return 1;
    *out = new (std::nothrow) Handle;
    if (!*out)
        return 1;
    // This starts null so that a `make` which reports success but yields nothing can be told apart
    // below and treated as a failure.
    Interface *made = nullptr;
    // The argument checks of the callers sit inside `make`, not ahead of this function. That way a
    // null device or manager also passes through the failure path, and the caller's out-parameter
    // ends up null instead of keeping an old value.
    const HResult result = make(&made);
    if (failed(result) || !made) {
        // An interface handed out along with a failing result still carries a reference, which
        // would leak if it weren't dropped here.
        if (made)
            made->Release();
        // The member is still unset at this point, so this only frees the record; the interface
        // was dealt with just above.
        releaseHandle(*out, member);
        *out = nullptr;
        // The detailed HResult ends here: kPointer, kInvalidArg and a failure from the device
        // manager all reach the C caller as 1.
        return 1;
    }
    (*out)->*member = made;
    return 0;
}

// Copies data into memory that the property handle owns. The C caller gets a bare pointer that it
// must not free, and which stays valid until ZelDevicePropertyDeconstruct. Each call adds another
// buffer, so earlier results survive later calls, but repeated reads of one property keep using
// more memory until the handle goes.
int keepBuffer(ZelDeviceProperty *property, const void *data, size_t length, bool terminate,
               void **out)
{
    // The last term keeps the request above zero bytes, since malloc(0) may return null and would
    // then look like a lack of memory. An unterminated length of 5 asks for 5 bytes, and an
    // unterminated length of 0 asks for 1.
    void *buffer = std::malloc(length + (terminate ? 1 : 0) + (length == 0 ? 1 : 0));
    if (!buffer)
        return 1;
    // An empty vector or string may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (length)
        std::memcpy(buffer, data, length);
    if (terminate)
        static_cast<char *>(buffer)[length] = '\0';
    // The list may have to grow, and an exception must not escape through the C interface. `*out`
    // is set only once the handle owns the buffer.
    try {
        property->buffers.push_back(buffer);
    } catch (const std::bad_alloc &) {
        // The list did not take the buffer, so nothing else would ever free it.
        std::free(buffer);
        return 1;
    }
    *out = buffer;
    return 0;
}

// The checks run from left to right, so a null handle or an empty record counts as a failed read
// and is never dereferenced.
bool readValue(ZelDeviceProperty *property, Value &value)
{
    return property && property->property && !failed(property->property->Value(&value));
}

// Wide text (UTF-32 on this platform) as UTF-8; false for a code point that
// is none.
bool wideToUtf8(const wchar_t *text, std::string &out)
{
    // On a false return `out` may hold the text converted so far, so a caller must look at the
    // result before using it.
    out.clear();
    for (; *text; ++text) {
        const auto c = static_cast<uint32_t>(*text);
        // Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF have no valid UTF-8 form. The
        // cast to unsigned turns a negative wchar_t into a large number, which this test also
        // rejects.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 gives F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// A channel name in the current locale's multibyte text, 63 characters at most.
bool channelName(const char *name, std::string &out)
{
    if (!name)
        return false;
    wchar_t wide[64];
    // mbstowcs counts characters without the terminator. A result of 64 means the array was filled
    // and no terminator was written, so reading it as a string would run past its end; 63 is the
    // longest result that is terminated.
    const size_t converted = std::mbstowcs(wide, name, 64);
    if (converted == static_cast<size_t>(-1) || converted >= 64)
        return false; // not text of this locale, or longer than a channel name may be
    return wideToUtf8(wide, out);
}

// Opens a named channel, directly or through the device's
// password-redirecting interface.
int openChannel(ZelChannel **channel, ZelDevice *device, const char *name, ZelChannelEvents *events,
                bool redirectPwd)
{
    // The lambda captures by reference, which is fine because makeHandle runs it before returning.
    return makeHandle(channel, &ZelChannel::channel, [&](IChannel **made) {
        std::string utf8;
        if (!device || !device->device || !events || !events->sink)
            return kPointer;
        if (!channelName(name, utf8))
            return kInvalidArg;
        if (!redirectPwd)
            return device->device->OpenChannel(utf8, events->sink, made);
        // The redirecting interface is needed only for this one call, so its reference is dropped
        // as soon as the open has returned, whether or not that worked.
        IDeviceRedirectPwd *redirect = nullptr;
        HResult result = device->device->QueryInterface(InterfaceId::DeviceRedirectPwd,
                                                        reinterpret_cast<void **>(&redirect));
        // A success code without an interface is turned into kNoInterface, so that it doesn't pass
        // for an opened channel.
        if (failed(result) || !redirect)
            return failed(result) ? result : kNoInterface;
        result = redirect->OpenChannelRedirectPwd(utf8, events->sink, made);
        redirect->Release();
        return result;
    });
}

// Reads the value as an integer type; the out value is written only on success.
template <typename T>
int readInteger(T *out, ZelDeviceProperty *property, bool (*convert)(const Value &, T &))
{
    // The conversion goes into a local first because `convert` takes its target by reference and
    // might change it before failing; the caller's variable is then left as it was.
    Value held;
    T converted = 0;
    if (!out || !readValue(property, held) || !convert(held, converted))
        return 1;
    *out = converted;
    return 0;
}

// For packet calls a non-negative code passes through unchanged instead of being flattened to 0,
// so kOk gives 0 and a negative code gives 1.
int channelResult(HResult result)
{
    return failed(result) ? 1 : result;
}

} // namespace

extern "C" {

void ZelChannelDeconstruct(ZelChannel *channel)
{
    releaseHandle(channel, &ZelChannel::channel);
}

// Returns the address of the event receiver as an integer, or 0 if there is none. Even after a 0
// the handle may exist with an empty sink, and it then still has to go to
// ZelChannelEventsDeconstruct; openChannel and ZelChannelWaitForNewData refuse such a handle.
uintptr_t ZelChannelEventsConstruct(ZelChannelEvents **events, ZelToolAuthCallback toolAuth,
                                    ZelExtendedEventCallback extendedEvent,
                                    ZelPasswordCallback password,
                                    ZelDataAvailableCallback dataAvailable,
                                    ZelChannelEventCallback fourthEvent)
{
    if (!events)
        return 0;
    *events = new (std::nothrow) ZelChannelEvents;
    if (!*events)
        return 0;
    (*events)->sink = new (std::nothrow)
        libcordlinkChannelEvents(toolAuth, extendedEvent, password, dataAvailable, fourthEvent);
    if ((*events)->sink && !(*events)->sink->usable()) {
        (*events)->sink->Release();
        (*events)->sink = nullptr;
    }
    // The cast to IChannelEventsEx2 picks the same base address that QueryInterface answers for
    // Unknown and ChannelEvents. A null sink stays null through the cast and becomes 0.
    return reinterpret_cast<uintptr_t>(static_cast<IChannelEventsEx2 *>((*events)->sink));
}

void ZelChannelEventsDeconstruct(ZelChannelEvents *events)
{
    releaseHandle(events, &ZelChannelEvents::sink);
}

int ZelChannelGetParams(ZelChannel *channel, ZelChannelParams *params)
{
    if (!channel || !channel->channel)
        return 1;
    return failed(channel->channel->GetParams(params)) ? 1 : 0;
}

unsigned int ZelChannelWaitForNewData(ZelChannelEvents *events, unsigned int seconds)
{
    if (!events || !events->sink)
        return ZEL_WAIT_FAILED;
    // The widening comes before the multiplication: 5,000,000 seconds are 5,000,000,000 ms, which
    // would no longer fit 32 bits.
    return events->sink->waitForData(static_cast<unsigned long long>(seconds) * 1000ULL);
}

void ZelDeviceDeconstruct(ZelDevice *device)
{
    releaseHandle(device, &ZelDevice::device);
}

// A failed comparison reads as "not equal", just like a missing device.
bool ZelDeviceEquals(ZelDevice *device, ZelDevice *other)
{
    if (!device || !device->device || !other || !other->device)
        return false;
    int32_t same = 0;
    return !failed(device->device->Equals(other->device, &same)) && same != 0;
}

int ZelDeviceManagerAdvise(ZelDeviceManager *manager, ZelDeviceCallback arrived,
                           ZelDeviceCallback removed, uint32_t *cookie)
{
    // The callbacks are the process's, whatever becomes of the registration.
    DeviceManagerEvents::instance().setCallbacks(arrived, removed);
    if (!manager || !manager->manager)
        return 1;
    return failed(manager->manager->Advise(&DeviceManagerEvents::instance(), cookie)) ? 1 : 0;
}

int ZelDeviceManagerConstruct(ZelDeviceManager **manager)
{
    return makeHandle(manager, &ZelDeviceManager::manager, [](IDeviceManager **made) {
        IUnknown *object = nullptr;
        HResult result = createInstance(ClassId::DeviceManager, InterfaceId::Unknown,
                                        reinterpret_cast<void **>(&object));
        if (failed(result))
            return result;
        // The object is run before it is asked for the manager interface, and a failure here skips
        // that request.
        result = runObject(object);
        if (!failed(result))
            result =
                object->QueryInterface(InterfaceId::DeviceManager, reinterpret_cast<void **>(made));
        // The manager interface has its own reference from QueryInterface, so the first one is
        // dropped on both outcomes.
        object->Release();
        return result;
    });
}

void ZelDeviceManagerDeconstruct(ZelDeviceManager *manager)
{
    releaseHandle(manager, &ZelDeviceManager::manager);
}

// Takes the cookie that ZelDeviceManagerAdvise filled in. The callbacks stored by that call are
// not cleared here.
int ZelDeviceManagerUnadvise(ZelDeviceManager *manager, uint32_t cookie)
{
    if (!manager || !manager->manager)
        return 1;
    return failed(manager->manager->Unadvise(cookie)) ? 1 : 0;
}

void ZelDevicePropertiesDeconstruct(ZelDeviceProperties *properties)
{
    releaseHandle(properties, &ZelDeviceProperties::properties);
}

int ZelDevicePropertiesGetCount(ZelDeviceProperties *properties)
{
    int32_t count = 0;
    // -1 marks a failure, so that 0 can mean an empty collection.
    if (!properties || !properties->properties || failed(properties->properties->Count(&count)))
        return -1;
    return count;
}

int ZelDevicePropertiesGetItem(ZelDeviceProperty **property, ZelDeviceProperties *properties,
                               int index)
{
    return makeHandle(property, &ZelDeviceProperty::property, [&](IDeviceProperty **made) {
        if (!properties || !properties->properties)
            return kPointer;
        return properties->properties->Item(Value(static_cast<int32_t>(index)), made);
    });
}

void ZelDevicePropertyDeconstruct(ZelDeviceProperty *property)
{
    if (!property)
        return;
    // The buffers go before the record that lists them; afterwards, names, strings and arrays
    // obtained through this handle are dangling.
    for (void *buffer : property->buffers)
        std::free(buffer);
    property->buffers.clear();
    releaseHandle(property, &ZelDeviceProperty::property);
}

int ZelDevicePropertyGetName(char **name, ZelDeviceProperty *property)
{
    std::string text;
    if (!name || !property || !property->property || failed(property->property->Name(&text)))
        return 1;
    return keepBuffer(property, text.data(), text.size(), true, reinterpret_cast<void **>(name));
}

int ZelDevicePropertyGetValueAsArray(unsigned char **bytes, int *length,
                                     ZelDeviceProperty *property)
{
    Value value;
    if (!bytes || !length || !readValue(property, value))
        return 1;
    // Only a value that already is a byte vector is accepted, with no conversion from other types.
    const auto *array = std::get_if<std::vector<uint8_t>>(&value);
    if (!array || array->size() > static_cast<size_t>(INT_MAX))
        return 1;
    // An empty array succeeds with a non-null pointer and length 0. The length is written only
    // after the copy has been kept, so a failure leaves it alone.
    if (keepBuffer(property, array->data(), array->size(), false, reinterpret_cast<void **>(bytes)))
        return 1;
    *length = static_cast<int>(array->size());
    return 0;
}

int ZelDevicePropertyGetValueAsSignedInteger(int32_t *value, ZelDeviceProperty *property)
{
    return readInteger(value, property, valueToInt32);
}

int ZelDevicePropertyGetValueAsString(char **text, ZelDeviceProperty *property)
{
    Value held;
    std::string converted;
    if (!text || !readValue(property, held) || !valueToText(held, converted))
        return 1;
    return keepBuffer(property, converted.data(), converted.size(), true,
                      reinterpret_cast<void **>(text));
}

int ZelDevicePropertyGetValueAsUnsignedInteger(uint32_t *value, ZelDeviceProperty *property)
{
    return readInteger(value, property, valueToUInt32);
}

int ZelDevicePropertyGetValueAsUnsignedInteger64(uint64_t *value, ZelDeviceProperty *property)
{
    return readInteger(value, property, valueToUInt64);
}

int ZelDeviceReset(ZelDevice *device)
{
    if (!device || !device->device)
        return 1;
    return failed(device->device->Reset()) ? 1 : 0;
}

void ZelDevicesDeconstruct(ZelDevices *devices)
{
    releaseHandle(devices, &ZelDevices::devices);
}

int ZelDevicesGetCount(ZelDevices *devices)
{
    int32_t count = 0;
    if (!devices || !devices->devices || failed(devices->devices->Count(&count)))
        return -1;
    return count;
}

int ZelDevicesGetItem(ZelDevice **device, ZelDevices *devices, int index)
{
    return makeHandle(device, &ZelDevice::device, [&](IDevice **made) {
        if (!devices || !devices->devices)
            return kPointer;
        return devices->devices->Item(index, made);
    });
}

int ZelGetDeviceProperties(ZelDeviceProperties **properties, ZelDevice *device)
{
    return makeHandle(properties, &ZelDeviceProperties::properties, [&](IDeviceProperties **made) {
        if (!device || !device->device)
            return kPointer;
        return device->device->GetProperties(made);
    });
}

int ZelGetDevices(ZelDevices **devices, ZelDeviceManager *manager)
{
    return makeHandle(devices, &ZelDevices::devices, [&](IDevices **made) {
        if (!manager || !manager->manager)
            return kPointer;
        return manager->manager->GetDevices(made);
    });
}

int ZelGetWriteQueueInfo(ZelChannel *channel, unsigned int *queuedBytes,
                         unsigned int *capacityBytes)
{
    if (!channel || !channel->channel)
        return 1;
    IChannelWriteQueue *queue = nullptr;
    if (failed(channel->channel->QueryInterface(InterfaceId::ChannelWriteQueue,
                                                reinterpret_cast<void **>(&queue))) ||
        !queue)
        return 1;
    // The queue interface is a temporary view of the channel, and its reference is dropped before
    // the result is looked at.
    const HResult result = queue->GetWriteQueueInfo(queuedBytes, capacityBytes);
    queue->Release();
    return failed(result) ? 1 : 0;
}

int ZelInitializeLibCordlink(void)
{
    // This platform has no apartments: every thread may use the interface.
    ++t_initialized;
    return 0;
}

int ZelOpenChannel(ZelChannel **channel, ZelDevice *device, const char *name,
                   ZelChannelEvents *events)
{
    return openChannel(channel, device, name, events, false);
}

int ZelOpenChannelRedirectPwd(ZelChannel **channel, ZelDevice *device, const char *name,
                              ZelChannelEvents *events)
{
    return openChannel(channel, device, name, events, true);
}

int ZelPacketsAvailable(ZelChannel *channel, unsigned int *count)
{
    if (!channel || !channel->channel)
        return 1;
    return failed(channel->channel->PacketsAvailable(count)) ? 1 : 0;
}

int ZelReadPacket(ZelChannel *channel, void *buffer, unsigned int capacity, unsigned int *length)
{
    if (!channel || !channel->channel)
        return 1;
    return channelResult(channel->channel->ReadPacket(buffer, capacity, length));
}

void ZelUninitializeLibCordlink(void)
{
    // The count stops at 0, so a surplus call does no harm to a later initialize.
    if (t_initialized > 0)
        --t_initialized;
}

int ZelWritePacket(ZelChannel *channel, const void *buffer, unsigned int length)
{
    if (!channel || !channel->channel)
        return 1;
    return channelResult(channel->channel->WritePacket(buffer, length));
}

} // extern "C"

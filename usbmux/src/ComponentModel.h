#pragma once

#include <atomic>
#include <cstdint>

// The small object model the USB device manager is reached through: result
// codes whose sign tells success from failure, interfaces asked for by id,
// and reference counting.
namespace usbmux {

using HResult = int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFF);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kTypeMismatch = static_cast<HResult>(0x80020005);
inline constexpr HResult kOverflow = static_cast<HResult>(0x8002000A);
inline constexpr HResult kBadIndex = static_cast<HResult>(0x8002000B);
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154);
inline constexpr HResult kServerUnavailable = static_cast<HResult>(0x800706BA);
inline constexpr HResult kNoConnection = static_cast<HResult>(0x80040200);
inline constexpr HResult kDisconnected = static_cast<HResult>(0x80010108);

inline bool failed(HResult result)
{
    return result < 0;
}

enum class InterfaceId
{
    Unknown,
    DeviceManager,
    Devices,
    Device,
    DeviceRedirectPwd,
    DeviceProperties,
    DeviceProperty,
    Channel,
    ChannelWriteQueue,
    ToolAuthClient,
    DeviceManagerEvents,
    ChannelEvents,
    ChannelAuthEvents,
    ToolAuthClientEvents,
    ChannelWaiters,
};

class IUnknown
{
public:
    virtual HResult QueryInterface(InterfaceId id, void **object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// Reference counting for an object that starts with one reference.
class RefCount
{
public:
    uint32_t add() { return ++m_count; }
    uint32_t drop() { return --m_count; }

private:
    std::atomic<uint32_t> m_count{1};
};

// Holds one reference; drops it when it goes.
template <typename T> class Ref
{
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    static Ref adopt(T *object)
    {
        Ref ref;
        ref.m_object = object;
        return ref;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    ~Ref() { reset(); }
    void reset()
    {
        if (m_object)
            m_object->Release();
        m_object = nullptr;
    }
    T *get() const { return m_object; }
    T *operator->() const { return m_object; }
    T **out()
    {
        reset();
        return &m_object;
    }
    T *detach()
    {
        T *object = m_object;
        m_object = nullptr;
        return object;
    }

private:
    T *m_object = nullptr;
};

} // namespace usbmux

namespace usbmux {

// A reference-counted object with one interface, answered for IUnknown and
// the given ids; freed when the last reference goes.
template <typename Main, InterfaceId... Ids> class Object : public Main
{
public:
    HResult QueryInterface(InterfaceId id, void **object) override
    {
        if (!object)
            return kPointer;
        if (id == InterfaceId::Unknown || ((id == Ids) || ...)) {
            *object = static_cast<Main *>(this);
            AddRef();
            return kOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    uint32_t AddRef() override { return m_refs.add(); }
    uint32_t Release() override
    {
        const uint32_t left = m_refs.drop();
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~Object() = default;

private:
    RefCount m_refs;
};

} // namespace usbmux

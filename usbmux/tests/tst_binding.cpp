// The binding without a device manager: value conversions, the channel event
// receiver (password digests, tool authentication, the data event), the
// process-wide device event receiver, and the manager that cannot start.
#include "ChannelEvents.h"
#include "DeviceManagerClient.h"
#include "DeviceManagerEvents.h"
#include "Handles.h"
#include "ValueConversion.h"

#include <libcordlink.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

using namespace usbmux;

namespace {

// Each row pairs one value with what the four conversions must make of it. An empty optional means
// the conversion must return false and leave its output as it was, so one row can succeed for one
// type and fail for another: "4294967296" fits only 64 bits and fails for both 32-bit types.
TEST(ValueConversion, ConvertsLikeTheStandardVariantRules)
{
    // A byte array converts to nothing here, not even to text.
    const std::vector<uint8_t> bytes(20, 7);
    struct Case
    {
        Value value;
        std::optional<std::string> text;
        std::optional<int32_t> s32;
        std::optional<uint32_t> u32;
        std::optional<uint64_t> u64;
    } cases[] = {
        {std::string("12"), "12", 12, 12u, 12u},
        {std::string(" 12 "), " 12 ", 12, 12u, 12u},
        {std::string("x12"), "x12", {}, {}, {}},
        {std::string(""), "", {}, {}, {}},
        {std::monostate{}, "", 0, 0u, 0u},
        {std::string("-1"), "-1", -1, {}, {}},
        {std::string("4294967295"), "4294967295", {}, 4294967295u, 4294967295u},
        {std::string("4294967296"), "4294967296", {}, {}, 4294967296u},
        {std::string("99999999999999999999"), "99999999999999999999", {}, {}, {}},
        {int32_t(-2147483647 - 1), "-2147483648", int32_t(-2147483647 - 1), {}, {}},
        {uint32_t(0x2a5b1c0d), "710614029", 0x2a5b1c0d, 0x2a5b1c0du, 0x2a5b1c0du},
        {uint32_t(0x80000000u), "2147483648", {}, 0x80000000u, 0x80000000u},
        {int64_t(-5), "-5", -5, {}, {}},
        {uint64_t(~0ull), "18446744073709551615", {}, {}, ~0ull},
        {bytes, {}, {}, {}, {}},
    };
    // The outputs start with marks that no row expects as a result, so a failed conversion that
    // still wrote something shows up. For "-1", s32 becomes -1 while u32 and u64 must stay 77.
    for (const Case &c : cases) {
        std::string text = "untouched";
        int32_t s32 = 77;
        uint32_t u32 = 77;
        uint64_t u64 = 77;
        const std::string label = c.text.value_or("(bytes)");
        EXPECT_EQ(valueToText(c.value, text), c.text.has_value()) << label;
        EXPECT_EQ(text, c.text.value_or("untouched")) << label;
        EXPECT_EQ(valueToInt32(c.value, s32), c.s32.has_value()) << label;
        EXPECT_EQ(s32, c.s32.value_or(77)) << label;
        EXPECT_EQ(valueToUInt32(c.value, u32), c.u32.has_value()) << label;
        EXPECT_EQ(u32, c.u32.value_or(77)) << label;
        EXPECT_EQ(valueToUInt64(c.value, u64), c.u64.has_value()) << label;
        EXPECT_EQ(u64, c.u64.value_or(77)) << label;
    }
}

// What the password callback saw and writes.
uint32_t g_first = 0;
uint32_t g_second = 0;
const char *g_password = nullptr;

// Records its two arguments and returns 7, a result the tests can recognise when the receiver
// passes it on. With g_password null the buffer stays as the receiver prepared it.
int passwordCallback(unsigned v1, unsigned v2, char *buffer)
{
    g_first = v1;
    g_second = v2;
    if (g_password)
        std::strcpy(buffer, g_password);
    return 7;
}

// Owns one receiver handle for the length of a scope. Don't copy it: both copies would deconstruct
// the same handle.
struct Sink
{
    // By default only the password callback is set, so a plain Sink has neither a tool override
    // nor a data callback.
    explicit Sink(ZelToolAuthCallback tool = nullptr,
                  ZelPasswordCallback password = passwordCallback,
                  ZelDataAvailableCallback data = nullptr)
    {
        address = ZelChannelEventsConstruct(&handle, tool, nullptr, password, data, nullptr);
    }
    ~Sink() { ZelChannelEventsDeconstruct(handle); }
    // Gives the receiver object itself, so a test can raise events on it directly, without a
    // channel.
    libcordlinkChannelEvents *operator->() const { return handle->sink; }
    ZelChannelEvents *handle = nullptr;
    uintptr_t address = 0;
};

std::string hex(const uint8_t *bytes, size_t n)
{
    std::string out;
    // Two digits and the terminator; the padding keeps a byte such as 0x0a at two characters, so
    // 20 bytes always give 40.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(ChannelEvents, AnswersPasswordsWithTheSha1Digest)
{
    Sink sink;
    ASSERT_NE(sink.address, 0u);
    uint8_t digest[20];

    g_password = "abc";
    EXPECT_EQ(sink->PasswordRequestEx(3, 4, digest), 7);
    // This is the digest of the three characters alone; the terminator that strcpy writes is not
    // hashed.
    EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(g_first, 3u);
    EXPECT_EQ(g_second, 4u);

    // The plain request is the extended one with 10 first.
    EXPECT_EQ(sink->PasswordRequest(5, digest), 7);
    EXPECT_EQ(g_first, 10u);
    EXPECT_EQ(g_second, 5u);

    // Nothing written: the digest of the empty message.
    g_password = nullptr;
    // The callback runs but writes nothing, so this holds only if the receiver treats an untouched
    // buffer as an empty password.
    EXPECT_EQ(sink->PasswordRequestEx(1, 2, digest), 7);
    EXPECT_EQ(hex(digest, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // The plain-text request hands the caller's buffer through.
    char buffer[100] = {};
    g_password = "plain";
    EXPECT_EQ(sink->PlainPasswordRequest(8, 9, buffer), 7);
    EXPECT_STREQ(buffer, "plain");

    // With no callbacks at all, the requests and most events answer 1 for not handled; Event1
    // answers 0 even then.
    Sink none(nullptr, nullptr);
    EXPECT_EQ(none->PasswordRequestEx(1, 2, digest), 1);
    EXPECT_EQ(none->PlainPasswordRequest(1, 2, buffer), 1);
    EXPECT_EQ(none->Event4(), 1);
    EXPECT_EQ(none->ExtendedEvent(3), 1);
    EXPECT_EQ(none->Event1(), 0);
}

TEST(ChannelEvents, OneDataNoticeSatisfiesOneWait)
{
    Sink sink;
    // A wait of 0 only polls, and a new receiver has no notice pending.
    EXPECT_EQ(ZelChannelWaitForNewData(sink.handle, 0), ZEL_WAIT_TIMEOUT);
    EXPECT_EQ(sink->DataAvailable(), 1); // no callback: not handled
    // This second notice comes before any wait and merges with the first: the next wait consumes
    // both, and the one after it times out. The event is a flag, not a counter.
    sink->DataAvailable();
    EXPECT_EQ(ZelChannelWaitForNewData(sink.handle, 0), ZEL_WAIT_OBJECT_0);
    EXPECT_EQ(ZelChannelWaitForNewData(sink.handle, 0), ZEL_WAIT_TIMEOUT);

    // A notice from another thread ends a wait early.
    std::thread notifier([&] { sink->DataAvailable(); });
    // The order of the two threads doesn't matter: a notice given before the wait begins stays
    // pending until the wait takes it.
    EXPECT_EQ(ZelChannelWaitForNewData(sink.handle, 10), ZEL_WAIT_OBJECT_0);
    // The thread uses sink by reference, so it must end before sink leaves the scope.
    notifier.join();
}

TEST(ChannelEvents, AnswersEveryInterfaceWithItsOwnPointerAndIdentityWithTheMain)
{
    Sink sink;
    void *main = nullptr;
    void *auth = nullptr;
    void *back = nullptr;
    void *tool = nullptr;
    // The pointer comes back as void, so it must be cast to exactly the interface asked for;
    // another base of the same object may lie at a different address.
    ASSERT_EQ(sink->QueryInterface(InterfaceId::ChannelEvents, &main), kOk);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(main), sink.address);
    ASSERT_EQ(sink->QueryInterface(InterfaceId::ChannelAuthEvents, &auth), kOk);
    // Asking for Unknown through a secondary interface must lead back to the main pointer, which
    // lets a caller tell whether two interfaces belong to one object.
    ASSERT_EQ(static_cast<IChannelAuthEvents *>(auth)->QueryInterface(InterfaceId::Unknown, &back),
              kOk);
    EXPECT_EQ(back, main);
    ASSERT_EQ(sink->QueryInterface(InterfaceId::ToolAuthClientEvents, &tool), kOk);
    // Starts non-null, so the check below proves that a refused query clears the output.
    void *nothing = &sink;
    EXPECT_EQ(sink->QueryInterface(InterfaceId::DeviceManager, &nothing), kNoInterface);
    EXPECT_EQ(nothing, nullptr);
    // One release for each of the four successful queries. back is released as the main interface
    // because it is the same pointer.
    static_cast<IChannelEventsEx2 *>(main)->Release();
    static_cast<IChannelAuthEvents *>(auth)->Release();
    static_cast<IChannelEventsEx2 *>(back)->Release();
    static_cast<IToolAuthClientEvents *>(tool)->Release();
}

// A tool-authentication client that answers as told, from another thread.
class FakeTool final : public IToolAuthClient
{
public:
    // Static, because the factory makes the objects and the test never holds one.
    static inline int made = 0;
    static inline std::vector<uint8_t> answer;
    static inline bool answers = true;

    HResult QueryInterface(InterfaceId id, void **object) override
    {
        *object =
            (id == InterfaceId::Unknown || id == InterfaceId::ToolAuthClient) ? this : nullptr;
        if (!*object)
            return kNoInterface;
        AddRef();
        return kOk;
    }
    uint32_t AddRef() override { return ++m_refs; }
    // The worker is joined before the delete, since destroying a joinable std::thread terminates
    // the program. The last reference must therefore not be dropped on the worker itself, which
    // cannot join itself.
    uint32_t Release() override
    {
        const uint32_t left = --m_refs;
        if (!left) {
            if (m_worker.joinable())
                m_worker.join();
            delete this;
        }
        return left;
    }
    // Returns at once and answers from the worker, so the caller has to wait for the answer. The
    // sink is captured without a reference of its own and must outlive the worker.
    HResult Start(uint32_t, uint32_t, IToolAuthClientEvents *sink) override
    {
        m_worker = std::thread([sink] {
            if (answers)
                sink->Answer(answer.data(), static_cast<uint32_t>(answer.size()));
            else
                sink->Finished(0);
        });
        return kOk;
    }

private:
    // The first reference belongs to whoever receives the object from the factory.
    uint32_t m_refs = 1;
    std::thread m_worker;
};

// Reports three bytes without writing them; 42 shows that the override's result is returned as it
// is.
int overrideCallback(unsigned, unsigned, unsigned, unsigned, unsigned char *, unsigned,
                     unsigned *length)
{
    *length = 3;
    return 42;
}

TEST(ChannelEvents, ToolAuthentication)
{
    // The factory is shared by the whole process, so the test takes it out again at its end.
    setToolAuthClientFactory([](IToolAuthClient **client) {
        ++FakeTool::made;
        *client = new FakeTool;
        return kOk;
    });
    uint8_t buffer[2048];
    uint32_t length = 0;

    // The program's own override: no tool is made.
    Sink overridden(overrideCallback);
    EXPECT_EQ(overridden->ToolAuthentication(1, 2, 3, 4, buffer, sizeof buffer, &length), 42);
    EXPECT_EQ(FakeTool::made, 0);
    EXPECT_EQ(length, 3u);

    Sink sink;
    FakeTool::answer = {1, 2, 3};
    length = 0;
    EXPECT_EQ(sink->ToolAuthentication(1, 2, 3, 4, buffer, sizeof buffer, &length), kOk);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(buffer[2], 3);

    // Finished without an answer, or an answer of 1024 bytes, fails.
    FakeTool::answers = false;
    EXPECT_EQ(sink->ToolAuthentication(1, 2, 3, 4, buffer, sizeof buffer, &length), kFail);
    FakeTool::answers = true;
    // The caller's 2048 bytes would hold this answer, so the limit it meets is the receiver's own.
    FakeTool::answer.assign(1024, 9);
    EXPECT_EQ(sink->ToolAuthentication(1, 2, 3, 4, buffer, sizeof buffer, &length), kFail);
    // An answer longer than the caller's buffer: nothing copied, the start's result.
    FakeTool::answer.assign(10, 9);
    // A mark to show that the length is not written either when 10 bytes meet a buffer of 4.
    length = 99;
    EXPECT_EQ(sink->ToolAuthentication(1, 2, 3, 4, buffer, 4, &length), kOk);
    EXPECT_EQ(length, 99u);
    // One tool for each of the four calls on sink so far; the overridden call made none.
    EXPECT_EQ(FakeTool::made, 4);

    setToolAuthClientFactory(nullptr);
    EXPECT_EQ(sink->ToolAuthentication(1, 2, 3, 4, buffer, sizeof buffer, &length),
              kClassNotRegistered);
}

// A device that counts its references.
class CountedDevice final : public IDevice
{
public:
    HResult QueryInterface(InterfaceId, void **) override { return kNoInterface; }
    uint32_t AddRef() override { return ++refs; }
    // Never deletes: the device lives on the test's stack, and its count is read after the calls.
    uint32_t Release() override { return --refs; }
    HResult GetProperties(IDeviceProperties **) override { return kFail; }
    HResult OpenChannel(const std::string &, IChannelEvents *, IChannel **) override
    {
        return kFail;
    }
    HResult Reset() override { return kOk; }
    HResult Equals(IDevice *, int32_t *) override { return kFail; }
    uint32_t refs = 1;
};

uint32_t g_refsDuringCall = 0;
// The cast holds because the test passes in only CountedDevice objects. The results 5 and 6 tell
// which callback ran.
int arrivedOne(ZelDevice *device)
{
    g_refsDuringCall = static_cast<CountedDevice *>(device->device)->refs;
    return 5;
}
int arrivedTwo(ZelDevice *)
{
    return 6;
}

TEST(DeviceManagerEvents, CallsTheLastAdvisedCallbacksWithALentDevice)
{
    DeviceManagerEvents &events = DeviceManagerEvents::instance();
    CountedDevice device;
    // Relies on no earlier test in this process having left callbacks advised, since the receiver
    // is a single shared instance.
    EXPECT_EQ(events.DeviceArrived(&device), 1); // nothing advised yet
    EXPECT_EQ(events.DeviceRemoved(&device), 1);

    uint32_t cookie = 0;
    // The registration fails without a manager; the callbacks stay all the same.
    EXPECT_EQ(ZelDeviceManagerAdvise(nullptr, arrivedOne, nullptr, &cookie), 1);
    EXPECT_EQ(events.DeviceArrived(&device), 5);
    // One reference is the test's own and one is held for the call. It is back to 1 afterwards, so
    // a callback that wants to keep the device needs its own reference.
    EXPECT_EQ(g_refsDuringCall, 2u);
    EXPECT_EQ(device.refs, 1u);
    EXPECT_EQ(events.DeviceRemoved(&device), 1);

    // Replaces both callbacks, not just the arrival one: removal answered 1 before and now reaches
    // arrivedOne, which returns 5.
    EXPECT_EQ(ZelDeviceManagerAdvise(nullptr, arrivedTwo, arrivedOne, &cookie), 1);
    EXPECT_EQ(events.DeviceArrived(&device), 6);
    EXPECT_EQ(events.DeviceRemoved(&device), 5);
    EXPECT_EQ(events.Notification3(), 1);
    // Clears the callbacks, which would otherwise outlast this test in the shared instance.
    ZelDeviceManagerAdvise(nullptr, nullptr, nullptr, &cookie);
}

TEST(DeviceManager, WithoutTheServiceConstructFailsWithANullHandle)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // An invalid non-null start value, so the null check proves that the failed construct wrote
    // the handle.
    ZelDeviceManager *manager = reinterpret_cast<ZelDeviceManager *>(1);
    EXPECT_EQ(ZelDeviceManagerConstruct(&manager), 1);
    EXPECT_EQ(manager, nullptr);
    ZelDevices *devices = reinterpret_cast<ZelDevices *>(1);
    EXPECT_EQ(ZelGetDevices(&devices, manager), 1);
    EXPECT_EQ(devices, nullptr);
    // A null collection counts as -1, which keeps it apart from an empty one with 0.
    EXPECT_EQ(ZelDevicesGetCount(devices), -1);
    // Initialising the library succeeds even though the bus address leads nowhere.
    EXPECT_EQ(ZelInitializeLibCordlink(), 0);
    ZelUninitializeLibCordlink();
}

} // namespace

// The binding against the real device manager on a private bus, with a phone
// attached in this process: properties through the C interface, callbacks
// shared by every manager, the channel's events on the wire, and what the
// device manager refuses.
#include "ChannelProtocol.h"
#include "DeviceManagerNames.h"
#include "Handles.h"
#include "PhoneAttachment.h"

#include <libcordlink.h>

#include <sdbus-c++/sdbus-c++.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace usbdevmgr;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
int g_arrivedA = 0;
int g_arrivedB = 0;
int g_removed = 0;

int arrivedA(ZelDevice *)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_arrivedA;
    g_changed.notify_all();
    return 0;
}
int arrivedB(ZelDevice *)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_arrivedB;
    g_changed.notify_all();
    return 0;
}
int removed(ZelDevice *)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_removed;
    g_changed.notify_all();
    return 0;
}

template <typename Condition> bool waitFor(Condition condition)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(10), condition);
}

// A phone in this process whose channel ends the test holds.
struct Phone
{
    Phone() : attachment(handlers())
    {
        std::string error;
        EXPECT_TRUE(attachment.connect(error)) << error;
    }
    ~Phone()
    {
        if (channelFd >= 0)
            ::close(channelFd);
    }
    PhoneAttachment::Handlers handlers()
    {
        PhoneAttachment::Handlers h;
        h.openChannel = [this](uint64_t, const std::string &name, bool, int fd) {
            if (name == "refused")
                return false;
            std::lock_guard<std::mutex> lock(g_mutex);
            channelFd = fd;
            g_changed.notify_all();
            return true;
        };
        return h;
    }
    uint64_t attach(const PropertyList &properties)
    {
        uint64_t id = 0;
        std::string error;
        EXPECT_TRUE(attachment.attach(properties, false, id, error)) << error;
        return id;
    }
    PhoneAttachment attachment;
    int channelFd = -1;
};

struct Manager
{
    Manager() { EXPECT_EQ(ZelDeviceManagerConstruct(&handle), 0); }
    ~Manager() { ZelDeviceManagerDeconstruct(handle); }
    ZelDevice *first()
    {
        ZelDevices *devices = nullptr;
        ZelDevice *device = nullptr;
        if (ZelGetDevices(&devices, handle) == 0)
            ZelDevicesGetItem(&device, devices, 0);
        ZelDevicesDeconstruct(devices);
        return device;
    }
    ZelDeviceManager *handle = nullptr;
};

TEST(UsbmuxBus, PropertiesThroughTheCInterface)
{
    Manager manager;
    ZelDevices *devices = nullptr;
    ASSERT_EQ(ZelGetDevices(&devices, manager.handle), 0);
    EXPECT_EQ(ZelDevicesGetCount(devices), 0); // no phone yet
    ZelDevicesDeconstruct(devices);

    Phone phone;
    std::vector<uint8_t> twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = static_cast<uint8_t>(i * 3);
    phone.attach(
        {{"Bytes", twenty}, {"Text", std::string("no number")}, {"Empty", std::monostate{}}});
    ZelDevice *device = manager.first();
    ASSERT_NE(device, nullptr);
    ZelDeviceProperties *properties = nullptr;
    ASSERT_EQ(ZelGetDeviceProperties(&properties, device), 0);
    ASSERT_EQ(ZelDevicePropertiesGetCount(properties), 3);

    ZelDeviceProperty *bytes = nullptr;
    ASSERT_EQ(ZelDevicePropertiesGetItem(&bytes, properties, 0), 0);
    unsigned char *data = nullptr;
    int length = 0;
    ASSERT_EQ(ZelDevicePropertyGetValueAsArray(&data, &length, bytes), 0);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(std::memcmp(data, twenty.data(), 20), 0);
    char *text = nullptr;
    EXPECT_EQ(ZelDevicePropertyGetValueAsString(&text, bytes), 1);
    EXPECT_EQ(bytes->buffers.size(), 1u); // a failed read hands out nothing
    ZelDevicePropertyDeconstruct(bytes);

    ZelDeviceProperty *word = nullptr;
    ASSERT_EQ(ZelDevicePropertiesGetItem(&word, properties, 1), 0);
    uint32_t u32 = 77;
    EXPECT_EQ(ZelDevicePropertyGetValueAsUnsignedInteger(&u32, word), 1);
    EXPECT_EQ(u32, 77u);
    EXPECT_EQ(ZelDevicePropertyGetValueAsArray(&data, &length, word), 1);
    char *first = nullptr;
    char *second = nullptr;
    ASSERT_EQ(ZelDevicePropertyGetValueAsString(&first, word), 0);
    ASSERT_EQ(ZelDevicePropertyGetValueAsString(&second, word), 0);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "no number");
    EXPECT_STREQ(second, "no number");
    EXPECT_EQ(word->buffers.size(), 2u);
    ZelDevicePropertyDeconstruct(word);

    ZelDeviceProperty *empty = nullptr;
    ASSERT_EQ(ZelDevicePropertiesGetItem(&empty, properties, 2), 0);
    ASSERT_EQ(ZelDevicePropertyGetValueAsString(&text, empty), 0);
    EXPECT_STREQ(text, "");
    ZelDevicePropertyDeconstruct(empty);

    ZelDevicePropertiesDeconstruct(properties);
    ZelDeviceDeconstruct(device);
}

TEST(UsbmuxBus, TheLastAdviseWinsForEveryManager)
{
    Manager one;
    Manager two;
    uint32_t cookieOne = 0;
    uint32_t cookieTwo = 0;
    ASSERT_EQ(ZelDeviceManagerAdvise(one.handle, arrivedA, removed, &cookieOne), 0);
    ASSERT_EQ(ZelDeviceManagerAdvise(two.handle, arrivedB, removed, &cookieTwo), 0);
    {
        Phone phone;
        phone.attach({{"VTPIN", uint32_t(0xabcd)}});
        // Both registrations deliver to the second pair of callbacks.
        EXPECT_TRUE(waitFor([] { return g_arrivedB == 2; }));
        EXPECT_EQ(g_arrivedA, 0);
    }
    // The phone left the bus: unplugged.
    EXPECT_TRUE(waitFor([] { return g_removed == 2; }));
    // Deconstructing a manager ends its registration.
    EXPECT_EQ(ZelDeviceManagerUnadvise(one.handle, cookieOne), 0);
    EXPECT_EQ(ZelDeviceManagerUnadvise(one.handle, cookieOne), 1);
}

int g_extended = 0;
int extendedEvent(unsigned value)
{
    g_extended = static_cast<int>(value);
    return 0;
}
int password(unsigned, unsigned, char *buffer)
{
    std::strcpy(buffer, "abc");
    return 3;
}

// Sends a control packet from the phone's end and returns the host's answer.
channel::Answer ask(int fd, channel::Kind kind, const std::vector<uint8_t> &payload)
{
    channel::Answer answer;
    EXPECT_TRUE(channel::sendPacket(fd, kind, payload.data(), payload.size()));
    std::vector<uint8_t> buffer(channel::kMaxPayload);
    uint8_t got = 0;
    const long n = channel::receivePacket(fd, got, buffer.data(), buffer.size());
    EXPECT_GE(n, 0);
    if (n >= 0) {
        EXPECT_TRUE(channel::decode(buffer.data(), static_cast<size_t>(n), answer));
    }
    return answer;
}

TEST(UsbmuxBus, ChannelEventsAndPacketsOnTheWire)
{
    Phone phone;
    phone.attach({{"VTPIN", uint32_t(1)}});
    Manager manager;
    ZelDevice *device = manager.first();
    ASSERT_NE(device, nullptr);
    ZelChannelEvents *events = nullptr;
    ZelChannelEventsConstruct(&events, nullptr, extendedEvent, password, nullptr, nullptr);
    ZelChannel *channel = reinterpret_cast<ZelChannel *>(1);
    EXPECT_EQ(ZelOpenChannel(&channel, device, "refused", events), 1);
    EXPECT_EQ(channel, nullptr);
    ASSERT_EQ(ZelOpenChannel(&channel, device, "control", events), 0);
    ASSERT_TRUE(waitFor([&] { return phone.channelFd >= 0; }));
    const int fd = phone.channelFd;

    channel::PasswordRequest request;
    request.form = channel::kPasswordDigestExtended;
    channel::Answer answer = ask(fd, channel::kPasswordRequest, channel::encode(request));
    EXPECT_EQ(answer.result, 3);
    const std::vector<uint8_t> sha1abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                          0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                          0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(answer.bytes, sha1abc);
    request.form = channel::kPasswordPlain;
    answer = ask(fd, channel::kPasswordRequest, channel::encode(request));
    EXPECT_EQ(std::string(answer.bytes.begin(), answer.bytes.end()), "abc");
    // No override and no tool on this platform: the tool authentication fails.
    answer = ask(fd, channel::kToolAuthRequest, channel::encode(channel::ToolAuthRequest{}));
    EXPECT_LT(answer.result, 0);

    channel::Event event;
    event.kind = channel::kEventExtended;
    event.value = 99;
    const auto eventPayload = channel::encode(event);
    ASSERT_TRUE(channel::sendPacket(fd, channel::kEvent, eventPayload.data(), eventPayload.size()));
    // A packet too big for the reader's buffer stays for a bigger one.
    const std::string big(100, 'b');
    ASSERT_TRUE(channel::sendPacket(fd, channel::kData, big.data(), big.size()));
    ASSERT_EQ(ZelChannelWaitForNewData(events, 10), ZEL_WAIT_OBJECT_0);
    EXPECT_EQ(g_extended, 99); // handled before the data behind it
    char small[10];
    unsigned int length = 0;
    EXPECT_EQ(ZelReadPacket(channel, small, sizeof small, &length), 1);
    EXPECT_EQ(length, 100u);
    char large[200];
    EXPECT_EQ(ZelReadPacket(channel, large, sizeof large, &length), 0);
    EXPECT_EQ(std::string(large, length), big);
    EXPECT_EQ(ZelReadPacket(channel, large, sizeof large, &length), 1); // none waiting
    EXPECT_EQ(length, 0u);

    std::vector<char> tooBig(channel::kMaxPayload + 1);
    EXPECT_EQ(ZelWritePacket(channel, tooBig.data(), static_cast<unsigned>(tooBig.size())), 1);

    ZelChannelDeconstruct(channel);
    ZelChannelEventsDeconstruct(events);
    ZelDeviceDeconstruct(device);
}

TEST(UsbmuxBus, TheDeviceManagerRefusesWhatIsNotAPhonesToDo)
{
    Phone owner;
    const uint64_t id = owner.attach({{"VTPIN", uint32_t(2)}});
    Phone other;
    std::string error;
    EXPECT_FALSE(other.attachment.detach(id, error));
    EXPECT_NE(error.find("Refused"), std::string::npos) << error;

    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, kServiceName, kManagerPath);
    std::vector<sdbus::Struct<std::string, sdbus::Variant>> odd = {{"Ratio", sdbus::Variant(0.5)}};
    uint64_t made = 0;
    EXPECT_THROW(proxy->callMethod("Attach")
                     .onInterface("org.vantor.VantorDeviceManager.Attach")
                     .withArguments(odd, false)
                     .storeResultsTo(made),
                 sdbus::Error);
    std::vector<sdbus::Struct<std::string, sdbus::Variant>> unnamed = {{"", sdbus::Variant(1u)}};
    EXPECT_THROW(proxy->callMethod("Attach")
                     .onInterface("org.vantor.VantorDeviceManager.Attach")
                     .withArguments(unnamed, false)
                     .storeResultsTo(made),
                 sdbus::Error);
}

// The device manager crashes: its phone is reported unplugged, the library
// starts the service again, and the phone plugged in anew is reported.
TEST(UsbmuxBus, AServiceThatCrashedIsStartedAgainAndFollowed)
{
    Manager manager;
    uint32_t cookie = 0;
    ASSERT_EQ(ZelDeviceManagerAdvise(manager.handle, arrivedA, removed, &cookie), 0);
    int arrivedBefore = 0;
    int removedBefore = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        arrivedBefore = g_arrivedA;
        removedBefore = g_removed;
    }
    Phone phone;
    phone.attach({{"VTPIN", uint32_t(0x1234)}});
    ASSERT_TRUE(waitFor([&] { return g_arrivedA == arrivedBefore + 1; }));

    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto ownerPid = [&] {
        uint32_t pid = 0;
        try {
            bus->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string(kServiceName))
                .storeResultsTo(pid);
        } catch (const sdbus::Error &) {
            pid = 0;
        }
        return pid;
    };
    const uint32_t crashed = ownerPid();
    ASSERT_GT(crashed, 0u);
    ASSERT_EQ(::kill(pid_t(crashed), SIGKILL), 0);

    EXPECT_TRUE(waitFor([&] { return g_removed == removedBefore + 1; }));
    // Started again without anyone asking it for anything.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t restarted = 0;
    while ((restarted = ownerPid()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(restarted, 0u);
    EXPECT_NE(restarted, crashed);

    phone.attach({{"VTPIN", uint32_t(0x1234)}});
    EXPECT_TRUE(waitFor([&] { return g_arrivedA == arrivedBefore + 2; }));
    ZelDevices *devices = nullptr;
    ASSERT_EQ(ZelGetDevices(&devices, manager.handle), 0);
    EXPECT_EQ(ZelDevicesGetCount(devices), 1);
    ZelDevicesDeconstruct(devices);
    EXPECT_EQ(ZelDeviceManagerUnadvise(manager.handle, cookie), 0);
}

} // namespace

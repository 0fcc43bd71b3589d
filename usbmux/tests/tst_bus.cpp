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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Descriptors of this process that a child started now would inherit.
static std::set<int> inheritableDescriptors()
{
    std::set<int> found;
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return found;
    const int own = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own)
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            found.insert(fd);
    }
    ::closedir(folder);
    return found;
}

// An attached phone, its device through a manager, and an event receiver
// with the password and extended-event callbacks.
struct AttachedPhone
{
    AttachedPhone()
    {
        phone.attach({{"VTPIN", uint32_t(1)}});
        device = manager.first();
        ZelChannelEventsConstruct(&events, nullptr, extendedEvent, password, nullptr, nullptr);
    }
    ~AttachedPhone()
    {
        ZelChannelEventsDeconstruct(events);
        ZelDeviceDeconstruct(device);
    }
    // Opens a channel; the phone's end is then phone.channelFd.
    ZelChannel *open(const char *name)
    {
        ZelChannel *channel = nullptr;
        EXPECT_EQ(ZelOpenChannel(&channel, device, name, events), 0);
        EXPECT_TRUE(waitFor([&] { return phone.channelFd >= 0; }));
        return channel;
    }
    Phone phone;
    Manager manager;
    ZelDevice *device = nullptr;
    ZelChannelEvents *events = nullptr;
};

TEST(UsbmuxBus, ChannelEventsAndPacketsOnTheWire)
{
    AttachedPhone attached;
    Phone &phone = attached.phone;
    ZelChannelEvents *events = attached.events;
    ASSERT_NE(attached.device, nullptr);
    ZelChannel *channel = reinterpret_cast<ZelChannel *>(1);
    EXPECT_EQ(ZelOpenChannel(&channel, attached.device, "refused", events), 1);
    EXPECT_EQ(channel, nullptr);
    const std::set<int> inheritableBefore = inheritableDescriptors();
    channel = attached.open("control");
    ASSERT_NE(channel, nullptr);
    const int fd = phone.channelFd;
    // The client's end of the channel is close-on-exec (the phone's end is the test's).
    std::set<int> inheritableNow = inheritableDescriptors();
    inheritableNow.erase(fd);
    EXPECT_EQ(inheritableNow, inheritableBefore);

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

    // A packet of no bytes is an empty packet, whichever way the reader takes
    // it (looking first, or straight into a buffer of the largest packet); a
    // packet too short for its head is dropped; only the phone's close ends
    // the channel.
    std::vector<char> largest(channel::kMaxPayload);
    for (bool looksFirst : {true, false}) {
        char *buffer = looksFirst ? small : largest.data();
        const unsigned capacity = looksFirst ? sizeof small : unsigned(largest.size());
        ASSERT_EQ(::send(fd, "", 0, 0), 0);
        ASSERT_EQ(::send(fd, "no head", 7, 0), 7);
        ASSERT_TRUE(channel::sendPacket(fd, channel::kData, "x", 1));
        EXPECT_EQ(ZelReadPacket(channel, buffer, capacity, &length), 0) << looksFirst;
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(ZelReadPacket(channel, buffer, capacity, &length), 0) << looksFirst;
        EXPECT_EQ(std::string(buffer, length), "x");
    }
    ::close(fd);
    phone.channelFd = -1;
    EXPECT_EQ(ZelReadPacket(channel, largest.data(), unsigned(largest.size()), &length), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ZelWritePacket(channel, "z", 1), 1);
    ZelChannelDeconstruct(channel);
}

// True once the thread sleeps in the kernel, within 10 s.
bool sleepsSoon(const std::atomic<pid_t> &thread)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/self/task/" + std::to_string(thread.load()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t end = line.rfind(')');
        if (thread != 0 && end != std::string::npos && line.compare(end, 3, ") S") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A thread waiting for the data notice watches the socket itself: the phone's
// requests meanwhile are answered, its data ends the wait, and a channel let
// go during a wait closes at once.
TEST(UsbmuxBus, AWaitingThreadWatchesTheChannel)
{
    AttachedPhone attached;
    ZelChannelEvents *events = attached.events;
    ZelChannel *channel = attached.open("watched");
    ASSERT_NE(channel, nullptr);
    const int fd = attached.phone.channelFd;
    std::vector<char> buffer(channel::kMaxPayload);
    unsigned int length = 0;

    // Waits in a thread of its own once a read found nothing.
    std::atomic<unsigned> result{1};
    std::atomic<pid_t> waiterId{0};
    auto wait = [&] {
        EXPECT_EQ(ZelReadPacket(channel, buffer.data(), unsigned(buffer.size()), &length), 1);
        result = 99;
        return std::thread([&] {
            waiterId = static_cast<pid_t>(::syscall(SYS_gettid));
            result = ZelChannelWaitForNewData(events, 60);
        });
    };
    std::thread waiter = wait();
    ASSERT_TRUE(sleepsSoon(waiterId));
    channel::PasswordRequest request;
    request.form = channel::kPasswordPlain;
    const channel::Answer answer = ask(fd, channel::kPasswordRequest, channel::encode(request));
    EXPECT_EQ(std::string(answer.bytes.begin(), answer.bytes.end()), "abc");
    EXPECT_EQ(result, 99u); // still waiting: that was no data
    ASSERT_TRUE(channel::sendPacket(fd, channel::kData, "late", 4));
    waiter.join();
    EXPECT_EQ(result, ZEL_WAIT_OBJECT_0);
    ASSERT_EQ(ZelReadPacket(channel, buffer.data(), unsigned(buffer.size()), &length), 0);
    EXPECT_EQ(std::string(buffer.data(), length), "late");

    waiterId = 0;
    waiter = wait();
    ASSERT_TRUE(sleepsSoon(waiterId));
    ZelChannelDeconstruct(channel);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0); // the phone sees the close
    EXPECT_EQ(result, 99u);                // while the wait goes on
    events->sink->DataAvailable();
    waiter.join();
    EXPECT_EQ(result, ZEL_WAIT_OBJECT_0);
}

// Text the bus cannot carry whole is refused with a reason, not cut short and
// not thrown out of the attachment.
TEST(UsbmuxBus, TextTheBusCannotCarryIsRefused)
{
    Phone phone;
    const std::vector<std::pair<Property, std::string>> cases = {
        {{"OSVersion", std::string("10.3\xff")}, "not UTF-8"},
        {{"OSVersion", std::string("10.3\xed\xa0\x80")}, "not UTF-8"}, // a surrogate
        {{"OSVersion", std::string("10.3\xc0\xae")}, "not UTF-8"},     // overlong
        {{"OSVersion", std::string("10.3\0hidden", 11)}, "NUL"},
        {{"OSVersion", std::string("10.3\xef\xb7\x90")}, "noncharacter"},     // U+FDD0
        {{"OSVersion", std::string("10.3\xef\xb7\xaf")}, "noncharacter"},     // U+FDEF
        {{"OSVersion", std::string("10.3\xef\xbf\xbe")}, "noncharacter"},     // U+FFFE
        {{"OSVersion", std::string("10.3\xf4\x8f\xbf\xbf")}, "noncharacter"}, // U+10FFFF
        {{std::string("VT\xf0\x9f\xbf\xbePIN"), uint32_t(1)}, "name"},        // U+1FFFE
        {{std::string("VT\xffPIN"), uint32_t(1)}, "name"},
    };
    for (const auto &[property, reason] : cases) {
        uint64_t id = 0;
        std::string error;
        EXPECT_FALSE(phone.attachment.attach({{"VTPIN", uint32_t(3)}, property}, false, id, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
    // The attachment still works.
    // Their neighbours travel: U+FDCF, U+FDF0, U+FFFD and U+10FFFD.
    phone.attach({{"VTPIN", uint32_t(3)},
                  {"OSVersion", std::string("10.3 \xc3\xa9\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd"
                                            "\xf4\x8f\xbf\xbd")}});
    Manager manager;
    ZelDevice *device = manager.first();
    EXPECT_NE(device, nullptr);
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

// What a child process wrote to the descriptor read, up to its end.
std::string readAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(got));
    return text;
}

// The session bus goes away under the device manager, a phone attached: it
// says so and ends with an exit code, not through an abort.
TEST(UsbmuxBus, TheDeviceManagerEndsCleanlyWhenItsBusGoes)
{
    int addressPipe[2];
    ASSERT_EQ(::pipe2(addressPipe, O_CLOEXEC), 0);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::dup2(addressPipe[1], 1);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:tmpdir=/tmp", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(addressPipe[1]);
    std::string address;
    char c;
    while (::read(addressPipe[0], &c, 1) == 1 && c != '\n')
        address += c;
    ::close(addressPipe[0]);
    ASSERT_FALSE(address.empty());

    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    const std::string program = std::string(std::getenv("VANTOR_BIN_DIR")) + "/usbdevmgr";
    const pid_t service = ::fork();
    if (service == 0) {
        ::dup2(errors[1], 2);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(errors[1]);

    {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool owned = false;
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            bus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string(kServiceName))
                .storeResultsTo(owned);
            if (!owned)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(owned);
        // A phone that attached and never answers (this connection runs no
        // loop): the reset asked of it is still open when the bus goes.
        auto manager = sdbus::createProxy(*connection, kServiceName, kManagerPath);
        std::vector<sdbus::Struct<std::string, sdbus::Variant>> properties = {
            {"VTPIN", sdbus::Variant(uint32_t(7))}};
        uint64_t id = 0;
        manager->callMethod("Attach")
            .onInterface("org.vantor.VantorDeviceManager.Attach")
            .withArguments(properties, false)
            .storeResultsTo(id);
        ASSERT_NE(id, 0u);
        manager->callMethod("Reset")
            .onInterface("org.vantor.VantorDeviceManager")
            .withArguments(id)
            .dontExpectReply();
        auto monitor = sdbus::createSessionBusConnectionWithAddress(address);
        auto peer = sdbus::createProxy(*monitor, kServiceName, kManagerPath);
        // Answered once the manager has passed the reset on.
        std::vector<uint64_t> ids;
        peer->callMethod("GetDevices")
            .onInterface("org.vantor.VantorDeviceManager")
            .storeResultsTo(ids);
        EXPECT_EQ(ids, std::vector<uint64_t>{id});
        ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    }
    int status = 0;
    ::waitpid(daemon, &status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    while ((ended = ::waitpid(service, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(service, SIGKILL);
        ::waitpid(service, &status, 0);
        ADD_FAILURE() << "the device manager went on without its bus";
    }
    const std::string said = readAll(errors[0]);
    ::close(errors[0]);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << said;
    EXPECT_NE(said.find("usbdevmgr: the session bus went away"), std::string::npos) << said;
}

} // namespace

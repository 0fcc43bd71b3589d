// usb_channel: packet throughput of one USB multiplexer channel (64 KiB
// packets through libcordlink's C interface to a phone attached to the device
// manager) against a raw SOCK_SEQPACKET socketpair in the same run. Both
// directions are measured; the last line is "ratio: <ours/raw>" for the
// slower one.
//
//   usb_channel [--packets N] [--size BYTES]
//
// Every reader reads into one buffer and every writer sends from one, made
// once as a program would make them: where a buffer lies in its pages
// changes the kernel's copies (by up to three times), so the raw pair and the
// channel get the same buffers.
//
// Starts a private session bus with the device manager's service folder when
// run outside one made for it. The measuring run writes its figures into a
// file; this process prints them once the bus and everything on it are gone,
// so that no line of the device manager comes after the figures.

#include "ChannelProtocol.h"
#include "PhoneAttachment.h"
#include "PrivateBus.h"

#include <libcordlink.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace channel = usbdevmgr::channel;

size_t g_packets = 20000;
size_t g_size = 64 * 1024;
FILE *g_out = stdout; // where the figures go

// The buffers all runs share (see above).
struct Buffers
{
    std::vector<uint8_t> in;  // channel::kMaxPayload bytes to read into
    std::vector<uint8_t> out; // g_size bytes to send
};
Buffers g_buffers;

double rate(size_t packets, size_t size, Clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(packets) * static_cast<double>(size) / seconds / (1024.0 * 1024.0);
}

void report(const char *what, double mibPerSecond)
{
    std::fprintf(g_out, "%-24s %10.1f MiB/s  %10.0f packets/s\n", what, mibPerSecond,
                 mibPerSecond * 1024.0 * 1024.0 / static_cast<double>(g_size));
}

// The raw socketpair: one thread writes, this one reads.
double rawRate()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
        return 0;
    std::thread writer([fd = fds[1]] {
        for (size_t i = 0; i < g_packets; ++i)
            if (::send(fd, g_buffers.out.data(), g_size, MSG_NOSIGNAL) < 0)
                break;
    });
    const auto start = Clock::now();
    size_t got = 0;
    while (got<g_packets && ::recv(fds[0], g_buffers.in.data(), g_size, 0)> 0)
        ++got;
    const auto elapsed = Clock::now() - start;
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return got == g_packets ? rate(got, g_size, elapsed) : 0;
}

// The phone's end of the channel the benchmark opens.
std::mutex g_mutex;
std::condition_variable g_changed;
int g_phoneFd = -1;

int phoneFd()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_phoneFd >= 0; });
    const int fd = g_phoneFd;
    g_phoneFd = -1;
    return fd;
}

// Host to phone: this thread writes through the interface, the phone reads.
double hostToPhone(ZelDevice *device, ZelChannelEvents *events)
{
    ZelChannel *link = nullptr;
    if (ZelOpenChannel(&link, device, "bench-in", events) != 0)
        return 0;
    const int fd = phoneFd();
    std::atomic<size_t> received{0};
    std::thread phone([fd, &received] {
        uint8_t kind = 0;
        while (received < g_packets &&
               channel::receivePacket(fd, kind, g_buffers.in.data(), channel::kMaxPayload) >= 0)
            ++received;
    });
    const auto start = Clock::now();
    for (size_t i = 0; i < g_packets; ++i)
        if (ZelWritePacket(link, g_buffers.out.data(), static_cast<unsigned>(g_size)) != 0)
            break;
    phone.join();
    const auto elapsed = Clock::now() - start;
    ZelChannelDeconstruct(link);
    ::close(fd);
    return received == g_packets ? rate(g_packets, g_size, elapsed) : 0;
}

// Phone to host: the phone writes, this thread waits for data and reads.
double phoneToHost(ZelDevice *device, ZelChannelEvents *events)
{
    ZelChannel *link = nullptr;
    if (ZelOpenChannel(&link, device, "bench-out", events) != 0)
        return 0;
    const int fd = phoneFd();
    // A reader's buffer holds the largest packet the channel carries.
    ZelChannelParams params{};
    params.size = sizeof params;
    if (ZelChannelGetParams(link, &params) != 0 || params.maxPacketSize > channel::kMaxPayload)
        return 0;
    const auto start = Clock::now();
    std::thread phone([fd] {
        for (size_t i = 0; i < g_packets; ++i)
            if (!channel::sendPacket(fd, channel::kData, g_buffers.out.data(), g_size))
                break;
    });
    size_t got = 0;
    while (got < g_packets) {
        unsigned int length = 0;
        if (ZelReadPacket(link, g_buffers.in.data(), params.maxPacketSize, &length) == 0) {
            ++got;
            continue;
        }
        if (ZelChannelWaitForNewData(events, 10) != ZEL_WAIT_OBJECT_0)
            break;
    }
    const auto elapsed = Clock::now() - start;
    phone.join();
    ZelChannelDeconstruct(link);
    ::close(fd);
    return got == g_packets ? rate(got, g_size, elapsed) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--packets" || arg == "--size") && i + 1 < argc) {
            const long n = std::strtol(argv[++i], nullptr, 10);
            if (n <= 0 || (arg == "--size" && static_cast<size_t>(n) > channel::kMaxPayload)) {
                std::fprintf(stderr, "usb_channel: bad %s\n", arg.c_str());
                return 2;
            }
            (arg == "--packets" ? g_packets : g_size) = static_cast<size_t>(n);
        } else {
            std::fprintf(stderr, "usage: usb_channel [--packets N] [--size BYTES]\n");
            return 2;
        }
    }
    const char *privateBus = std::getenv("USB_CHANNEL_PRIVATE_BUS");
    if (!privateBus)
        return bench::runUnderPrivateBus(argv, "usb_channel", "USB_CHANNEL_PRIVATE_BUS",
                                         USBDEVMGR_SERVICE_DIR);
    g_buffers.in.resize(channel::kMaxPayload);
    g_buffers.out.assign(g_size, 'p');
    g_out = std::fopen((std::string(privateBus) + "/figures").c_str(), "w");
    if (!g_out) {
        std::perror("usb_channel: figures");
        return 2;
    }

    usbdevmgr::PhoneAttachment::Handlers handlers;
    handlers.openChannel = [](uint64_t, const std::string &, bool, int fd) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_phoneFd = fd;
        g_changed.notify_all();
        return true;
    };
    usbdevmgr::PhoneAttachment phone(handlers);
    std::string error;
    uint64_t id = 0;
    if (!phone.connect(error) || !phone.attach({{"VTPIN", uint32_t(0xbe7c)}}, false, id, error)) {
        std::fprintf(stderr, "usb_channel: %s\n", error.c_str());
        return 1;
    }
    ZelDeviceManager *manager = nullptr;
    ZelDevices *devices = nullptr;
    ZelDevice *device = nullptr;
    ZelChannelEvents *events = nullptr;
    if (ZelInitializeLibCordlink() != 0 || ZelDeviceManagerConstruct(&manager) != 0 ||
        ZelGetDevices(&devices, manager) != 0 || ZelDevicesGetItem(&device, devices, 0) != 0 ||
        !ZelChannelEventsConstruct(&events, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "usb_channel: the device manager is not usable\n");
        return 1;
    }

    std::fprintf(g_out, "%zu packets of %zu bytes each way\n", g_packets, g_size);
    const double raw = rawRate();
    report("raw socketpair", raw);
    const double in = hostToPhone(device, events);
    report("channel host->phone", in);
    const double out = phoneToHost(device, events);
    report("channel phone->host", out);

    ZelChannelEventsDeconstruct(events);
    ZelDeviceDeconstruct(device);
    ZelDevicesDeconstruct(devices);
    ZelDeviceManagerDeconstruct(manager);
    ZelUninitializeLibCordlink();
    if (raw <= 0 || in <= 0 || out <= 0) {
        std::fprintf(stderr, "usb_channel: a run did not complete\n");
        return 1;
    }
    std::fprintf(g_out, "ratio: %.2f\n", std::min(in, out) / raw);
    std::fclose(g_out);
    return 0;
}

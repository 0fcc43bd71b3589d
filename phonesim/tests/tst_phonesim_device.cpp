// The tunnel's TUN device on its own thread, in a network namespace of the test's own:
// packets handed over in batches reach the phone's sockets whole and in order, and the
// phone's own packets come back from the device.

#include "DeviceIo.h"
#include "TcpRuns.h"
#include "TunDevice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace phonesim::tunnel;

namespace {

const Address kPhone = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Address kPeer = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint16_t kPort = 7000;

void Put16(uint8_t *at, uint16_t value)
{
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

// An IPv6 UDP packet from the peer to the phone's port carrying the payload.
std::vector<uint8_t> UdpPacket(const std::string &payload)
{
    const size_t udpLength = 8 + payload.size();
    std::vector<uint8_t> packet(40 + udpLength, 0);
    packet[0] = 0x60;
    Put16(&packet[4], uint16_t(udpLength));
    packet[6] = IPPROTO_UDP;
    packet[7] = 64;
    std::memcpy(&packet[8], kPeer.data(), 16);
    std::memcpy(&packet[24], kPhone.data(), 16);
    uint8_t *udp = &packet[40];
    Put16(udp, 9);
    Put16(udp + 2, kPort);
    Put16(udp + 4, uint16_t(udpLength));
    std::memcpy(udp + 8, payload.data(), payload.size());
    // The checksum over the pseudo-header and the datagram.
    uint32_t sum = udpLength + IPPROTO_UDP;
    for (size_t i = 8; i < 40; i += 2)
        sum += (packet[i] << 8) | packet[i + 1];
    for (size_t i = 0; i < udpLength; i += 2)
        sum += (udp[i] << 8) | (i + 1 < udpLength ? udp[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    Put16(udp + 6, uint16_t(~sum) ? uint16_t(~sum) : 0xffff);
    return packet;
}

// An IPv6 TCP packet of the connection from the peer's port 9 to the phone's kPort: only
// ACK (and the given flags) set, a 12-byte timestamp option.
std::vector<uint8_t> TcpPacket(uint32_t sequence, size_t payload, uint8_t flags = 0x10,
                               uint16_t window = 1000, uint16_t port = kPort)
{
    std::vector<uint8_t> packet(40 + 32 + payload, 0);
    packet[0] = 0x60;
    Put16(&packet[4], uint16_t(32 + payload));
    packet[6] = IPPROTO_TCP;
    packet[7] = 64;
    std::memcpy(&packet[8], kPeer.data(), 16);
    std::memcpy(&packet[24], kPhone.data(), 16);
    uint8_t *tcp = &packet[40];
    Put16(tcp, 9);
    Put16(tcp + 2, port);
    Put16(tcp + 4, uint16_t(sequence >> 16));
    Put16(tcp + 6, uint16_t(sequence));
    Put16(tcp + 10, 77); // acknowledgement
    tcp[12] = 8 << 4;
    tcp[13] = flags;
    Put16(tcp + 14, window);
    const uint8_t timestamps[12] = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 6};
    std::memcpy(tcp + 20, timestamps, sizeof timestamps);
    for (size_t i = 0; i < payload; ++i)
        packet[72 + i] = uint8_t(sequence + i);
    return packet;
}

// Binds the socket to the address once the address may be used: a new address is
// tentative (duplicate address detection) for a while, and nothing binds it or reaches
// it until it is not.
int BindWhenReady(int fd, const Address &address, uint16_t port)
{
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(port);
    std::memcpy(&local.sin6_addr, address.data(), 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int bound;
    while ((bound = bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local)) != 0 &&
           errno == EADDRNOTAVAIL && std::chrono::steady_clock::now() < deadline)
        poll(nullptr, 0, 20);
    return bound;
}

int PhoneSocket()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    EXPECT_EQ(BindWhenReady(fd, kPhone, kPort), 0) << std::strerror(errno);
    return fd;
}

struct ReadSignal
{
    std::mutex lock;
    std::condition_variable ready;
    int calls = 0;
};

} // namespace

// With or without offload headers on the device.
class DeviceIoTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(DeviceIoTest, CarriesBatchesBothWaysInOrder)
{
    std::string error;
    const int descriptor = OpenTunDevice("pstest0", kPhone, error, GetParam());
    ASSERT_GE(descriptor, 0) << error;
    ReadSignal signal;
    DeviceIo device(
        descriptor,
        [&] {
            std::lock_guard<std::mutex> guard(signal.lock);
            ++signal.calls;
            signal.ready.notify_all();
        },
        GetParam());
    ASSERT_TRUE(device.Start());
    const int phone = PhoneSocket();

    // Batches of different sizes, several handed over while the thread still writes.
    constexpr int kPackets = 600;
    for (int i = 0; i < kPackets; ++i) {
        const auto packet = UdpPacket("packet " + std::to_string(i) + std::string(i % 300, 'x'));
        device.Add(packet.data(), packet.size());
        if (i % 37 == 0 || i % 5 == 0)
            device.Flush();
    }
    device.Flush();
    for (int i = 0; i < kPackets; ++i) {
        pollfd wait{phone, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 30000), 1) << "packet " << i << " never came";
        char buffer[2048];
        const ssize_t got = recv(phone, buffer, sizeof buffer, 0);
        ASSERT_EQ(std::string(buffer, size_t(got)),
                  "packet " + std::to_string(i) + std::string(i % 300, 'x'));
    }
    EXPECT_EQ(device.WriteFailures(), 0u);

    // The phone's own packets, read on the device's thread and taken in batches.
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(9);
    std::memcpy(&peer.sin6_addr, kPeer.data(), 16);
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i) {
        const std::string payload = "reply " + std::to_string(i);
        ASSERT_EQ(sendto(phone, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr *>(&peer), sizeof peer),
                  ssize_t(payload.size()))
            << std::strerror(errno);
    }
    std::vector<std::string> replies;
    PacketList taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (replies.size() < kSent) {
        {
            std::unique_lock<std::mutex> guard(signal.lock);
            ASSERT_TRUE(signal.ready.wait_until(guard, deadline, [&] { return signal.calls > 0; }))
                << replies.size() << " replies came";
            signal.calls = 0;
        }
        device.TakeRead(taken);
        for (size_t i = 0; i < taken.size(); ++i) {
            const uint8_t *packet = taken.data(i);
            ASSERT_GE(taken.length(i), 48u);
            if (packet[0] >> 4 != 6 || packet[6] != IPPROTO_UDP)
                continue; // the kernel's own (router solicitations and the like)
            replies.emplace_back(reinterpret_cast<const char *>(packet) + 48, taken.length(i) - 48);
        }
    }
    for (int i = 0; i < kSent; ++i)
        EXPECT_EQ(replies[size_t(i)], "reply " + std::to_string(i));
    close(phone);
}

INSTANTIATE_TEST_SUITE_P(OffloadHeader, DeviceIoTest, ::testing::Bool());

// Which packets go in together: a connection's data in sequence, full-sized but the last,
// with the same headers, within the limits of one run.
TEST(TcpRuns, JoinOnlyAConnectionsDataInSequence)
{
    const auto many = [](size_t count, size_t payload) {
        std::vector<std::vector<uint8_t>> packets;
        for (size_t i = 0; i < count; ++i)
            packets.push_back(TcpPacket(uint32_t(i * payload), payload));
        return packets;
    };
    const struct
    {
        const char *name;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<size_t> runs;
    } cases[] = {
        {"in sequence, a shorter last one",
         {TcpPacket(0, 1000), TcpPacket(1000, 1000), TcpPacket(2000, 1000), TcpPacket(3000, 10)},
         {4}},
        {"a gap", {TcpPacket(0, 1000), TcpPacket(1000, 1000), TcpPacket(3000, 1000)}, {2, 1}},
        {"a shorter one amid them",
         {TcpPacket(0, 1000), TcpPacket(1000, 500), TcpPacket(1500, 1000)},
         {2, 1}},
        {"PSH ends a run",
         {TcpPacket(0, 1000), TcpPacket(1000, 1000, 0x18), TcpPacket(2000, 1000)},
         {2, 1}},
        {"another connection", {TcpPacket(0, 1000), TcpPacket(1000, 1000, 0x10, 1000, 7001)}, {1, 1}},
        {"another window", {TcpPacket(0, 1000), TcpPacket(1000, 1000, 0x10, 2000)}, {1, 1}},
        {"no data, FIN, SYN",
         {TcpPacket(0, 0), TcpPacket(0, 1000, 0x11), TcpPacket(1000, 1000, 0x12),
          TcpPacket(2000, 1000)},
         {1, 1, 1, 1}},
        {"not TCP", {UdpPacket("one"), UdpPacket("two")}, {1, 1}},
        {"65000 bytes at most", many(60, 1400), {46, 14}},
        {"64 packets at most", many(70, 100), {64, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PacketList list;
        for (const auto &packet : c.packets)
            list.Add(packet.data(), packet.size());
        std::vector<size_t> runs;
        for (size_t i = 0; i < list.size();) {
            const TcpRun run = FindTcpRun(list, i);
            runs.push_back(run.count);
            if (run.count == 1) {
                EXPECT_EQ(run.offload.segmentation, 0);
            }
            i += run.count;
        }
        EXPECT_EQ(runs, c.runs);
    }

    // A run's headers: the first packet's with the run's length and the last one's flags.
    PacketList list;
    for (const auto &packet : {TcpPacket(0, 1000), TcpPacket(1000, 1000), TcpPacket(2000, 10, 0x18)})
        list.Add(packet.data(), packet.size());
    const TcpRun run = FindTcpRun(list, 0);
    ASSERT_EQ(run.count, 3u);
    ASSERT_EQ(run.headerLength, 72u);
    EXPECT_EQ(run.header[4] << 8 | run.header[5], 32 + 2010);
    EXPECT_EQ(run.header[40 + 13], 0x18);
    EXPECT_EQ(std::memcmp(run.header + 40 + 4, list.data(0) + 40 + 4, 4), 0); // sequence
    EXPECT_EQ(run.offload.segmentation, OffloadHeader::kTcpIpv6);
    EXPECT_EQ(run.offload.segmentSize, 1000);
    EXPECT_EQ(run.offload.headerLength, 72);
}

// Two devices, each in a network namespace of its own, joined by the test through their
// threads, both with offload headers: a TCP stream from one namespace's kernel to the
// other's goes in runs and arrives whole and in order.
TEST(DeviceIo, TcpStreamInRunsArrivesWhole)
{
    std::string error;
    const int near = OpenTunDevice("pstest1", kPhone, error, true);
    ASSERT_GE(near, 0) << error;
    int far = -1;
    int listener = -1;
    // The far namespace is made on a thread of its own; its descriptors keep it.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        far = OpenTunDevice("pstest1", kPeer, error, true);
        listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (far >= 0 && (BindWhenReady(listener, kPeer, kPort) != 0 || listen(listener, 1) != 0))
            error = std::string("listening: ") + std::strerror(errno);
    }).join();
    ASSERT_GE(far, 0) << error;
    ASSERT_TRUE(error.empty()) << error;

    ReadSignal signal;
    const auto ready = [&] {
        std::lock_guard<std::mutex> guard(signal.lock);
        ++signal.calls;
        signal.ready.notify_all();
    };
    DeviceIo nearDevice(near, ready, true);
    DeviceIo farDevice(far, ready, true);
    ASSERT_TRUE(nearDevice.Start());
    ASSERT_TRUE(farDevice.Start());

    constexpr size_t kBytes = 8 * 1024 * 1024;
    const auto byteAt = [](size_t i) { return uint8_t(i * 7 + (i >> 12)); };
    size_t received = 0;
    size_t firstWrong = kBytes;
    bool done = false;
    // Told to stop, the receiver stops waiting; the sender's socket is shut.
    const int stop = eventfd(0, EFD_CLOEXEC);
    const auto readable = [&](int fd) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        return poll(waits, 2, -1) > 0 && !waits[1].revents;
    };
    std::thread receiver([&] {
        const int accepted =
            readable(listener) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        std::vector<uint8_t> buffer(65536);
        ssize_t got;
        while (accepted >= 0 && readable(accepted) &&
               (got = recv(accepted, buffer.data(), buffer.size(), 0)) > 0) {
            for (ssize_t i = 0; i < got; ++i)
                if (buffer[size_t(i)] != byteAt(received + size_t(i)) && firstWrong == kBytes)
                    firstWrong = received + size_t(i);
            received += size_t(got);
        }
        if (accepted >= 0)
            close(accepted);
        std::lock_guard<std::mutex> guard(signal.lock);
        done = true;
        signal.ready.notify_all();
    });
    const int sender = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::thread sending([&] {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(kPort);
        std::memcpy(&to.sin6_addr, kPeer.data(), 16);
        if (BindWhenReady(sender, kPhone, 0) != 0 ||
            connect(sender, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return;
        std::vector<uint8_t> data(kBytes);
        for (size_t i = 0; i < kBytes; ++i)
            data[i] = byteAt(i);
        for (size_t sent = 0; sent < kBytes;) {
            const ssize_t n = send(sender, data.data() + sent, kBytes - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
        shutdown(sender, SHUT_WR);
    });

    // Each device's packets go to the other until the stream has ended.
    PacketList taken;
    const auto pass = [&](DeviceIo &from, DeviceIo &to) {
        from.TakeRead(taken);
        for (size_t i = 0; i < taken.size(); ++i)
            to.Add(taken.data(i), taken.length(i));
        to.Flush();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(signal.lock);
            if (!signal.ready.wait_until(guard, deadline,
                                         [&] { return done || signal.calls > 0; }) ||
                done)
                break;
            signal.calls = 0;
        }
        pass(nearDevice, farDevice);
        pass(farDevice, nearDevice);
    }
    const uint64_t one = 1;
    (void)!write(stop, &one, sizeof one);
    shutdown(sender, SHUT_RDWR);
    sending.join();
    receiver.join();
    close(sender);
    close(listener);
    close(stop);
    EXPECT_TRUE(done);
    EXPECT_EQ(received, kBytes);
    EXPECT_EQ(firstWrong, kBytes);
    EXPECT_EQ(nearDevice.WriteFailures() + farDevice.WriteFailures(), 0u);
}

TEST(PacketList, AppendKeepsBothListsPackets)
{
    PacketList first, second;
    const uint8_t a[] = {1, 2, 3}, b[] = {4}, c[] = {5, 6};
    first.Add(a, 3);
    second.Add(b, 1);
    second.Add(c, 2);
    first.Append(second);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.length(0), 3u);
    EXPECT_EQ(first.data(1)[0], 4);
    EXPECT_EQ(first.length(2), 2u);
    EXPECT_EQ(first.data(2)[1], 6);
    first.swap(second);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.bytes(), 6u);
}

// The tunnel's TUN device on its own thread, in a network namespace of the test's own:
// packets handed over in batches reach the phone's sockets whole and in order, and the
// phone's own packets come back from the device.

#include "DeviceIo.h"
#include "TunDevice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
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

int PhoneSocket()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(kPort);
    std::memcpy(&local.sin6_addr, kPhone.data(), 16);
    // A new address is tentative (duplicate address detection) for a while, and
    // nothing binds it or reaches it until it is not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int bound;
    while ((bound = bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local)) != 0 &&
           errno == EADDRNOTAVAIL && std::chrono::steady_clock::now() < deadline)
        poll(nullptr, 0, 20);
    EXPECT_EQ(bound, 0) << std::strerror(errno);
    return fd;
}

struct ReadSignal
{
    std::mutex lock;
    std::condition_variable ready;
    int calls = 0;
};

} // namespace

TEST(DeviceIo, CarriesBatchesBothWaysInOrder)
{
    std::string error;
    const int descriptor = OpenTunDevice("pstest0", kPhone, error);
    ASSERT_GE(descriptor, 0) << error;
    ReadSignal signal;
    DeviceIo device(descriptor, [&] {
        std::lock_guard<std::mutex> guard(signal.lock);
        ++signal.calls;
        signal.ready.notify_all();
    });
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

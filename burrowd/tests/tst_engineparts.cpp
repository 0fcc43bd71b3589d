// Parts of the tunnel engine on their own: the tunnel address rule, the link-local
// address pool, the pairing of the tunnel listeners on one port, and the work-arounds
// switch with its domain and registry sources.

#include "ServiceOptions.h"
#include "TunnelInstance.h"
#include "burrowd/EngineDoubles.h"
#include "burrowd/TestSupport.h"

#include "base/Wait.h"
#include "registry/reg_key.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

std::string Hex(const Ipv6Address &address)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : address) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

CertificateDigest DigestOf(int first, int step)
{
    CertificateDigest digest{};
    int value = first;
    for (uint8_t &byte : digest) {
        byte = static_cast<uint8_t>(value);
        value += step;
    }
    return digest;
}

} // namespace

TEST(TunnelAddress, DerivationVectors)
{
    // Computed apart from this code: fd, the chosen bytes (the first masked to 6 bits),
    // then bytes 10..19 of SHA-1 over address bytes 1..5 and the certificate digest.
    struct Case
    {
        uint8_t chosen[5];
        CertificateDigest digest;
        const char *expected;
    };
    const Case cases[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x9a}, DigestOf(0, 1), "fd123456789a2fd7b3c5f81d6828f700"},
        {{0xff, 0xee, 0xdd, 0xcc, 0xbb}, DigestOf(0, 1), "fd3feeddccbbfc50f601637a403fc8bb"},
        {{0, 0, 0, 0, 0}, DigestOf(0xab, 0), "fd0000000000d06e6b5eeb9b5cf1c5ac"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Hex(DeriveTunnelAddress(c.chosen, c.digest)), c.expected);
}

TEST(TunnelAddress, MatchesItsCertificateAndNothingElse)
{
    const CertificateDigest digest = DigestOf(3, 5);
    const uint8_t chosen[5] = {0x7f, 1, 2, 3, 4};
    const Ipv6Address address = DeriveTunnelAddress(chosen, digest);
    EXPECT_LT(address[1], 0x40);
    EXPECT_TRUE(AddressMatchesCertificate(address, digest.data()));
    for (size_t i = 1; i < 16; ++i) {
        Ipv6Address changed = address;
        changed[i] ^= 0x01;
        EXPECT_FALSE(AddressMatchesCertificate(changed, digest.data())) << "byte " << i;
    }
    Ipv6Address otherPrefix = address;
    otherPrefix[0] = 0x20; // byte 0 takes no part
    EXPECT_TRUE(AddressMatchesCertificate(otherPrefix, digest.data()));
    CertificateDigest other = digest;
    other[19] ^= 1;
    EXPECT_FALSE(AddressMatchesCertificate(address, other.data()));
    // Byte 1 enters the hash as it stands: an address with its top bits set can match
    // only a hash made over those bits.
    Ipv6Address high = address;
    high[1] |= 0x80;
    EXPECT_FALSE(AddressMatchesCertificate(high, digest.data()));
}

TEST(LinkLocalPool, DrawsStayOutOfTheReservedRangesAndRespectTheAddressList)
{
    RecordingLinkLocalHost host;
    // The generator's worst values: the draws must still avoid 169.254.0.x and .255.x.
    int call = 0;
    LinkLocalPool edges(host, [&call](uint8_t *bytes, int count) {
        for (int i = 0; i < count; ++i)
            bytes[i] = (call % 2) ? 0xff : 0x00;
        ++call;
    });
    for (int i = 0; i < 4; ++i) {
        const uint32_t address = edges.AllocateAddress("edge" + std::to_string(i));
        ASSERT_NE(address, 0u);
        EXPECT_EQ(address & 0xffff0000u, 0xa9fe0000u);
        const uint32_t third = (address >> 8) & 0xff;
        EXPECT_GE(third, 1u);
        EXPECT_LE(third, 254u);
        edges.RemoveByName("edge" + std::to_string(i));
    }

    LinkLocalPool pool(host);
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t address = pool.AllocateAddress("device");
        ASSERT_NE(address, 0u);
        const uint32_t third = (address >> 8) & 0xff;
        ASSERT_TRUE(third >= 1 && third <= 254) << std::hex << address;
        seen.insert(address);
        if (i % 100 == 99)
            pool.RemoveByName("device");
    }
    EXPECT_GT(seen.size(), 1500u); // random, not a counter

    // A link-local /16 host address blocks only itself; a /8 elsewhere blocks nothing
    // here; a /0 entry blocks every draw.
    pool.AddAddress(0xa9fe0709, 16, "host");
    EXPECT_TRUE(pool.AddressListHolds(0xa9fe0709));
    EXPECT_FALSE(pool.AddressListHolds(0xa9fe070a));
    pool.AddAddress(0x0a000001, 8, "host");
    EXPECT_FALSE(pool.AddressListHolds(0xa9fe0101));
    EXPECT_TRUE(pool.AddressListHolds(0x0a0a0a0a));
    pool.AddAddress(0, 0, "everything");
    EXPECT_EQ(pool.AllocateAddress("late"), 0u);
    pool.RemoveByName("everything");
    EXPECT_NE(pool.AllocateAddress("late"), 0u);
}

TEST(LinkLocalPool, AssignmentsShareOneLocalAddress)
{
    RecordingLinkLocalHost host;
    LinkLocalPool pool(host);
    const uint32_t local = 0xa9fe0101, peerA = 0xa9fe0202, peerB = 0xa9fe0303;
    EXPECT_FALSE(pool.IsAddressInUse(peerA)); // no assignments at all
    ASSERT_TRUE(pool.Reserve("a", local, peerA));
    EXPECT_FALSE(pool.Reserve("a", local, peerB)); // the first stays as it was
    LinkLocalAssignment found;
    ASSERT_TRUE(pool.FindAssignment("a", found));
    EXPECT_EQ(found.peer, peerA);
    EXPECT_EQ(found.state, kAssignmentNone);
    EXPECT_TRUE(pool.IsAddressInUse(peerA));
    pool.Update({local, peerB, "b", kAssignmentAccepted}); // no such name: nothing
    EXPECT_FALSE(pool.FindAssignment("b", found));

    // The first start puts the address on the adapter (on its own thread) and routes
    // the peer; a second with the same address only routes; another address is refused.
    EXPECT_TRUE(pool.StartAssignment(peerA, local));
    ASSERT_TRUE(testsupport::waitUntil([&] { return host.Calls().size() == 2; }));
    EXPECT_EQ(host.Calls()[0], "adapter " + std::to_string(local) + "/16");
    EXPECT_TRUE(pool.StartAssignment(peerB, local));
    EXPECT_FALSE(pool.StartAssignment(peerB, 0xa9fe0909));
    EXPECT_EQ(pool.ActiveLocalAddress(), local);
    const auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "add " + std::to_string(local) + " " + std::to_string(peerB));

    pool.Release("nobody"); // traced only
    pool.Release("a");
    EXPECT_EQ(host.Calls().back(), "remove " + std::to_string(local) + " " + std::to_string(peerA));
    EXPECT_FALSE(pool.FindAssignment("a", found));
    EXPECT_EQ(pool.ActiveLocalAddress(), local); // stays on the adapter
}

TEST(TunnelListeners, BothFamiliesShareOnePortEvenWhenTheFirstIsTakenForIpv6)
{
    // The first port the system gives for IPv4 is made busy for IPv6 before the engine
    // opens its IPv6 listener there.
    int blocker = -1;
    int ipv6Opens = 0;
    std::set<uint16_t> ipv4Ports;
    const TunnelListeners listeners = OpenTunnelListeners([&](int family, uint16_t port) {
        if (family == AF_INET6 && port != 0 && ++ipv6Opens == 1) {
            blocker = OpenTunnelListener(AF_INET6, port);
            // Another program's IPv6 socket (a connection's local port) may hold
            // it already: taken for IPv6 either way.
            EXPECT_TRUE(blocker >= 0 || errno == EADDRINUSE) << std::strerror(errno);
        }
        const int fd = OpenTunnelListener(family, port);
        if (family == AF_INET && fd >= 0) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
            ipv4Ports.insert(ntohs(address.sin_port));
        }
        return fd;
    });
    ASSERT_GE(listeners.ipv4, 0);
    ASSERT_GE(listeners.ipv6, 0);
    // Another program may hold the next port for IPv6 as well: then the engine tries
    // once more, and each try had an IPv4 port of its own (the earlier listeners stayed
    // open meanwhile).
    EXPECT_GE(ipv6Opens, 2);
    EXPECT_EQ(ipv4Ports.size(), size_t(ipv6Opens));
    for (int fd : {listeners.ipv4, listeners.ipv6}) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        const uint16_t port = ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
        EXPECT_EQ(port, listeners.port);
    }
    EXPECT_EQ(ipv4Ports.count(listeners.port), 1u);
    // The kept listener was closed: its port is free again for IPv4.
    for (uint16_t port : ipv4Ports) {
        if (port == listeners.port)
            continue;
        const int again = OpenTunnelListener(AF_INET, htons(port));
        EXPECT_GE(again, 0);
        close(again);
    }
    if (blocker >= 0)
        close(blocker);
    close(listeners.ipv4);
    close(listeners.ipv6);

    // Without IPv6 one IPv4 listener runs alone.
    const TunnelListeners alone = OpenTunnelListeners([](int family, uint16_t port) {
        return family == AF_INET6 ? -1 : OpenTunnelListener(family, port);
    });
    EXPECT_GE(alone.ipv4, 0);
    EXPECT_EQ(alone.ipv6, -1);
    EXPECT_NE(alone.port, 0);
    close(alone.ipv4);
}

TEST(Workarounds, OnlyInsideTheCorporateDomainAndWithTheRegistryValue)
{
    setenv("VANTOR_MACHINE_REGISTRY", MakeTempFolder("registry").c_str(), 1);
    const std::string corporate = "corp.example";
    const std::string inside = "CORP.Example";
    const std::string outside = "home.example";
    EXPECT_FALSE(DecideWorkarounds(nullptr, corporate));     // the domain could not be read
    EXPECT_FALSE(DecideWorkarounds(&inside, corporate));     // no key
    EXPECT_FALSE(DecideWorkarounds(&inside, std::string())); // no corporate domain set
    RegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper\\Debug", true, KEY_READ_WRITE);
    ASSERT_TRUE(key.IsOpen());
    ASSERT_TRUE(key.WriteDword("EnableWorkarounds", 1));
    EXPECT_TRUE(DecideWorkarounds(&inside, corporate));
    EXPECT_FALSE(DecideWorkarounds(&outside, corporate));
    ASSERT_TRUE(key.WriteDword("EnableWorkarounds", 2));
    EXPECT_FALSE(DecideWorkarounds(&inside, corporate));
    const uint8_t eight[8] = {1};
    ASSERT_TRUE(key.SetValue("EnableWorkarounds", REG_BINARY, eight, sizeof eight));
    EXPECT_FALSE(DecideWorkarounds(&inside, corporate)); // not 4 bytes

    EXPECT_EQ(DomainOfHostName("pc7.corp.example"), "corp.example");
    EXPECT_EQ(DomainOfHostName("pc7.corp.example."), "corp.example");
    EXPECT_EQ(DomainOfHostName("pc7"), "");
}

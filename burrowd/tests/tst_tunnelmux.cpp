// The tunnel multiplexer on frames built byte by byte: its answers to neighbour
// solicitations and ARP requests, the routed-packet counter, which packets create a
// peer, the endpoint book-keeping, the local client API's operations, and a fuzz loop
// over RoutePackets with random frames.

#include "NetworkInterface.h"
#include "WorkerPool.h"
#include "base/Wait.h"
#include "burrowd/EngineDoubles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

using namespace burrowd;
using namespace burrowd::test;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAdapterMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kPeerMac[6] = {0xd2, 0x54, 0x00, 0x12, 0x34, 0x56};

Ipv6Address At(const uint8_t *bytes)
{
    Ipv6Address address;
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

Ipv6Address Address(const char *text)
{
    Ipv6Address address;
    inet_pton(AF_INET6, text, address.data());
    return address;
}

void Put16(Bytes &bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

// An Ethernet frame from the host to the adapter's peers.
Bytes EthernetFrame(uint16_t etherType, const Bytes &payload)
{
    Bytes frame(14);
    std::copy(kPeerMac, kPeerMac + 6, frame.begin());
    std::copy(kAdapterMac, kAdapterMac + 6, frame.begin() + 6);
    Put16(frame, 12, etherType);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes Ipv6Packet(const Ipv6Address &source, const Ipv6Address &destination, uint8_t next,
                 const Bytes &payload)
{
    Bytes packet(40);
    packet[0] = 0x60;
    Put16(packet, 4, static_cast<uint16_t>(payload.size()));
    packet[6] = next;
    packet[7] = 64;
    std::copy(source.begin(), source.end(), packet.begin() + 8);
    std::copy(destination.begin(), destination.end(), packet.begin() + 24);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return EthernetFrame(kEtherTypeIpv6, packet);
}

Bytes Solicitation(const Ipv6Address &source, const Ipv6Address &target)
{
    Bytes message(24);
    message[0] = 135;
    std::copy(target.begin(), target.end(), message.begin() + 8);
    return Ipv6Packet(source, Address("ff02::1:ff00:5"), 58, message);
}

Bytes TcpSyn(const Ipv6Address &source, const Ipv6Address &destination)
{
    Bytes tcp(20);
    tcp[13] = 0x02;
    return Ipv6Packet(source, destination, 6, tcp);
}

Bytes Udp(const Ipv6Address &source, const Ipv6Address &destination)
{
    return Ipv6Packet(source, destination, 17, Bytes(8));
}

Bytes ArpRequest(uint32_t sender, uint32_t target, uint16_t operation = 1)
{
    Bytes arp(28);
    Put16(arp, 0, 1);
    Put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    Put16(arp, 6, operation);
    std::copy(kAdapterMac, kAdapterMac + 6, arp.begin() + 8);
    const uint32_t senderBe = htonl(sender), targetBe = htonl(target);
    std::memcpy(arp.data() + 14, &senderBe, 4);
    std::memcpy(arp.data() + 24, &targetBe, 4);
    return EthernetFrame(kEtherTypeArp, arp);
}

Bytes Ipv4Udp(uint32_t destination)
{
    Bytes packet(28);
    packet[0] = 0x45;
    packet[9] = 17;
    const uint32_t value = htonl(destination);
    std::memcpy(packet.data() + 16, &value, 4);
    return EthernetFrame(kEtherTypeIpv4, packet);
}

// The Internet checksum over pseudo-header and message adds up to all ones.
bool ChecksumHolds(const uint8_t *ip)
{
    const size_t length = (ip[4] << 8) | ip[5];
    uint32_t sum = 0;
    const auto add = [&sum](const uint8_t *bytes, size_t count) {
        for (size_t i = 0; i + 1 < count; i += 2)
            sum += (bytes[i] << 8) | bytes[i + 1];
        if (count & 1)
            sum += bytes[count - 1] << 8;
    };
    add(ip + 8, 32);
    sum += static_cast<uint32_t>(length) + ip[6];
    add(ip + 40, length);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

struct MuxFixture : ::testing::Test
{
    RecordingAdapter adapter;
    FakeTrust trust;
    FakeFactory factory;
    RecordingLinkLocalHost host;
    LinkLocalPool pool{host};
    TunnelMux mux{adapter, trust, factory, pool};
    Ipv6Address own = Address("fd00::1");
    Ipv6Address local = Address("fd00::1"); // the host's address on the adapter
    Ipv6Address trusted;

    MuxFixture()
    {
        SetAdapterMac(kAdapterMac);
        for (size_t i = 0; i < trust.entry.digest.size(); ++i)
            trust.entry.digest[i] = static_cast<uint8_t>(i * 7);
        const uint8_t chosen[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
        trusted = DeriveTunnelAddress(chosen, trust.entry.digest);
        SetOwnTunnelAddress(own);
    }

    void Route(const std::vector<Bytes> &frames)
    {
        size_t bytes = 0;
        for (const Bytes &frame : frames)
            bytes += RecordSize(static_cast<uint32_t>(frame.size()));
        PacketBatch *batch = AllocPacketBatch(static_cast<uint32_t>(frames.size()), bytes);
        for (const Bytes &frame : frames) {
            uint8_t *record = AppendRecord(batch, static_cast<uint32_t>(frame.size()));
            std::memcpy(RecordFrame(record), frame.data(), frame.size());
        }
        mux.RoutePackets(batch);
        std::free(batch);
    }
};

} // namespace

TEST_F(MuxFixture, NeighbourSolicitationsForPeersAreAnsweredWithThePeerMac)
{
    const Ipv6Address target = Address("fd12::5");
    Route({Solicitation(local, target), Solicitation(local, own),
           Solicitation(local, Address("fe80::9")),
           Solicitation(local, Address("fd40::9"))}); // fd40:: lies outside fd00::/10
    const auto frames = adapter.Frames();
    ASSERT_EQ(frames.size(), 1u); // only the tunnel peer in fd00::/10 that is not us
    const Bytes &frame = frames[0];
    ASSERT_EQ(frame.size(), 86u);
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.begin() + 14), (Bytes{0x86, 0xdd}));
    const uint8_t *ip = frame.data() + 14;
    EXPECT_EQ(ip[0], 0x60);
    EXPECT_EQ((ip[4] << 8) | ip[5], 32);
    EXPECT_EQ(ip[6], 58);
    EXPECT_EQ(ip[7], 255);
    EXPECT_EQ(At(ip + 8), target);
    EXPECT_EQ(At(ip + 24), local);
    const uint8_t *icmp = ip + 40;
    EXPECT_EQ(icmp[0], 136);
    EXPECT_EQ(icmp[4], 0x60); // solicited and override
    EXPECT_EQ(At(icmp + 8), target);
    EXPECT_EQ(Bytes(icmp + 24, icmp + 32), (Bytes{2, 1, 0xd2, 0x54, 0x00, 0x12, 0x34, 0x56}));
    EXPECT_TRUE(ChecksumHolds(ip));
    // Solicitations are link traffic: not counted as routed.
    EXPECT_EQ(mux.PacketCounter(), 0u);

    // Without a known adapter MAC no answer is built.
    ClearAdapterMac();
    Route({Solicitation(local, target)});
    EXPECT_EQ(adapter.Frames().size(), 1u);
}

TEST_F(MuxFixture, ArpRequestsAreAnsweredOnlyForPoolPeers)
{
    const uint32_t peer = 0xa9fe0709, asker = 0xa9fe0101;
    ASSERT_TRUE(pool.Reserve("0:0:0:1", asker, peer));
    Route({ArpRequest(asker, peer), ArpRequest(asker, 0xa9fe0808), ArpRequest(asker, peer, 2)});
    const auto frames = adapter.Frames();
    ASSERT_EQ(frames.size(), 1u);
    const Bytes &frame = frames[0];
    ASSERT_EQ(frame.size(), 42u);
    const Bytes expected = [&] {
        Bytes arp(28);
        Put16(arp, 0, 1);
        Put16(arp, 2, 0x0800);
        arp[4] = 6;
        arp[5] = 4;
        Put16(arp, 6, 2);
        std::copy(kPeerMac, kPeerMac + 6, arp.begin() + 8);
        const uint32_t peerBe = htonl(peer), askerBe = htonl(asker);
        std::memcpy(arp.data() + 14, &peerBe, 4);
        std::copy(kAdapterMac, kAdapterMac + 6, arp.begin() + 18);
        std::memcpy(arp.data() + 24, &askerBe, 4);
        return arp;
    }();
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.end()), expected);
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.begin() + 14), (Bytes{0x08, 0x06}));
}

TEST_F(MuxFixture, CounterCountsTunnelDestinationsOnly)
{
    Route({Udp(local, Address("fd12::5")), Udp(local, Address("fd3f::1")),
           Udp(local, Address("ff02::1")), Udp(local, Address("fe80::1")),
           Udp(local, Address("2001:db8::1")), Udp(local, Address("fd40::1"))});
    // Both fd00::/10 packets count although no instance carries them.
    EXPECT_EQ(mux.PacketCounter(), 2u);
    EXPECT_EQ(mux.PeerCount(), 0u); // a UDP packet creates no peer
    EXPECT_EQ(factory.Count(), 0u);
}

TEST_F(MuxFixture, OnlyATrustingUsersTcpPacketReachesOutToAPhone)
{
    // Another user's SYN, and one to an address no certificate matches: nothing.
    trust.packetUser = 9;
    Route({TcpSyn(local, trusted)});
    trust.packetUser = FakeTrust::kUser;
    Route({TcpSyn(local, Address("fd12::5"))});
    EXPECT_EQ(factory.Count(), 0u);
    EXPECT_EQ(mux.PeerCount(), 0u);

    Route({TcpSyn(local, trusted), TcpSyn(local, trusted), Udp(local, trusted)});
    ASSERT_EQ(factory.Count(), 1u);
    FakeInstance *instance = factory.At(0);
    EXPECT_TRUE(instance->connectNow);
    EXPECT_EQ(instance->user, FakeTrust::kUser);
    EXPECT_EQ(instance->setup.address, trusted);
    // Once it exists, every packet to the peer goes to it, UDP too.
    EXPECT_EQ(instance->packets.size(), 3u);
    EXPECT_EQ(mux.FindPeer(trusted)->Trust(), &trust.entry);
    EXPECT_EQ(mux.PacketCounter(), 5u);
}

TEST_F(MuxFixture, EndpointsAreKeptPerSourceAndPassedOnOnce)
{
    const Ipv6Address phone = Address("fd12::5");
    const uint8_t v4[4] = {192, 0, 2, 7};
    const uint16_t port = htons(8000);
    // IPv6 endpoints in fe80::/10 or fd00::/8, or for our own address, are ignored.
    mux.UpdateLanEndpoint(phone, true, Address("fe80::7").data(), port, 1, true);
    mux.UpdateLanEndpoint(phone, true, Address("fd99::7").data(), port, 1, true);
    mux.UpdateLanEndpoint(own, true, Address("2001:db8::7").data(), port, 1, true);
    EXPECT_EQ(mux.PeerCount(), 0u);

    mux.UpdateLanEndpoint(phone, false, v4, port, 1, true);
    MuxPeer *peer = mux.FindPeer(phone);
    ASSERT_NE(peer, nullptr);
    peer->AddDeviceInstance(factory.CreateIncoming({peer, &mux, {}, phone}, nullptr, 0), 0);
    FakeInstance *instance = factory.At(0);
    mux.UpdateLanEndpoint(phone, true, Address("2001:db8::7").data(), port, 1, true);
    mux.UpdateLanEndpoint(phone, false, v4, port, 2, true); // a second source: no new attempt
    EXPECT_EQ(instance->added.size(), 1u);
    ASSERT_EQ(peer->Endpoints().size(), 2u);
    EXPECT_EQ(peer->Endpoints()[0].Text(), "192.0.2.7:8000");
    EXPECT_EQ(peer->Endpoints()[1].Text(), "[2001:db8::7]:8000");

    Ipv6Address found{};
    uint32_t address;
    std::memcpy(&address, v4, 4);
    EXPECT_TRUE(mux.FindPeerByIpv4Endpoint(address, found));
    EXPECT_EQ(found, phone);

    mux.UpdateLanEndpoint(phone, false, v4, port, 1, false); // one of two sources goes
    EXPECT_TRUE(instance->removed.empty());
    mux.UpdateLanEndpoint(phone, false, v4, port, 2, false);
    ASSERT_EQ(instance->removed.size(), 1u);
    EXPECT_EQ(instance->removed[0].Text(), "192.0.2.7:8000");
    EXPECT_EQ(peer->Endpoints().size(), 1u);
    EXPECT_FALSE(mux.FindPeerByIpv4Endpoint(address, found));
}

TEST_F(MuxFixture, Ipv4RequestsAndTheirAnswers)
{
    struct Observer : Ipv4Observer
    {
        void OnIpv4(const Ipv6Address &peer, uint32_t ipv4, uint8_t flag) override
        {
            std::lock_guard<std::mutex> guard(lock);
            answers.push_back({peer, ipv4, flag});
        }
        struct Answer
        {
            Ipv6Address peer;
            uint32_t ipv4;
            uint8_t flag;
        };
        std::mutex lock;
        std::vector<Answer> answers;
    } first, second;

    const Ipv6Address phone = Address("fd12::5");
    EXPECT_FALSE(mux.RequestPeerIpv4(phone, &first)); // no such peer
    mux.UpdateLanEndpoint(phone, false, Address("::").data(), 1, 1, true);
    EXPECT_FALSE(mux.RequestPeerIpv4(phone, &first)); // no instance
    MuxPeer *peer = mux.FindPeer(phone);
    peer->AddDeviceInstance(factory.CreateIncoming({peer, &mux, {}, phone}, nullptr, 0), 0);
    EXPECT_TRUE(mux.RequestPeerIpv4(phone, &first));
    EXPECT_FALSE(mux.RequestPeerIpv4(phone, &second)); // one pending at a time

    const uint32_t ipv4 = 0xa9fe0709;
    mux.SetPeerIpv4(phone, &ipv4, 1);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> guard(first.lock);
        return first.answers.size() == 1;
    }));
    EXPECT_EQ(first.answers[0].ipv4, ipv4);
    EXPECT_EQ(first.answers[0].flag, 1);
    // The answer went once; the peer's IPv4 now routes to its instance.
    Route({Ipv4Udp(ipv4)});
    EXPECT_EQ(factory.At(0)->packets.size(), 1u);

    // The pair the pool holds for the instance, by its name.
    uint32_t peerIpv4 = 0, localIpv4 = 0;
    EXPECT_EQ(mux.GetPeerIpv4Addresses(phone, peerIpv4, localIpv4), 0u);
    pool.Reserve("0:0:0:1", 0xa9fe0101, ipv4);
    pool.Update({0xa9fe0101, ipv4, "0:0:0:1", kAssignmentAccepted});
    EXPECT_EQ(mux.GetPeerIpv4Addresses(phone, peerIpv4, localIpv4), kAssignmentAccepted);
    EXPECT_EQ(peerIpv4, ipv4);
    EXPECT_EQ(localIpv4, 0xa9fe0101u);

    // A closing client is forgotten: a later answer goes nowhere.
    EXPECT_TRUE(mux.ReleasePeerIpv4(phone, &second));
    mux.ForgetIpv4Observer(&second);
    mux.SetPeerIpv4(phone, nullptr, 0);
    // Applied on a pool thread: once it ran, the peer's IPv4 routes nowhere.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const size_t before = factory.At(0)->packets.size();
        Route({Ipv4Udp(ipv4)});
        return factory.At(0)->packets.size() == before;
    }));
    EXPECT_TRUE(mux.RequestPeerIpv4(phone, &first)); // nothing pending any more
    mux.DisconnectPeer(phone);
    EXPECT_TRUE(factory.At(0)->closed);
    EXPECT_EQ(peer->InstanceCount(), 0u);
}

TEST_F(MuxFixture, VpnStateReachesItsObservers)
{
    struct Observer : VPNObserver
    {
        void OnVpnState(uint16_t state) override { states.push_back(state); }
        std::vector<uint16_t> states;
    } watching, gone;
    EXPECT_EQ(mux.AddVpnObserver(&watching), 0u);
    EXPECT_EQ(mux.AddVpnObserver(&watching), 0u); // listed once
    mux.AddVpnObserver(&gone);
    mux.RemoveVpnObserver(&gone);
    mux.SetVpnState(1);
    mux.SetVpnState(1);
    mux.SetVpnState(0);
    EXPECT_EQ(watching.states, (std::vector<uint16_t>{1, 1, 0}));
    EXPECT_TRUE(gone.states.empty());
    EXPECT_EQ(mux.VpnState(), 0u);
}

TEST_F(MuxFixture, TrustChangesAndIncomingConnections)
{
    // An incoming control connection makes an instance of the incoming kind; the next
    // one is taken over by the last instance.
    mux.AcceptControlConnection(trusted, nullptr, 4000);
    mux.AcceptControlConnection(trusted, nullptr, 4001);
    ASSERT_EQ(factory.Count(), 1u);
    EXPECT_EQ(factory.At(0)->takeOvers, 1);
    MuxPeer *peer = mux.FindPeer(trusted);
    EXPECT_EQ(peer->Trust(), &trust.entry);
    EXPECT_EQ(mux.ListPeersForCertificate(trust.entry.digest.data()),
              std::vector<Ipv6Address>{trusted});

    // Untrusting closes the peer's instances on a worker thread.
    mux.UntrustCertificate(&trust.entry);
    EXPECT_TRUE(factory.At(0)->trustCleared);
    EXPECT_EQ(peer->Trust(), nullptr);
    EXPECT_TRUE(testsupport::waitUntil([&] { return factory.At(0)->closed.load(); }));

    // A WAN tunnel of a user who trusts the peer is accepted by an instance of that user.
    mux.AcceptWanTunnel(trusted, FakeTrust::kUser, 77);
    ASSERT_EQ(factory.Count(), 2u);
    EXPECT_EQ(factory.At(1)->wans, std::vector<TkWanHandle>{77});
    EXPECT_FALSE(factory.At(1)->connectNow);
}

TEST_F(MuxFixture, RoutePacketsSurvivesRandomFrames)
{
    // A peer with an instance, a pool peer and known answers, so that every path runs.
    mux.AcceptControlConnection(trusted, nullptr, 4000);
    pool.Reserve("x", 0xa9fe0101, 0xa9fe0709);
    std::mt19937 random(12345);
    const auto byte = [&random] { return static_cast<uint8_t>(random()); };
    const uint16_t types[] = {kEtherTypeIpv6, kEtherTypeIpv4, kEtherTypeArp, 0x1234};
    for (int round = 0; round < 20000; ++round) {
        std::vector<Bytes> frames;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            Bytes frame(random() % 160);
            for (uint8_t &value : frame)
                value = byte();
            // Mostly plausible headers, so that the parsers get past their first checks.
            if (frame.size() >= 14)
                Put16(frame, 12, types[random() % 4]);
            if (frame.size() >= 15 && random() % 2)
                frame[14] = static_cast<uint8_t>((random() % 2 ? 0x60 : 0x45) | (frame[14] & 0x0f));
            if (frame.size() >= 54 && random() % 2) {
                frame[38] = 0xfd;
                frame[39] &= 0x3f;
                frame[20] = random() % 3 ? 44 : 58; // fragment chains and ICMPv6
            }
            if (frame.size() >= 56 && random() % 4 == 0)
                std::copy(trusted.begin(), trusted.end(), frame.begin() + 38);
            frames.push_back(frame);
        }
        Route(frames);
    }
    SUCCEED();
}

// A record cut anywhere still yields only whole answers.
TEST_F(MuxFixture, TruncatedHeadersAreNotReadPastTheirEnd)
{
    const Bytes whole[] = {Solicitation(local, Address("fd12::5")), ArpRequest(1, 2),
                           TcpSyn(local, trusted), Ipv4Udp(0xa9fe0709)};
    pool.Reserve("x", 1, 2);
    for (const Bytes &frame : whole)
        for (size_t length = 0; length < frame.size(); ++length)
            Route({Bytes(frame.begin(), frame.begin() + length)});
    // Cut frames are never answered (a solicitation needs all of its 24 bytes).
    EXPECT_TRUE(adapter.Frames().empty());
    EXPECT_EQ(factory.Count(), 0u);
}

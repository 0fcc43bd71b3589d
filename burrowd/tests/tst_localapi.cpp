// The local client API end to end in one process: Burrowd's run sequence ("notunnel")
// on the scripted DNS-SD world, clients over real TCP connections to [::1].

#include "DiscoveryCore.h"
#include "InProcessBurrowd.h"
#include "LocalApiServer.h"
#include "ServerSocket.h"
#include "TunnelAddress.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"

#include <zeldnssd/scripted.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;
namespace sc = zeldnssd::scripted;

namespace {

Ipv6Address Peer(uint8_t tag)
{
    Ipv6Address address{};
    address[0] = 0xfd;
    address[1] = 0x2a;
    address[15] = tag;
    return address;
}

const uint8_t kZero20[20] = {};

// The payload of a ServiceFound or ServiceLost frame.
std::string ServicePayload(const std::string &host, const std::string &instance,
                           const std::string &type, const std::string &subtype, uint16_t port,
                           uint32_t interfaceIndex, const std::string &txt)
{
    return Payload()
        .String(host)
        .String(instance)
        .String(type)
        .String(subtype)
        .U16Be(port)
        .String("tcp")
        .U32(interfaceIndex)
        .U8(0)
        .Bytes(std::string(reinterpret_cast<const char *>(kZero20), 20))
        .String(txt);
}

std::unique_ptr<ApiClient> Connected()
{
    auto client = std::make_unique<ApiClient>();
    EXPECT_TRUE(client->Connect(InProcessBurrowd::Start().Port()));
    EXPECT_TRUE(client->Greeting());
    return client;
}

// True when the next frame answers a probe sent now: nothing came before it.
bool AnswersProbeNext(ApiClient &client)
{
    Frame frame;
    return client.Send(26) && client.Next(frame) && frame.type == 27;
}

std::vector<sc::ServiceRegistration> RegistrationsOf(const std::string &subtype)
{
    std::vector<sc::ServiceRegistration> found;
    for (const auto &registration : sc::Registrations())
        if (!registration.subtypes.empty() && registration.subtypes[0] == "_" + subtype)
            found.push_back(registration);
    return found;
}

class CountingObserver : public Observer
{
public:
    void OnService(const std::string &, const uint8_t *, uint32_t, const std::string &,
                   const std::string &, const std::string &, uint16_t, const std::string &,
                   const std::string &, bool, uint32_t) override
    {
        ++count_;
    }
    int Count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
};

class LocalApi : public ::testing::Test
{
protected:
    void SetUp() override { InProcessBurrowd::Start().SetGuid(kGuid); }
    static constexpr const char *kGuid = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0}";
};

} // namespace

TEST_F(LocalApi, GreetingThenByteExactAnswers)
{
    const Ipv6Address known = Peer(0x11);
    DiscoveryCore::Instance().SetPeerTransport(known, kTransportWifi, 1, 0x20);

    ApiClient client;
    ASSERT_TRUE(client.ConnectByRendezvous(InProcessBurrowd::Start().Rendezvous()));
    std::vector<Frame> transports;
    std::string own;
    ASSERT_TRUE(client.Greeting(&transports, &own));
    EXPECT_EQ(own, std::string("\xfd") + std::string(15, '\0')); // no engine: fd00::
    const std::string replayed = Payload().Address(known.data()).U32(3).U8(1).U8(0x20);
    bool seen = false;
    for (const Frame &frame : transports)
        seen = seen || frame.payload == replayed;
    EXPECT_TRUE(seen);

    const Ipv6Address p = Peer(0x12);
    const std::string address(reinterpret_cast<const char *>(p.data()), 16);
    struct Case
    {
        const char *what;
        uint16_t type;
        std::string payload;
        std::string answer; // the whole answer frame
    };
    const Case cases[] = {
        {"vpn state without engine", 26, "", FrameBytes(27, Payload().U16(2))},
        {"packet counter", 29, "", FrameBytes(30, Payload().U32(0))},
        {"vpn watch start", 22, "", FrameBytes(23, Payload().U16(2))},
        {"vpn watch stop", 24, "", FrameBytes(25, "")},
        {"request ipv4 fails at once", 9, address,
         FrameBytes(10, Payload().U8(0).U32(0).Bytes(address))},
        {"release ipv4", 11, address, FrameBytes(10, Payload().U8(0).U32(0).Bytes(address))},
        {"ipv4 pair", 16, address, FrameBytes(17, Payload().U32(0).U32(0).U32(0))},
        {"unknown peer name: 18 bytes", 14, address, FrameBytes(15, address)},
        {"longer payload than needed", 14, address + "extra", FrameBytes(15, address)},
        {"disconnect", 20, address, FrameBytes(21, address)},
        {"unregister nothing", 18, Payload().String("nothing"), FrameBytes(19, Payload().U8(0))},
        {"unregister, string without zero", 18, "nothing", FrameBytes(19, Payload().U8(0))},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(client.Send(c.type, c.payload)) << c.what;
        Frame frame;
        ASSERT_TRUE(client.Next(frame)) << c.what;
        EXPECT_EQ(FrameBytes(frame.type, frame.payload), c.answer) << c.what;
    }
    EXPECT_EQ(FrameBytes(15, address).size(), 20u); // length field + 18 bytes

    // Short payloads and types Burrowd does not take get no answer.
    const std::pair<uint16_t, std::string> silent[] = {
        {9, address.substr(0, 15)},
        {11, ""},
        {14, address.substr(0, 15)},
        {16, address.substr(0, 8)},
        {20, ""},
        {1, address},
        {4, ""},
        {31, address},
        {99, "x"},
    };
    for (const auto &[type, payload] : silent) {
        ASSERT_TRUE(client.Send(type, payload));
        EXPECT_TRUE(AnswersProbeNext(client)) << "type " << type;
    }
    // A frame of length 0 carries no type and is ignored.
    ASSERT_TRUE(client.SendRaw(std::string(2, '\0')));
    EXPECT_TRUE(AnswersProbeNext(client));
}

TEST_F(LocalApi, WrongVersionEndsOutputAndOversizeFramesEndTheConnection)
{
    const std::string wrongVersions[] = {
        FrameBytes(0, Payload().U32(7)),
        std::string("\x01\x00\x00", 3), // length 1: type cut, no version
        FrameBytes(0, ""),
    };
    for (const std::string &bytes : wrongVersions) {
        auto client = Connected();
        ASSERT_TRUE(client->SendRaw(bytes));
        EXPECT_TRUE(client->SeesEnd());
        // Burrowd only shut down its own direction: the client may still write.
        EXPECT_TRUE(client->Send(26));
    }
    {
        auto client = Connected();
        ASSERT_TRUE(client->Send(0, Payload().U32(8)));
        EXPECT_TRUE(AnswersProbeNext(*client));
    }
    {
        // The largest frame that fits the receive buffer is taken.
        auto client = Connected();
        ASSERT_TRUE(client->Send(99, std::string(16496, 'z')));
        EXPECT_TRUE(AnswersProbeNext(*client));
    }
    {
        // One byte more can never complete: the connection is closed.
        auto client = Connected();
        ASSERT_TRUE(client->SendRaw(Payload().U16(16499).Bytes(std::string(16499, 'z'))));
        EXPECT_TRUE(client->SeesEnd());
    }
}

TEST_F(LocalApi, AsManyClientsAsAUserMayHoldAreAllAnsweredAtOnce)
{
    // Those of earlier tests are gone first.
    ASSERT_TRUE(testsupport::waitUntil([] { return ServerSocket::ClientCount() == 0; }));
    constexpr int kClients = static_cast<int>(LocalApiServer::kMaxClientsPerUser);
    std::vector<std::unique_ptr<ApiClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ApiClient>());
        ASSERT_TRUE(clients.back()->Connect(InProcessBurrowd::Start().Port())) << i;
        ASSERT_TRUE(clients.back()->Send(29));
    }
    for (int i = 0; i < kClients; ++i) {
        Frame frame;
        ASSERT_TRUE(clients[i]->Greeting()) << i;
        ASSERT_TRUE(clients[i]->Next(frame)) << i;
        EXPECT_EQ(frame.type, 30) << i;
    }
}

TEST_F(LocalApi, PushesFromOtherThreadsArriveWithoutClientTraffic)
{
    auto client = Connected();
    const Ipv6Address peer = Peer(0x21);
    std::thread([peer] {
        DiscoveryCore::Instance().SetPeerTransport(peer, kTransportUsb, 0, 0);
        DiscoveryCore::Instance().NotifyConnectionProgress(peer, 1, 5, 0, 0);
    }).join();
    Frame frame;
    ASSERT_TRUE(client->WaitFor(8, frame));
    EXPECT_EQ(frame.payload, Payload().Address(peer.data()).U32(2).U8(0).U8(0).Text());
    ASSERT_TRUE(client->WaitFor(31, frame));
    EXPECT_EQ(frame.payload, Payload().Address(peer.data()).U32(1).U32(5).U32(0).U32(0).Text());
    DiscoveryCore::Instance().SetPeerTransport(peer, kTransportDisconnected, 0, 0);
    ASSERT_TRUE(client->WaitFor(8, frame));
    EXPECT_EQ(frame.payload, Payload().Address(peer.data()).U32(0).U8(0).U8(0).Text());
}

TEST_F(LocalApi, PushesBeyondWhatTheSocketTakesAtOnceAreAllDelivered)
{
    // A client that reads nothing for a while: the pushes (from the DNS-SD thread) fill
    // its connection, the rest waits in Burrowd's queue until the client loop, woken,
    // sees the connection writable again.
    ApiClient client;
    ASSERT_TRUE(client.Connect(InProcessBurrowd::Start().Port(), 4096));
    ASSERT_TRUE(client.Greeting());
    ASSERT_TRUE(client.Send(2, Payload().String("Flood")));
    ASSERT_TRUE(AnswersProbeNext(client));
    CountingObserver counter;
    ASSERT_TRUE(DiscoveryCore::Instance().AddBrowse(0, &counter, "kp2p", "Flood"));
    const Ipv6Address peer = Peer(0x23);
    const std::string host = MakeTunnelHostName(peer);
    ASSERT_TRUE(sc::AddAddress(host, "192.0.2.23"));
    constexpr int kInstances = 400; // 16 KiB each: more than the connection holds
    std::string txt;
    for (int i = 0; i < 63; ++i)
        txt += "\xfe" + std::string(254, 't');
    std::set<std::string> expected, received;
    for (int i = 0; i < kInstances; ++i) {
        sc::Instance instance;
        instance.name = "flood-" + std::to_string(i);
        instance.type = "_kp2p._tcp";
        instance.subtypes = {"_Flood"};
        instance.host = host;
        instance.port = 1;
        instance.txt = txt;
        sc::AddInstance(instance);
        expected.insert(instance.name);
    }
    // Every push has been made (the core tells its observers in turn) before the
    // client reads.
    ASSERT_TRUE(testsupport::waitUntil([&] { return counter.Count() == kInstances; }));
    Frame frame;
    while (received.size() < expected.size()) {
        ASSERT_TRUE(client.WaitFor(4, frame)) << received.size();
        const size_t start = host.size() + 1;
        const std::string name =
            frame.payload.substr(start, frame.payload.find('\0', start) - start);
        received.insert(name);
        ASSERT_EQ(frame.payload,
                  ServicePayload(host, name, "kp2p", "Flood", 1, sc::kDefaultInterface, txt));
    }
    EXPECT_EQ(received, expected);
    DiscoveryCore::Instance().RemoveObserver(&counter);
}

TEST_F(LocalApi, TunnelInstanceReachesObserversOnceItsHostHasAnAddress)
{
    auto client = Connected();
    ASSERT_TRUE(client->Send(2, Payload().String("tunnel")));
    ASSERT_TRUE(AnswersProbeNext(*client)); // the browse is in place
    const Ipv6Address peer = Peer(0x31);
    const std::string name = MakeTunnelHostName(peer);
    const size_t lookups = sc::OpenOperations(sc::Call::GetAddrInfo);
    sc::Instance instance;
    instance.name = name;
    instance.type = "_tunnel._tcp";
    instance.host = "phone-31";
    instance.port = 4000;
    sc::AddInstance(instance);
    // Once the core has looked the host up, the instance has been seen without address.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return sc::OpenOperations(sc::Call::GetAddrInfo) > lookups; }));
    EXPECT_TRUE(client->Quiet(200ms));
    for (const Ipv6Address &found : InProcessBurrowd::Start().LanDevicesFound())
        EXPECT_NE(found, peer);

    ASSERT_TRUE(sc::AddAddress("phone-31", "192.0.2.31"));
    Frame frame;
    ASSERT_TRUE(client->WaitFor(4, frame));
    EXPECT_EQ(frame.payload,
              ServicePayload("phone-31", name, "tunnel", "", 4000, sc::kDefaultInterface, ""));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto found = InProcessBurrowd::Start().LanDevicesFound();
        return std::find(found.begin(), found.end(), peer) != found.end();
    }));

    // A new TXT on the same port is announced again.
    instance.txt = std::string("\x05v=two", 6);
    sc::AddInstance(instance);
    ASSERT_TRUE(client->WaitFor(4, frame));
    EXPECT_EQ(frame.payload, ServicePayload("phone-31", name, "tunnel", "", 4000,
                                            sc::kDefaultInterface, instance.txt));

    ASSERT_TRUE(sc::RemoveInstance(name, "_tunnel._tcp"));
    ASSERT_TRUE(client->WaitFor(5, frame));
    EXPECT_EQ(frame.payload, ServicePayload("phone-31", name, "tunnel", "", 4000,
                                            sc::kDefaultInterface, instance.txt));
}

TEST_F(LocalApi, ServiceFramesCarryBigEndianPortsAndTxtCutAtAnEmptyEntry)
{
    const Ipv6Address peer = Peer(0x41);
    const std::string host = MakeTunnelHostName(peer);
    sc::AddAddress(host, "192.0.2.41");
    sc::Instance service;
    service.name = "svc41";
    service.type = "_kp2p._tcp";
    service.subtypes = {"_Svc41"};
    service.host = host;
    service.port = 8080;
    service.txt = std::string("\x03"
                              "a=b"
                              "\x00"
                              "\x03"
                              "c=d",
                              9);
    sc::AddInstance(service);
    sc::Instance foreign = service; // its host gives no tunnel address
    foreign.name = "foreign";
    foreign.host = "not-a-tunnel-host";
    sc::AddAddress(foreign.host, "192.0.2.42");
    sc::AddInstance(foreign);

    // Known services come at once when the browse starts.
    auto client = Connected();
    ASSERT_TRUE(client->Send(2, Payload().String("Svc41")));
    Frame frame;
    ASSERT_TRUE(client->WaitFor(4, frame));
    const std::string expected =
        ServicePayload(host, "svc41", "kp2p", "Svc41", 8080, sc::kDefaultInterface,
                       "\x03"
                       "a=b");
    EXPECT_EQ(frame.payload, expected);
    EXPECT_EQ(frame.payload.substr(host.size() + 1 + 6 + 5 + 6, 2), "\x1f\x90");
    EXPECT_TRUE(AnswersProbeNext(*client)); // nothing for the foreign host

    // Once the browse is stopped, no more frames for that subtype.
    ASSERT_TRUE(client->Send(3, Payload().String("Svc41")));
    ASSERT_TRUE(AnswersProbeNext(*client));
    sc::RemoveInstance("svc41", "_kp2p._tcp");
    EXPECT_TRUE(client->Quiet(200ms));
}

TEST_F(LocalApi, FoundMessagesTooLongForTheirBufferAreSkipped)
{
    auto client = Connected();
    ASSERT_TRUE(client->Send(2, Payload().String("Big")));
    ASSERT_TRUE(AnswersProbeNext(*client));
    const Ipv6Address peer = Peer(0x51);
    const std::string host = MakeTunnelHostName(peer);
    sc::AddAddress(host, "192.0.2.51");
    sc::Instance big;
    big.name = "big";
    big.type = "_kp2p._tcp";
    big.subtypes = {"_Big"};
    big.host = host;
    big.port = 1;
    for (int i = 0; i < 65; ++i)
        big.txt += std::string(1, '\xfe') + std::string(254, 'x'); // 16575 bytes, no zero
    sc::AddInstance(big);
    sc::Instance small = big;
    small.name = "small";
    small.txt = "\x03"
                "s=1";
    sc::AddInstance(small);
    Frame frame;
    ASSERT_TRUE(client->WaitFor(4, frame));
    EXPECT_EQ(frame.payload,
              ServicePayload(host, "small", "kp2p", "Big", 1, sc::kDefaultInterface, small.txt));
}

TEST_F(LocalApi, RegistrationsWithAndWithoutPassthroughAndWithdrawalOnClose)
{
    auto client = Connected();
    const auto registerService = [&](const std::string &instance, const std::string &service,
                                     const std::string &protocol, uint16_t port,
                                     uint8_t passthrough, const std::string &txt) {
        client->Send(6, Payload()
                            .String(instance)
                            .String(service)
                            .String(protocol)
                            .U16(port)
                            .U8(passthrough)
                            .String(txt));
        Frame frame;
        EXPECT_TRUE(client->WaitFor(7, frame));
        return frame.payload;
    };
    EXPECT_EQ(registerService("inst-p", "Reg1", "tcp", 8080, 1, "\x03k=v"), "\x01");
    auto found = RegistrationsOf("Reg1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "inst-p");
    EXPECT_EQ(found[0].type, "_kp2p._tcp");
    EXPECT_EQ(found[0].port, 8080); // sent as 90 1F
    EXPECT_EQ(found[0].txt, "\x03k=v");
    EXPECT_EQ(found[0].host, std::string(30, '0') + ".local"); // the address record's name
    // The same service again from the same client is refused.
    EXPECT_EQ(registerService("inst-p2", "Reg1", "tcp", 8081, 1, ""), std::string(1, '\0'));

    // Without passthrough the instance name is made from the user's GUID and the TXT of
    // the request is not used.
    EXPECT_EQ(registerService("ignored", "Reg2", "udp", 9, 0, "\x03x=y"), "\x01");
    found = RegistrationsOf("Reg2");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, "_kp2p._udp");
    EXPECT_EQ(found[0].txt, "");
    std::smatch parts;
    ASSERT_TRUE(
        std::regex_match(found[0].name, parts, std::regex("Reg2_([0-9A-F]{16})_([0-9A-F]{16})")));
    uint8_t random[8];
    for (int i = 0; i < 8; ++i)
        random[i] = static_cast<uint8_t>(std::stoi(parts[1].str().substr(2 * i, 2), nullptr, 16));
    std::string again;
    ASSERT_TRUE(MakeServiceInstanceName("Reg2", kGuid, random, again));
    EXPECT_EQ(again, found[0].name);

    // Only the client that registered a service can take it back.
    auto other = Connected();
    other->Send(18, Payload().String("Reg2"));
    Frame frame;
    ASSERT_TRUE(other->WaitFor(19, frame));
    EXPECT_EQ(frame.payload, std::string(1, '\0'));
    EXPECT_EQ(RegistrationsOf("Reg2").size(), 1u);

    // Unregistering by service name; then closing the client withdraws the rest.
    client->Send(18, Payload().String("Reg1"));
    ASSERT_TRUE(client->WaitFor(19, frame));
    EXPECT_EQ(frame.payload, "\x01");
    EXPECT_TRUE(RegistrationsOf("Reg1").empty());
    client->Close();
    EXPECT_TRUE(testsupport::waitUntil([] { return RegistrationsOf("Reg2").empty(); }));
}

TEST_F(LocalApi, FriendlyNamesAreReplacedByTheNextClientAndStayAfterItCloses)
{
    const auto setName = [](ApiClient &client, const std::string &text) {
        client.Send(12, Payload().String(text));
        Frame frame;
        EXPECT_TRUE(client.WaitFor(13, frame));
        return frame.payload;
    };
    auto first = Connected();
    EXPECT_EQ(setName(*first, "fname=Desk\r\n"), "\x01");
    auto names = RegistrationsOf("Friendly");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].txt, "\x0a"
                            "fname=Desk");
    EXPECT_EQ(names[0].port, 10000);
    EXPECT_EQ(names[0].type, "_kp2p._tcp");

    auto second = Connected();
    EXPECT_EQ(setName(*second, "n=2"), "\x01");
    names = RegistrationsOf("Friendly");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].txt, "\x03n=2");
    second->Close();
    EXPECT_TRUE(first->Quiet(200ms));
    EXPECT_EQ(RegistrationsOf("Friendly").size(), 1u);

    // A line longer than a TXT string can hold is refused, not cut.
    EXPECT_EQ(setName(*first, "x=" + std::string(254, 'y')), std::string(1, '\0'));
    // A name that would add TXT entries of its own, or holds control characters, is
    // refused before anything changes: the name announced so far stays.
    for (const std::string &text :
         {std::string("fname=A\nos=evil\n"), std::string("fname=A\nhwid=1"),
          std::string("fname=A\rB"), std::string("fname=A\tB\n"), std::string("fname=\x7f"),
          std::string("fname=A\n\n")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(setName(*first, text), std::string(1, '\0'));
        names = RegistrationsOf("Friendly");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].txt, "\x03n=2");
    }
    // tetherkit refusing the user's GUID is answered with 0, not left unanswered.
    InProcessBurrowd::Start().SetGuid(kGuid, true);
    EXPECT_EQ(setName(*first, "n=3"), std::string(1, '\0'));
    first->Send(6, Payload().String("i").String("Reg3").String("tcp").U16(1).U8(0).String(""));
    Frame frame;
    ASSERT_TRUE(first->WaitFor(7, frame));
    EXPECT_EQ(frame.payload, std::string(1, '\0'));
}

TEST_F(LocalApi, PeerNameFollowsTheNewestFriendlyNameOfThePeer)
{
    const Ipv6Address peer = Peer(0x61);
    const std::string host = MakeTunnelHostName(peer);
    ASSERT_TRUE(sc::AddAddress(host, Ipv6Text(peer.data())));
    sc::Instance friendly;
    friendly.name = "Friendly_phone61";
    friendly.type = "_kp2p._tcp";
    friendly.subtypes = {"_Friendly"};
    friendly.host = host;
    friendly.port = 10000;
    friendly.txt = "\x07"
                   "fname=A";
    sc::AddInstance(friendly);

    auto client = Connected();
    const auto peerName = [&] {
        client->Send(14, Payload().Address(peer.data()));
        Frame frame;
        EXPECT_TRUE(client->WaitFor(15, frame));
        return frame.payload;
    };
    const std::string address(reinterpret_cast<const char *>(peer.data()), 16);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return peerName() == address + friendly.txt + '\0'; }));
    friendly.txt = "\x07"
                   "fname=B";
    sc::AddInstance(friendly);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return peerName() == address + friendly.txt + '\0'; }));
    sc::RemoveInstance(friendly.name, friendly.type);
    EXPECT_TRUE(testsupport::waitUntil([&] { return peerName() == address; }));
}

TEST_F(LocalApi, TetherkitPeerServicesReachClientsUnderTheTunnelHostName)
{
    auto client = Connected();
    const Ipv6Address peer = Peer(0x71);
    const std::string host = MakeTunnelHostName(peer);
    OnPeerServiceChange(nullptr, peer.data(), "Svc71", 7000, 1);
    Frame frame;
    ASSERT_TRUE(client->WaitFor(4, frame));
    EXPECT_EQ(frame.payload, ServicePayload(host, host, "kp2p", "Svc71", 7000, 0, ""));
    OnPeerServiceChange(nullptr, peer.data(), "Svc71", 7000, 0);
    ASSERT_TRUE(client->WaitFor(5, frame));
    EXPECT_EQ(frame.payload, ServicePayload(host, host, "kp2p", "Svc71", 7000, 0, ""));
}

// Another local user holds 2000 connections, idle or with half a message sent: it gets
// no more than its share, the half messages are dropped at their deadline, and a client
// of this test's user is answered at once all the while.
TEST_F(LocalApi, AnotherUserCannotCrowdOutTheOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(testsupport::waitUntil([] { return ServerSocket::ClientCount() == 0; }));
    constexpr int kHeld = 2000;
    const uint16_t port = InProcessBurrowd::Start().Port();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody: even connections idle, odd ones with 3 bytes of a 16-byte message.
        // Reports "closed idle, closed half" whenever they change, until killed.
        close(report[0]);
        const rlimit files{kHeld + 64, kHeld + 64};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        static pollfd fds[kHeld];
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        for (int i = 0; i < kHeld; ++i) {
            fds[i] = {socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), POLLIN, 0};
            if (connect(fds[i].fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                _exit(3);
            if (i % 2)
                send(fds[i].fd, "\x10\x00\x1a", 3, MSG_NOSIGNAL);
        }
        int closed[2] = {0, 0};
        int told[2] = {-1, -1};
        for (;;) {
            if (closed[0] != told[0] || closed[1] != told[1]) {
                char line[64];
                const int length = snprintf(line, sizeof line, "%d %d\n", closed[0], closed[1]);
                if (write(report[1], line, static_cast<size_t>(length)) != length)
                    _exit(4);
                told[0] = closed[0];
                told[1] = closed[1];
            }
            if (poll(fds, kHeld, 1000) < 0)
                _exit(5);
            for (int i = 0; i < kHeld; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents)
                    continue;
                char buffer[512];
                if (recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    continue; // the greeting
                close(fds[i].fd);
                fds[i].fd = -1;
                ++closed[i % 2];
            }
        }
    }
    close(report[1]);
    std::string reports;
    int closedIdle = -1;
    int closedHalf = -1;
    // The child's newest report, read for up to the time.
    const auto readReports = [&](std::chrono::milliseconds time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{report[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1)
                break;
            char buffer[256];
            const ssize_t got = read(report[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            reports.append(buffer, static_cast<size_t>(got));
        }
        const size_t end = reports.rfind('\n');
        if (end == std::string::npos)
            return;
        const size_t begin = reports.rfind('\n', end - 1);
        sscanf(reports.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%d %d", &closedIdle,
               &closedHalf);
    };
    const int share = static_cast<int>(LocalApiServer::kMaxClientsPerUser);
    // Beyond its share the user's connections are closed at once.
    const auto start = std::chrono::steady_clock::now();
    const auto beyondShareClosed = [&] {
        readReports(500ms);
        return closedIdle >= 0 && closedIdle + closedHalf >= kHeld - share;
    };
    EXPECT_TRUE(testsupport::waitUntil(beyondShareClosed, 60s)) << closedIdle << " " << closedHalf;

    // Meanwhile a client of this user is answered at once (well within a second on a quiet
    // machine; the bound leaves room for a loaded one and stays far below the frame deadline
    // a locked-out client would wait for).
    for (int round = 0; round < 3; ++round) {
        ApiClient mine;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(mine.Connect(port));
        ASSERT_TRUE(mine.Greeting());
        EXPECT_TRUE(AnswersProbeNext(mine));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    }

    // The half messages are dropped at their deadline, the idle ones of its share stay.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            readReports(500ms);
            return closedHalf == kHeld / 2;
        },
        60s))
        << closedIdle << " " << closedHalf;
    EXPECT_GE(std::chrono::steady_clock::now() - start, LocalApiServer::kMessageDeadline - 1s);
    readReports(1s);
    EXPECT_LT(closedIdle, kHeld / 2);
    EXPECT_GE(closedIdle + closedHalf, kHeld - share);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
    EXPECT_TRUE(testsupport::waitUntil([] { return ServerSocket::ClientCount() == 0; }));
}

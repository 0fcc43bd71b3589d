// The simulated phone's tunnel end against our control connection and tunnels, over
// real TLS and UDP on loopback: the phone listening with a small owner driving our
// connecting side as a device would, the phone connecting to our accepting side, and
// the phone's faults.
#include "CommonTimer.h"
#include "GenericTunnel.h"
#include "PhoneOwner.h"
#include "PhoneSettings.h"
#include "PhoneTunnel.h"
#include "SSLTransport.h"
#include "SockTransport.h"
#include "TlsTestSupport.h"
#include "TrustedCertificates.h"
#include "TunnelProtocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

using namespace burrowd;
using namespace burrowd::test;
namespace phone = phonesim::tunnel;

namespace {

constexpr auto kDeadline = kPhoneDeadline;

Ipv6Address ToDesk(const phone::Address &address)
{
    return ToIpv6(address.data());
}

// With port 0 a bind lets the kernel pick a free port; the listener in
// ConnectingPhoneIsProvenAndHandedOver does that and reads the choice back with getsockname.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Two tag bytes and then 40 bytes, the size of a bare IPv6 header, 42 in all. The body is nothing
// but the fill value, so the tests can tell their frames apart by the last byte.
phone::Bytes PhonePacket(uint8_t fill)
{
    phone::Bytes frame(2 + 40, fill);
    frame[0] = 0;
    frame[1] = phone::kKindIpv6;
    return frame;
}

// The desk's identity is made anew for each test, but trust in a certificate is kept outside the
// fixture, so the digests are collected here for removal in TearDown. Owners hold raw pointers
// into desk and phones; being fixture members, these outlive the tunnels and owners that are
// locals of a test body.
class PhoneTunnelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CommonTimer::CreateQueue();
        desk = MakeEcIdentity("desk");
        SetOwnTunnelAddress(ToDesk(phone::Address{0xfd, 1, 2, 3, 4, 5}));
    }
    void TearDown() override
    {
        for (const auto &digest : trusted)
            RemoveTrustedCertificate(digest);
    }

    phone::TunnelSettings Settings(uint16_t flags)
    {
        return PhoneSettings(desk.certificate.get(), flags);
    }
    // Makes our side accept this phone's certificate. The returned pointer stays owned by phones
    // and is good until the fixture goes: growing the vector moves the owning pointers, not the
    // certificates. Call it once Start has succeeded and before our side takes part in the TLS
    // handshake.
    X509 *Trust(const phone::PhoneTunnel &tunnel)
    {
        phones.push_back(CertificateOf(tunnel.CertificatePem()));
        AddTrustedCertificate(phones.back().get());
        trusted.push_back(CertificateDigestOf(phones.back().get()));
        return phones.back().get();
    }
    // Starts the listening phone, trusts it, and runs our connecting side on a control
    // connection to it. None when the phone cannot listen.
    std::unique_ptr<TunnelProtocol> ConnectToPhone(phone::PhoneTunnel &tunnel, DeviceOwner &owner)
    {
        std::string error;
        // The phone has to be listening before anything else, because its port is read below to
        // connect to it.
        if (!tunnel.Start(error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        X509 *phoneCertificate = Trust(tunnel);
        // The expected address and the identity are set before Connect, since the exchange with
        // the phone can begin as soon as that is called.
        owner.expectedPeer = ToDesk(tunnel.TunnelAddress());
        owner.identity = {desk.certificate.get(), desk.key.get(), phoneCertificate};
        const int socket = ConnectTo(Loopback(tunnel.ListeningPort()));
        EXPECT_GE(socket, 0);
        auto protocol = owner.Connect(socket);
        return protocol;
    }

    TestIdentity desk;
    std::vector<CertificateDigest> trusted;
    std::vector<X509Ptr> phones;
};

// Takes the plain UDP path through its whole life: up, frames both ways, pings, a path
// announcement and the close on silence. The steps build on one another, because the waits use
// running totals, such as frames.size() going from 1 to 2.
TEST_F(PhoneTunnelTest, ListeningPhoneOnUsbCarriesFramesPingsAndAnnouncements)
{
    phone::PhoneTunnel tunnel(Settings(phone::kFlagsUsb));
    DeviceOwner owner;
    auto protocol = ConnectToPhone(tunnel, owner);
    ASSERT_TRUE(protocol);

    // Once the data path is up the phone has seen the whole opening exchange, so the list of
    // message types can be compared exactly. A repeated, extra or reordered message fails the
    // comparison.
    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
    EXPECT_EQ(
        tunnel.Events().types,
        (std::vector<uint16_t>{phone::kHelloRequest, phone::kAddressRequest, phone::kAccepted}));
    EXPECT_EQ(ToDesk(tunnel.Events().deskAddress), OwnTunnelAddress());
    EXPECT_EQ(protocol->GetPathKind(), kPathUsb);
    // The phone's four zero bytes mark the UDP tunnel up.
    ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
    // HandOver takes the pointer by reference, so what the test needs from protocol is read before
    // this call.
    owner.HandOver(protocol);

    // Frames both ways on the UDP path.
    tunnel.SendFrame(PhonePacket(0x61));
    ASSERT_TRUE(owner.WaitFor([&] { return owner.frames.size() == 1; }));
    // The phone tagged the frame with 0 and kKindIpv6, while our side must deliver it with
    // kEtherTypeIpv6 in those two bytes. The tag is exchanged, not added, so the length stays 2 +
    // 40 = 42.
    EXPECT_EQ(ReadU16(owner.frames[0].data()), kEtherTypeIpv6);
    EXPECT_EQ(owner.frames[0].size(), 42u);
    EXPECT_EQ(owner.frames[0].back(), 0x61);
    // A datagram longer than the socket's read buffer goes whole, never cut.
    phone::Bytes oversize = PhonePacket(0x63);
    oversize.resize(2001, 0x63);
    tunnel.SendFrame(oversize);
    phone::Bytes longest = PhonePacket(0x64);
    longest.resize(2000, 0x64);
    tunnel.SendFrame(longest);
    // The 2001-byte frame was sent first, so a second frame of exactly 2000 bytes ending in 0x64
    // shows that the longer one was dropped. Had it been cut to fit, it would have arrived here as
    // 2000 bytes ending in 0x63.
    ASSERT_TRUE(owner.WaitFor([&] { return owner.frames.size() == 2; }));
    EXPECT_EQ(owner.frames[1].size(), 2000u);
    EXPECT_EQ(owner.frames[1].back(), 0x64);

    auto record = DeskRecord(0x62);
    // SendPacket gets a pointer and no length, so the size has to come from the record itself.
    ASSERT_TRUE(owner.udpTunnel->SendPacket(record.data()));
    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return !e.frames.empty(); }));
    EXPECT_EQ(tunnel.Events().frames[0], PhonePacket(0x62));

    // Pings come back with their 8 bytes and the time since 1601.
    ASSERT_TRUE(
        tunnel.WaitFor([](const phone::TunnelEvents &e) { return !e.pingAnswers.empty(); }));
    const phone::Bytes answer = tunnel.Events().pingAnswers[0];
    // The checks below read the type at offset 2, the ping's count at offset 8 and the time at
    // offset 12.
    ASSERT_EQ(answer.size(), 20u);
    EXPECT_EQ(phone::GetU16(answer.data() + 2), phone::kPingAnswer);
    EXPECT_EQ(phone::GetU32(answer.data() + 8), 1u); // the first ping's count
    // Seconds since 1601 no longer fit in 32 bits (1970 alone is 11644473600), so just the low
    // half is compared. A difference of 1 is allowed because the second may change between the
    // phone's answer and this call.
    const uint64_t now = phone::FileTimeSeconds(static_cast<uint64_t>(time(nullptr)));
    EXPECT_LE(std::llabs(static_cast<long long>(phone::GetU32(answer.data() + 12)) -
                         static_cast<long long>(now & 0xffffffffu)),
              1);

    // The second number comes back unchanged in the phone's pathAnswers, which ties the answer to
    // this announcement, while the first reaches our owner as the path flags, here 3.
    tunnel.AnnouncePath(0x0003, 7);
    ASSERT_TRUE(
        tunnel.WaitFor([](const phone::TunnelEvents &e) { return !e.pathAnswers.empty(); }));
    EXPECT_EQ(tunnel.Events().pathAnswers[0], (std::pair<uint16_t, uint16_t>{0x8000, 7}));
    EXPECT_TRUE(owner.WaitFor([&] { return owner.pathFlags == std::vector<uint16_t>{3}; }));

    // The phone falls silent: three short intervals later every tunnel of it closes.
    tunnel.SetPings(false);
    // Two closes match the two ups above: the control tunnel and the UDP tunnel both have to go.
    EXPECT_TRUE(owner.WaitFor([&] { return owner.closes == 2; }));
    EXPECT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.closed; }));
}

// On Wi-Fi and cellular the UDP path is a DTLS session with our side as client; one whose
// first flight the phone never gets comes up once our side sends it again.
TEST_F(PhoneTunnelTest, ListeningPhoneOnWifiOrCellularCarriesFramesOverDtls)
{
    // The faults are filled in by position. The fifth is the lost first flight, so the four before
    // it have to be spelled out as false.
    const struct
    {
        const char *name;
        uint16_t flags;
        uint8_t kind;
        phone::TunnelFaults faults;
    } cases[] = {
        {"Wi-Fi", phone::kFlagsWifi, kPathWifi, {}},
        {"cellular, first flight lost",
         phone::kFlagsCellular,
         kPathCellular,
         {false, false, false, false, true}},
    };
    // Each round has its own phone and owner, destroyed at the end of the round, so counts such as
    // ups and frames start again from zero. The trusted certificates pile up until TearDown.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phone::PhoneTunnel tunnel(Settings(c.flags), c.faults);
        DeviceOwner owner;
        auto protocol = ConnectToPhone(tunnel, owner);
        ASSERT_TRUE(protocol);
        ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
        EXPECT_EQ(protocol->GetPathKind(), c.kind);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
        owner.HandOver(protocol);
        EXPECT_EQ(owner.udpTunnel->Name(), "DTLS Tunnel");

        // Both directions are sent before either is waited for, so the frames may cross on the
        // way.
        tunnel.SendFrame(PhonePacket(0x71));
        auto record = DeskRecord(0x72);
        ASSERT_TRUE(owner.udpTunnel->SendPacket(record.data()));
        ASSERT_TRUE(owner.WaitFor([&] { return owner.frames.size() == 1; }));
        EXPECT_EQ(owner.frames[0].size(), 42u);
        EXPECT_EQ(owner.frames[0].back(), 0x71);
        ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return !e.frames.empty(); }));
        EXPECT_EQ(tunnel.Events().frames[0], PhonePacket(0x72));
        EXPECT_TRUE(
            tunnel.WaitFor([](const phone::TunnelEvents &e) { return !e.pingAnswers.empty(); }));
        // Checked last, when frames and a ping answer have already passed, so that a DTLS failure
        // at any earlier point would show.
        EXPECT_FALSE(tunnel.Events().dtlsFailed);
    }
}

TEST_F(PhoneTunnelTest, ListeningPhoneAnswersAssignmentsAndSendsItsNetworks)
{
    auto settings = Settings(phone::kFlagsUsb);
    // Two answers, as two assignments are sent below.
    settings.assignmentAnswers = {2, 0};
    phone::PhoneTunnel tunnel(settings);
    DeviceOwner owner;
    auto protocol = ConnectToPhone(tunnel, owner);
    ASSERT_TRUE(protocol);
    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
    // The messages below travel over the control connection, so the test waits until the owner has
    // its tunnel.
    ASSERT_TRUE(owner.WaitFor([&] { return owner.controlTunnel != nullptr; }));
    // The plain pointer is taken before HandOver gets hold of protocol, because the control
    // messages are sent after it.
    TunnelProtocol *control = protocol.get();
    owner.HandOver(protocol);

    control->SendIpv4Assignment(0xa9fe0001, 0xa9fe0002);
    control->SendIpv4Assignment(0xa9fe0001, 0xa9fe0003);
    control->SendIpv4Release();
    phone::Bytes networks{0, 1, 169, 254, 0, 2, 255, 255, 0, 0};
    tunnel.SendControl(phone::kNetworks, networks);
    tunnel.SendControl(phone::kReleased, {169, 254, 0, 2});
    ASSERT_TRUE(owner.WaitFor([&] {
        return std::count(owner.types.begin(), owner.types.end(), kIpv4AssignmentResult) == 2 &&
               std::count(owner.types.begin(), owner.types.end(), kIpv4Released) == 1;
    }));
    // No wait of its own is needed: the phone sent its networks before the release on the same
    // ordered connection, so a counted kIpv4Released means the networks have arrived too.
    EXPECT_EQ(std::count(owner.types.begin(), owner.types.end(), kPeerIpv4Networks), 1);
    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.releases == 1; }));
    // The release was sent after both assignments, so once the phone has counted it this copy
    // holds the two of them.
    const auto events = tunnel.Events();
    ASSERT_EQ(events.assignments.size(), 2u);
    EXPECT_EQ(events.assignments[1], (phone::Bytes{169, 254, 0, 1, 169, 254, 0, 3}));
}

// Each fault of the phone ends the way the desktop's side must end it, and nothing
// hangs.
TEST_F(PhoneTunnelTest, ListeningPhoneFaultsEndTheConnection)
{
    // The flag cutAfterAccept serves twice: it triggers the cut, and it tells whether a UDP tunnel
    // is expected, since that is the one case in which the phone was accepted.
    const struct
    {
        const char *name;
        uint16_t flags;
        phone::TunnelFaults faults;
        bool cutAfterAccept; // a cut at run time
        bool answered;       // the desk's message 4 reaches the phone
    } cases[] = {
        {"another address", phone::kFlagsWifi, {true, false, false, false}, false, true},
        {"flags 1", 1, {}, false, true},
        {"flags 0x0300", 0x0300, {}, false, true},
        {"flags 0x0500", 0x0500, {}, false, true},
        {"unknown certificate", phone::kFlagsUsb, {false, true, false, false}, false, false},
        {"cut connection", phone::kFlagsUsb, {}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phone::PhoneTunnel tunnel(Settings(c.flags), c.faults);
        DeviceOwner owner;
        auto protocol = ConnectToPhone(tunnel, owner);
        // A faulty phone still yields a protocol here; its fault shows later, when the owner
        // counts the connection as gone.
        ASSERT_TRUE(protocol);
        if (c.cutAfterAccept) {
            ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
            tunnel.Cut();
        }
        EXPECT_TRUE(owner.WaitFor([&] { return owner.gone == 1; }));
        EXPECT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.closed; }));
        // A wrong address or wrong flags are found during the message exchange, so the phone gets
        // a refusal. With an unknown certificate the exchange is never reached, and a cut phone
        // had already been accepted, so neither sees one.
        EXPECT_EQ(tunnel.Events().rejected, c.answered);
        EXPECT_EQ(owner.udpTunnel != nullptr, c.cutAfterAccept);
        owner.HandOver(protocol);
    }
}

// A phone that never starts TLS holds nothing up: our side lets go at once.
TEST_F(PhoneTunnelTest, StalledHandshakeIsLetGo)
{
    phone::PhoneTunnel tunnel(Settings(phone::kFlagsUsb), {false, false, true, false});
    DeviceOwner owner;
    auto protocol = ConnectToPhone(tunnel, owner);
    ASSERT_TRUE(protocol);
    const auto start = std::chrono::steady_clock::now();
    // Destroys our side while TLS is still unfinished. The destructor must not sit out the
    // handshake, which this phone will never complete.
    protocol.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
    EXPECT_FALSE(tunnel.Events().tlsUp);
    EXPECT_TRUE(owner.types.empty());
}

// The phone reaches our accepting side, which proves the address it claims.
TEST_F(PhoneTunnelTest, ConnectingPhoneIsProvenAndHandedOver)
{
    // A case with handedOver false expects the phone's side to close and the callback never to
    // run.
    const struct
    {
        const char *name;
        uint16_t flags;
        phone::TunnelFaults faults;
        bool handedOver;
    } cases[] = {
        {"USB", phone::kFlagsUsb, {}, true},
        {"Wi-Fi", phone::kFlagsWifi, {}, true},
        {"Wi-Fi, our first flight lost",
         phone::kFlagsWifi,
         {false, false, false, false, true},
         true},
        {"another address", phone::kFlagsWifi, {true, false, false, false}, false},
        {"flags 1", 1, {}, false},
        {"unknown certificate", phone::kFlagsUsb, {false, true, false, false}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);

        auto settings = Settings(c.flags);
        settings.connect = true;
        settings.deskAddress = "127.0.0.1";
        settings.deskPort = ntohs(address.sin_port);
        phone::PhoneTunnel tunnel(settings, c.faults);
        std::string error;
        ASSERT_TRUE(tunnel.Start(error)) << error;
        // The phone may already have connected, but its connection waits in the listen queue until
        // accept4 below. TLS cannot proceed before that, so the certificate is trusted in time.
        Trust(tunnel);

        // These are declared outside the server's scope because its callback refers to them; they
        // have to outlive the server.
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<Ipv6Address, uint16_t>> handOvers;
        std::unique_ptr<TunnelProtocol> handed;
        {
            ControlConnectionServer server(
                desk.certificate.get(), desk.key.get(),
                [&](const Ipv6Address &peer, TunnelProtocol *protocol, uint16_t port) {
                    std::lock_guard<std::mutex> guard(lock);
                    // The callback receives a bare pointer and takes ownership of it by storing it
                    // in handed.
                    handed.reset(protocol);
                    handOvers.emplace_back(peer, port);
                    changed.notify_all();
                });
            server.Accept(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            close(listener);
            if (c.handedOver) {
                // This guard is held to the end of the branch, so handed and handOvers cannot
                // change while the checks use them. It is released before the server is destroyed.
                std::unique_lock<std::mutex> guard(lock);
                ASSERT_TRUE(changed.wait_for(guard, kDeadline, [&] { return !handOvers.empty(); }));
                EXPECT_EQ(handOvers[0].first, ToDesk(tunnel.TunnelAddress()));
                EXPECT_NE(handOvers[0].second, 0);
                EXPECT_TRUE(
                    tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.accepted; }));
                if (c.flags == phone::kFlagsWifi) {
                    // The phone is the DTLS client here; frames cross once it is up.
                    DeviceOwner owner;
                    owner.identity = {desk.certificate.get(), desk.key.get(), phones.back().get()};
                    // The phone learns our UDP port from this message and needs it before it can
                    // start the DTLS session.
                    handed->SendAddress(true, handed->GetDataPort());
                    GenericTunnel *dtls = owner.OpenDataPath(handOvers[0].first, handed.get(),
                                                             handOvers[0].second, kPathWifi, false);
                    ASSERT_TRUE(dtls);
                    owner.udpTunnel = dtls;
                    ASSERT_TRUE(
                        tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
                    // One up rather than two: this owner opened just the data path, while the
                    // control connection came from the server.
                    ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 1; }));
                    tunnel.SendFrame(PhonePacket(0x81));
                    ASSERT_TRUE(owner.WaitFor([&] { return owner.frames.size() == 1; }));
                    EXPECT_EQ(owner.frames[0].back(), 0x81);
                    auto record = DeskRecord(0x82);
                    ASSERT_TRUE(dtls->SendPacket(record.data()));
                    EXPECT_TRUE(tunnel.WaitFor(
                        [](const phone::TunnelEvents &e) { return !e.frames.empty(); }));
                }
                if (c.flags == phone::kFlagsUsb) {
                    // Our address response names our UDP port; the phone greets it.
                    handed->SendAddress(true, handed->GetDataPort());
                    // The test owns the socket from here and closes it itself. A greeting that
                    // arrived before this call is still queued in it.
                    const int datagrams = handed->TakeDataSocket();
                    const timeval wait{30, 0};
                    // Without a time limit a missing greeting would block recv for good; with it,
                    // recv returns -1 after 30 seconds and the check fails.
                    setsockopt(datagrams, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                    // Filled with ones so that the zeros read below must have come from the phone.
                    // The buffer has room for 8 bytes, so a datagram longer than 4 would show in
                    // the returned length.
                    uint8_t greeting[8] = {1, 1, 1, 1};
                    EXPECT_EQ(recv(datagrams, greeting, sizeof greeting, 0), 4);
                    EXPECT_EQ(ReadU32(greeting), 0u);
                    close(datagrams);
                    EXPECT_TRUE(
                        tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
                }
            } else {
                EXPECT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.closed; }));
                // The phone's side has closed by now, so an empty list means that the refused
                // phone was not handed over.
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_TRUE(handOvers.empty());
            }
        }
        // The handed-over protocol is let go after the server is gone and while the phone still
        // exists.
        handed.reset();
    }
}

} // namespace

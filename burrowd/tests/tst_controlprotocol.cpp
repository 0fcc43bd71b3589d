// The control connection's accepting side against a phone end scripted byte by byte
// over real TLS on loopback, and our connecting side against the accepting side.
#include "CommonTimer.h"
#include "SSLTransport.h"
#include "SockTransport.h"
#include "TlsTestSupport.h"
#include "TrustedCertificates.h"
#include "TunnelProtocol.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// A listener on a loopback address, and connections to it from another loopback
// address of the client's choosing.
struct Loopback
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};

    Loopback()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 64);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    }
    ~Loopback() { close(listener); }
    // Our end and theirs of a connection from the client address (host order).
    std::pair<int, int> Connect(uint32_t from = INADDR_LOOPBACK)
    {
        int theirs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        bind(theirs, reinterpret_cast<sockaddr *>(&source), sizeof source);
        connect(theirs, reinterpret_cast<sockaddr *>(&address), sizeof address);
        return {accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), theirs};
    }
};

// Two ends of a TCP connection on loopback.
std::pair<int, int> TcpPair()
{
    Loopback loopback;
    const auto [accepted, connecting] = loopback.Connect();
    return {connecting, accepted};
}

// Whether the far end closed the connection (data the server sent is read and dropped).
bool ClosedByPeer(int socket, int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1)
            return false;
        char buffer[4096];
        if (recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
            return true;
    }
}

Ipv6Address AddressOf(X509 *certificate)
{
    const uint8_t chosen[5] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    return DeriveTunnelAddress(chosen, CertificateDigestOf(certificate));
}

// The phone's end: TLS as a client, then whatever the script sends; the answers are
// parsed as they come.
struct PhoneEnd : TransportRecorder
{
    // The types of the whole messages received so far.
    std::vector<uint16_t> Types()
    {
        ControlStreamParser parser;
        parser.Append(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        std::vector<uint16_t> types;
        ControlMessage message;
        while (parser.Next(message))
            types.push_back(message.type);
        return types;
    }
};

struct HandOvers
{
    std::mutex lock;
    std::condition_variable changed;
    struct Entry
    {
        Ipv6Address peer;
        std::unique_ptr<TunnelProtocol> protocol;
        uint16_t port;
    };
    std::vector<Entry> entries;

    ControlHandOver Receiver()
    {
        return [this](const Ipv6Address &peer, TunnelProtocol *protocol, uint16_t port) {
            std::lock_guard<std::mutex> guard(lock);
            entries.push_back({peer, std::unique_ptr<TunnelProtocol>(protocol), port});
            changed.notify_all();
        };
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return entries.size();
    }
};

// A small owner as a device would be: answers the hello with its address, and
// collects the messages and packets.
struct Owner : TransportCallbacks
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint16_t> types;
    int gone = 0;
    std::string packets;

    static void OnMessage(TunnelProtocol *protocol, const ControlMessage *message, void *user)
    {
        auto *self = static_cast<Owner *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (!message) {
            ++self->gone;
        } else {
            self->types.push_back(message->type);
            if (message->type == kHelloResponse)
                protocol->SendAddress(false, protocol->GetDataPort());
        }
        self->changed.notify_all();
    }
    void OnData(const uint8_t *data, size_t length) override
    {
        std::lock_guard<std::mutex> guard(lock);
        packets.append(reinterpret_cast<const char *>(data), length);
        changed.notify_all();
    }
    void OnClosed() override {}
    void OnConnected() override {}
    template <typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, predicate);
    }
};

class ControlProtocolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CommonTimer::CreateQueue();
        desk = MakeEcIdentity("desk");
        phone = MakeEcIdentity("phone");
        twin = MakeEcIdentity("phone"); // another trusted phone of the same name
        AddTrustedCertificate(phone.certificate.get());
        AddTrustedCertificate(twin.certificate.get());
        AddTrustedCertificate(desk.certificate.get());
    }
    void TearDown() override
    {
        for (X509 *certificate :
             {phone.certificate.get(), twin.certificate.get(), desk.certificate.get()})
            RemoveTrustedCertificate(CertificateDigestOf(certificate));
    }

    // A phone's TLS client (the phone's unless told) on its end of a connection, its
    // upper side the recorder.
    std::unique_ptr<SSLTransport> PhoneClient(int theirs, PhoneEnd &end,
                                              const TestIdentity *as = nullptr)
    {
        const TestIdentity &who = as ? *as : phone;
        auto client = std::make_unique<SSLTransport>(
            new SockTransport(theirs, false),
            SslIdentity{who.certificate.get(), who.key.get(), desk.certificate.get()}, false, true,
            4, "phone");
        client->SetCallbacks(&end);
        return client;
    }

    TestIdentity desk;
    TestIdentity phone;
    TestIdentity twin;
};

TEST_F(ControlProtocolTest, AcceptingSideProvesTheAddressAndThePathKind)
{
    const struct
    {
        const char *name;
        uint16_t flags;
        bool claimTwin; // claims the address of the twin's certificate
        uint8_t kind;   // 0: refused
        std::vector<uint16_t> answers;
        bool oneByteShort = false; // the address request of 19 bytes
        bool asTwin = false;       // the twin connects, with its own certificate
    } cases[] = {
        {"USB", 0x0100, false, kPathUsb, {kHelloResponse, kAccepted}},
        {"Wi-Fi", 0x0200, false, kPathWifi, {kHelloResponse, kAccepted}},
        {"cellular", 0x0400, false, kPathCellular, {kHelloResponse, kAccepted}},
        {"flags 1", 0x0001, false, 0, {kHelloResponse, kRejection}},
        {"flags 0x0300", 0x0300, false, 0, {kHelloResponse, kRejection}},
        {"flags 0x0500", 0x0500, false, 0, {kHelloResponse, kRejection}},
        {"another phone's address, same name", 0x0200, true, 0, {kHelloResponse}},
        {"address request of 19 bytes", 0x0200, false, 0, {kHelloResponse}, true},
        // Both phones of the same name are told by their own certificates, whichever
        // of the two the store holds first.
        {"the twin, its own address",
         0x0200,
         true,
         kPathWifi,
         {kHelloResponse, kAccepted},
         false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Owner dataPath; // outlives the handed-over connection
        HandOvers handOvers;
        PhoneEnd phoneEnd;
        auto [ours, theirs] = TcpPair();
        {
            ControlConnectionServer server(desk.certificate.get(), desk.key.get(),
                                           handOvers.Receiver());
            auto client = PhoneClient(theirs, phoneEnd, c.asTwin ? &twin : nullptr);
            server.Accept(ours);
            client->Start();
            ASSERT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.connected == 1; }));

            const Ipv6Address claimed =
                AddressOf(c.claimTwin ? twin.certificate.get() : phone.certificate.get());
            auto hello = BuildHello(false);
            auto address = BuildAddress(false, claimed, htons(4242), c.flags);
            if (c.oneByteShort)
                address = BuildControlMessage(kAddressRequest, address.data() + kControlHeader,
                                              kAddressPayload - 1);
            client->Send(hello.data(), hello.size());
            // The address request in two pieces.
            client->Send(address.data(), 7);
            client->Send(address.data() + 7, address.size() - 7);

            if (c.kind) {
                ASSERT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.Types().size() == 2; }));
                std::unique_lock<std::mutex> guard(handOvers.lock);
                ASSERT_TRUE(handOvers.changed.wait_for(
                    guard, kDeadline, [&] { return handOvers.entries.size() == 1; }));
                EXPECT_EQ(handOvers.entries[0].peer, claimed);
                EXPECT_EQ(handOvers.entries[0].port, htons(4242));
                EXPECT_EQ(handOvers.entries[0].protocol->GetPathKind(), c.kind);
                EXPECT_EQ(handOvers.entries[0].protocol->Preference(), 5);
                // Packets on the stream reach the data path once one is attached.
                handOvers.entries[0].protocol->SetCallbacks(&dataPath);
                guard.unlock();
                const uint8_t frame[] = {0, 1, 'p', 'a', 'c', 'k'};
                auto packet = BuildControlMessage(kPacketMessage, frame, sizeof frame);
                client->Send(packet.data(), packet.size());
                EXPECT_TRUE(dataPath.WaitFor(
                    [&] { return dataPath.packets == std::string("\0\1pack", 6); }));
                guard.lock();
            } else {
                EXPECT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.closed == 1; }));
                EXPECT_EQ(handOvers.Count(), 0u);
            }
            EXPECT_EQ(phoneEnd.Types(), c.answers);
            client->Close();
            handOvers.entries.clear();
        }
    }
}

TEST_F(ControlProtocolTest, UntrustedPhoneNeverGetsAnAnswer)
{
    TestIdentity stranger = MakeEcIdentity("phone");
    HandOvers handOvers;
    PhoneEnd phoneEnd;
    auto [ours, theirs] = TcpPair();
    {
        ControlConnectionServer server(desk.certificate.get(), desk.key.get(),
                                       handOvers.Receiver());
        SSLTransport client(
            new SockTransport(theirs, false),
            {stranger.certificate.get(), stranger.key.get(), desk.certificate.get()}, false, true,
            4, "phone");
        client.SetCallbacks(&phoneEnd);
        server.Accept(ours);
        client.Start();
        EXPECT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.closed == 1; }));
    }
    EXPECT_EQ(phoneEnd.connected, 0);
    EXPECT_TRUE(phoneEnd.Types().empty());
    EXPECT_EQ(handOvers.Count(), 0u);
}

// Burrowd's address flags name no path kind, so an accepting side of ours refuses them:
// two Burrowd instances do not pair, only a phone and Burrowd do.
TEST_F(ControlProtocolTest, ConnectingSideGreetsAndClaimsItsAddress)
{
    SetOwnTunnelAddress(AddressOf(desk.certificate.get()));
    HandOvers handOvers;
    Owner owner;
    auto [ours, theirs] = TcpPair();
    {
        ControlConnectionServer server(phone.certificate.get(), phone.key.get(),
                                       handOvers.Receiver());
        TunnelProtocol client(
            Owner::OnMessage, &owner,
            new SSLTransport(new SockTransport(ours, false),
                             {desk.certificate.get(), desk.key.get(), phone.certificate.get()},
                             false, true, kControlHeader, "Control tunnel"),
            "Control tunnel", true);
        EXPECT_EQ(client.Preference(), 5);
        server.Accept(theirs);
        client.Start();
        ASSERT_TRUE(owner.WaitFor([&] { return owner.gone == 1; }));
        EXPECT_EQ(owner.types, (std::vector<uint16_t>{kHelloResponse, kRejection}));
        EXPECT_NE(client.GetDataPort(), 0);
    }
    EXPECT_EQ(handOvers.Count(), 0u);
}

// A thread that cannot start, at each of the places an accepted connection starts
// one (its TLS worker, its handshake thread, its receive thread): the connection is
// closed and given up, and the server is idle again; with threads to spare the same
// peer is answered as usual.
TEST_F(ControlProtocolTest, AcceptedConnectionSurvivesAThreadThatCannotStart)
{
    for (int failing = 0; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        HandOvers handOvers;
        auto [ours, theirs] = TcpPair();
        {
            ControlConnectionServer server(desk.certificate.get(), desk.key.get(),
                                           handOvers.Receiver());
            std::atomic<int> starts{0};
            SetThreadStartFilter([&] { return starts++ != failing; });
            server.Accept(ours);
            SetThreadStartFilter(nullptr);
            // Not TLS: a connection whose threads all run fails its handshake at once.
            send(theirs, "not a handshake", 15, MSG_NOSIGNAL);
            EXPECT_TRUE(ClosedByPeer(theirs, 30000));
        } // the server waits until the connection is gone
        close(theirs);
        EXPECT_EQ(handOvers.Count(), 0u);
    }
}

// Strangers hold little: a few connections waiting for their handshake per address,
// newer ones closed at once, and a silent one let go after a short first-data deadline
// while a handshake under way keeps its time. A phone from another address is
// answered meanwhile.
TEST_F(ControlProtocolTest, WaitingConnectionsAreCappedPerAddress)
{
    HandOvers handOvers;
    Loopback loopback;
    ControlConnectionServer server(desk.certificate.get(), desk.key.get(), handOvers.Receiver());
    const std::string clientHello = ClientHelloBytes();
    ASSERT_FALSE(clientHello.empty());
    std::vector<int> held;
    std::vector<int> refused;
    int progressing = -1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ControlConnectionServer::kMaxWaitingPerAddress + 4; ++i) {
        auto [ours, theirs] = loopback.Connect();
        ASSERT_GE(ours, 0);
        server.Accept(ours);
        if (i == 0) {
            send(theirs, clientHello.data(), clientHello.size(), MSG_NOSIGNAL);
            progressing = theirs;
        } else {
            (i < ControlConnectionServer::kMaxWaitingPerAddress ? held : refused).push_back(theirs);
        }
    }
    for (int socket : refused)
        EXPECT_TRUE(ClosedByPeer(socket, 30000));
    for (int socket : held)
        EXPECT_FALSE(ClosedByPeer(socket, 0));

    // A phone from another loopback address gets through meanwhile.
    {
        PhoneEnd phoneEnd;
        auto [ours, theirs] = loopback.Connect(INADDR_LOOPBACK + 1);
        auto client = PhoneClient(theirs, phoneEnd);
        server.Accept(ours);
        client->Start();
        ASSERT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.connected == 1; }));
        auto hello = BuildHello(false);
        auto address = BuildAddress(false, AddressOf(phone.certificate.get()), htons(4242), 0x0200);
        client->Send(hello.data(), hello.size());
        client->Send(address.data(), address.size());
        std::unique_lock<std::mutex> guard(handOvers.lock);
        EXPECT_TRUE(handOvers.changed.wait_for(guard, kDeadline,
                                               [&] { return handOvers.entries.size() == 1; }));
        handOvers.entries.clear();
    }

    // The silent ones go at the first-data deadline; the handshake under way stays.
    for (int socket : held)
        EXPECT_TRUE(ClosedByPeer(socket, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(ControlConnectionServer::kFirstDataMs));
    EXPECT_FALSE(ClosedByPeer(progressing, 1000));
    // Once they are gone (given up a moment after their close), the address may wait
    // again.
    int theirs = -1;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (theirs < 0 && std::chrono::steady_clock::now() < until) {
        auto [ours, candidate] = loopback.Connect();
        server.Accept(ours);
        if (!ClosedByPeer(candidate, 500))
            theirs = candidate;
        else
            close(candidate);
    }
    EXPECT_GE(theirs, 0);
    for (int socket : held)
        close(socket);
    for (int socket : refused)
        close(socket);
    close(progressing);
    close(theirs);
}

} // namespace

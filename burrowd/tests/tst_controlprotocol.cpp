// The control connection's accepting side against a phone end scripted byte by byte
// over real TLS on loopback, and our connecting side against the accepting side.
#include "CommonTimer.h"
#include "SSLTransport.h"
#include "SockTransport.h"
#include "TlsTestSupport.h"
#include "TrustedCertificates.h"
#include "TunnelProtocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Two ends of a TCP connection on loopback.
std::pair<int, int> TcpPair()
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(a, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return {a, b};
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
    } cases[] = {
        {"USB", 0x0100, false, kPathUsb, {kHelloResponse, kAccepted}},
        {"Wi-Fi", 0x0200, false, kPathWifi, {kHelloResponse, kAccepted}},
        {"cellular", 0x0400, false, kPathCellular, {kHelloResponse, kAccepted}},
        {"flags 1", 0x0001, false, 0, {kHelloResponse, kRejection}},
        {"flags 0x0300", 0x0300, false, 0, {kHelloResponse, kRejection}},
        {"flags 0x0500", 0x0500, false, 0, {kHelloResponse, kRejection}},
        {"another phone's address, same name", 0x0200, true, 0, {kHelloResponse}},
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
            SSLTransport client(new SockTransport(theirs, false),
                                {phone.certificate.get(), phone.key.get(), desk.certificate.get()},
                                false, true, 4, "phone");
            client.SetCallbacks(&phoneEnd);
            server.Accept(ours);
            client.Start();
            ASSERT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.connected == 1; }));

            const Ipv6Address claimed =
                AddressOf(c.claimTwin ? twin.certificate.get() : phone.certificate.get());
            auto hello = BuildHello(false);
            auto address = BuildAddress(false, claimed, htons(4242), c.flags);
            client.Send(hello.data(), hello.size());
            // The address request in two pieces.
            client.Send(address.data(), 7);
            client.Send(address.data() + 7, address.size() - 7);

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
                client.Send(packet.data(), packet.size());
                EXPECT_TRUE(dataPath.WaitFor(
                    [&] { return dataPath.packets == std::string("\0\1pack", 6); }));
                guard.lock();
            } else {
                EXPECT_TRUE(phoneEnd.WaitFor([&] { return phoneEnd.closed == 1; }));
                EXPECT_EQ(handOvers.Count(), 0u);
            }
            EXPECT_EQ(phoneEnd.Types(), c.answers);
            client.Close();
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

} // namespace

// The transports on real loopback sockets: plain UDP and TCP, and TLS and DTLS over
// them with real handshakes between two of our own ends.
#include "CommonTimer.h"
#include "SSLTransport.h"
#include "SockTransport.h"
#include "TlsTestSupport.h"
#include "WanTransport.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace burrowd;
using namespace burrowd::test;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

using Upper = TransportRecorder;

// The port goes in exactly as given, so it must already be in network byte order, as BoundPort
// returns it. Zero reads the same in either order and asks the kernel for a free port.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = port;
    return address;
}

// Returns the port in network byte order, ready for Loopback; swapping it in one of the two
// functions alone would break both pair builders.
uint16_t BoundPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return address.sin_port;
}

// Two UDP sockets on loopback, each connected to the other.
std::pair<int, int> UdpPair()
{
    int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    // Both binds come before either connect, because the kernel picks the ports at bind and each
    // side needs the other's port to connect to.
    bind(a, reinterpret_cast<sockaddr *>(&any), sizeof any);
    bind(b, reinterpret_cast<sockaddr *>(&any), sizeof any);
    sockaddr_in toB = Loopback(BoundPort(b));
    sockaddr_in toA = Loopback(BoundPort(a));
    // Connecting a UDP socket sends nothing. It fixes the peer, so plain send and recv work
    // without an address and datagrams from other senders are filtered out.
    connect(a, reinterpret_cast<sockaddr *>(&toB), sizeof toB);
    connect(b, reinterpret_cast<sockaddr *>(&toA), sizeof toA);
    return {a, b};
}

// Two ends of a TCP connection on loopback.
std::pair<int, int> TcpPair()
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any);
    listen(listener, 1);
    int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(BoundPort(listener));
    // The kernel completes this connection into the listener's backlog, so one thread can connect
    // first and accept afterwards without blocking itself.
    connect(a, reinterpret_cast<sockaddr *>(&to), sizeof to);
    int b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return {a, b};
}

// Waits up to 30 seconds for one datagram. Failures come back as marker text, so a comparison in
// the test fails with a readable value instead of hanging. An empty datagram gives an empty
// string, and the 4096-byte buffer is larger than the 1600 bytes a transport sends at most, so
// nothing expected is cut short.
std::string ReceiveDatagram(int socket)
{
    pollfd wait{socket, POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1)
        return "(none)";
    char buffer[4096];
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, size_t(n));
}

class TransportTest : public ::testing::Test
{
protected:
    // Runs before every test body, so the queue exists before the first transport is built. A
    // derived fixture that overrides this has to call it.
    void SetUp() override { CommonTimer::CreateQueue(); }
};

// Packets leave by the transport's sender thread, or by the caller's when no thread
// could be started: the same datagrams in the same order either way.
TEST_F(TransportTest, UdpGreetsWithFourZerosAndSendsAtMost1600Bytes)
{
    for (const bool senderThread : {true, false}) {
        SCOPED_TRACE(senderThread ? "sender thread" : "no sender thread");
        auto [ours, theirs] = UdpPair();
        // Declared outside the inner block so that it outlives the transport reporting to it and
        // can still be read after the transport is destroyed.
        Upper upper;
        {
            if (!senderThread)
                SetThreadStartFilter([] { return false; });
            SockTransport transport(ours, true);
            // The filter covers just the constructor; clearing it at once keeps thread starts
            // later in the test unaffected.
            SetThreadStartFilter(nullptr);
            // The greeting arrives before SetCallbacks or Start, so construction alone sends it.
            // It has to be read here, or it would be taken for the first payload below.
            EXPECT_EQ(ReceiveDatagram(theirs), std::string(4, '\0'));
            EXPECT_EQ(transport.Preference(), 1000);
            EXPECT_EQ(transport.Name(), "UDP tunnel");
            transport.SetCallbacks(&upper);
            transport.Start();
            EXPECT_EQ(upper.connected, 1);

            // The refused 1601 bytes must leave no trace: the next datagram the peer reads is the
            // 1600-byte one. Each temporary string lives until its Send call has returned.
            EXPECT_FALSE(transport.Send(
                reinterpret_cast<const uint8_t *>(std::string(1601, 'x').data()), 1601));
            EXPECT_TRUE(transport.Send(
                reinterpret_cast<const uint8_t *>(std::string(1600, 'y').data()), 1600));
            EXPECT_EQ(ReceiveDatagram(theirs), std::string(1600, 'y'));

            // A batch goes out as datagrams, several per system call, in order; a record too
            // long for a datagram is left out and reported, an empty one skipped.
            PacketBatch *batch = AllocPacketBatch(150, 150 * 1700);
            std::vector<std::string> expected;
            for (int i = 0; i < 150; ++i) {
                // Record 7 is one byte too long and record 9 is empty; the others run from 20 to
                // 169 bytes, each a different length, so a lost or swapped datagram shows. Record
                // 27, for example, is 47 times 'b'. That leaves 148 datagrams to expect.
                const uint32_t length = i == 7 ? 1601 : i == 9 ? 0 : 20 + i;
                uint8_t *record = AppendRecord(batch, 12 + length);
                std::memset(RecordTunnelFrame(record), 'a' + i % 26, length);
                if (length && length <= 1600)
                    expected.emplace_back(length, static_cast<char>('a' + i % 26));
            }
            // The result is false although 148 datagrams go out, because one record was too long:
            // false does not mean that nothing was sent.
            EXPECT_FALSE(transport.SendBatch(batch));
            // Freed before the peer has read anything, so SendBatch must be finished with the
            // batch's memory when it returns, even when a sender thread does the sending.
            std::free(batch);
            for (const std::string &datagram : expected)
                ASSERT_EQ(ReceiveDatagram(theirs), datagram);

            send(theirs, "hello", 5, 0);
            EXPECT_TRUE(upper.WaitFor([&] { return upper.data == "hello"; }));

            // A burst arrives whole and in order, a datagram too long for the buffer left out.
            std::string burst = "hello";
            // Each datagram is '#' and seven digits, 8 bytes sent without the terminator. The
            // overlong one goes between #0000049 and #0000050, so the expected text is 5 + 150 * 8
            // = 1205 bytes with no gap there.
            for (int i = 0; i < 150; ++i) {
                if (i == 50)
                    send(theirs, std::string(2001, 'z').data(), 2001, 0);
                char datagram[9];
                std::snprintf(datagram, sizeof datagram, "#%07d", i);
                send(theirs, datagram, 8, 0);
                burst += datagram;
            }
            EXPECT_TRUE(upper.WaitFor([&] { return upper.data == burst; }));

            transport.Close();
            transport.Close();
            EXPECT_TRUE(upper.WaitFor([&] { return upper.closed == 1; }));
        }
        // Checked again after the destructor has run: neither the second Close nor destruction may
        // add another report.
        EXPECT_EQ(upper.closed, 1);
        close(theirs);
    }
}

// Runs of datagrams of one length leave as one message that the kernel cuts up, and
// where it refuses to (a socket without UDP checksums), one by one: either way the
// peer gets exactly the datagrams, in order.
TEST_F(TransportTest, UdpRunsOfOneLengthArriveAsTheirOwnDatagrams)
{
    const struct
    {
        const char *name;
        std::vector<size_t> lengths;
        // The result expected from SendMany: false as soon as a datagram had to be left out, even
        // if the rest were sent.
        bool all;
    } cases[] = {
        {"a run, a shorter last one, a longer run", {1300, 1300, 1300, 1300, 700, 1400, 1400, 1400},
         true},
        {"a shorter one amid a run", {500, 500, 200, 500, 500}, true},
        {"more bytes than one message takes", std::vector<size_t>(60, 1300), true},
        {"more datagrams than one message takes", std::vector<size_t>(70, 100), true},
        {"empty and too long ones left out", {300, 300, 0, 300, 1601, 300, 300}, false},
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "segmentation refused" : "segmentation");
        auto [ours, theirs] = UdpPair();
        if (refused) {
            const int on = 1;
            // Set before the transport is built, and asserted, so that the refused pass cannot
            // quietly repeat the ordinary one.
            ASSERT_EQ(setsockopt(ours, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        {
            // Neither SetCallbacks nor Start is called in this test: sending works from
            // construction on.
            SockTransport transport(ours, true);
            EXPECT_EQ(ReceiveDatagram(theirs), std::string(4, '\0'));
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<std::string> datagrams;
                std::vector<iovec> pieces;
                for (size_t i = 0; i < c.lengths.size(); ++i)
                    datagrams.emplace_back(c.lengths[i], static_cast<char>('a' + i % 26));
                // A separate loop, since growing the vector can move the strings, and a short
                // string keeps its characters inside itself; pointers taken earlier could dangle.
                for (std::string &datagram : datagrams)
                    pieces.push_back({datagram.data(), datagram.size()});
                EXPECT_EQ(transport.SendMany(pieces.data(), pieces.size()), c.all);
                for (const std::string &datagram : datagrams) {
                    if (!datagram.empty() && datagram.size() <= SockTransport::kMaxDatagram) {
                        ASSERT_EQ(ReceiveDatagram(theirs), datagram);
                    }
                }
                // With no datagram left, a non-blocking recv returns -1. A surplus one would give
                // 0 even with no buffer, so this catches extra pieces from a wrong cut.
                EXPECT_EQ(recv(theirs, nullptr, 0, MSG_DONTWAIT), -1);
            }
        }
        close(theirs);
    }
}

TEST_F(TransportTest, TcpClosedFromAnotherThreadReportsOnce)
{
    auto [ours, theirs] = TcpPair();
    Upper upper;
    {
        SockTransport transport(ours, false);
        EXPECT_EQ(transport.Preference(), 100);
        transport.SetCallbacks(&upper);
        transport.Start();
        send(theirs, "stream", 6, 0);
        EXPECT_TRUE(upper.WaitFor([&] { return upper.data == "stream"; }));
        EXPECT_TRUE(transport.Send(reinterpret_cast<const uint8_t *>("back"), 4));
        char buffer[8] = {};
        EXPECT_EQ(recv(theirs, buffer, sizeof buffer, 0), 4);
        // Joined at once, so the transport cannot go away under the closing thread. The report is
        // awaited separately, as it need not have been made by the time Close returns.
        std::thread closer([&] { transport.Close(); });
        closer.join();
        EXPECT_TRUE(upper.WaitFor([&] { return upper.closed == 1; }));
    }
    EXPECT_EQ(upper.closed, 1);
    close(theirs);
}

// tetherkit's WAN entries reach the transport through the context set at Start; with no
// WAN behind the stand-in yet, the test calls those entries itself.
TEST_F(TransportTest, WanDataAfterCloseIsDroppedAndTheCloseReportedOnce)
{
    Upper upper;
    auto *inner = new WanTransport(TkWanHandle(7));
    EXPECT_EQ(inner->Preference(), 8);
    // Hands over a fresh malloc'd buffer and leaves freeing it to OnWanData, for dropped data as
    // well.
    auto deliver = [&](const char *text) {
        const size_t length = std::strlen(text);
        void *buffer = std::malloc(length);
        std::memcpy(buffer, text, length);
        WanTransport::OnWanData(buffer, uint32_t(length), inner);
    };
    inner->SetCallbacks(&upper);
    inner->Start();
    EXPECT_EQ(upper.connected, 1);
    deliver("abc");
    EXPECT_EQ(upper.data, "abc");
    EXPECT_TRUE(inner->Send(reinterpret_cast<const uint8_t *>("x"), 1));

    // The far side closes first. Data after that must be dropped, and the later Close and the
    // delete must not produce a second report.
    WanTransport::OnWanClosed(inner);
    ASSERT_TRUE(upper.WaitFor([&] { return upper.closed == 1; }));
    deliver("late");
    inner->Close();
    // A null context stands for data that arrives with no transport to take it.
    WanTransport::OnWanData(std::malloc(4), 4, nullptr);
    delete inner;
    EXPECT_EQ(upper.data, "abc");
    EXPECT_EQ(upper.closed, 1);
}

class SecureTransportTest : public TransportTest
{
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        desk = MakeEcIdentity("desk");
        phone = MakeEcIdentity("phone");
    }
    // The transports get raw pointers to these certificates and keys, so the identities live in
    // the fixture, which outlasts everything in the test body.
    TestIdentity desk;
    TestIdentity phone;
};

TEST_F(SecureTransportTest, TlsAndDtlsCarryDataAfterAVerifiedHandshake)
{
    for (const bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "DTLS over UDP" : "TLS over TCP");
        auto [a, b] = datagram ? UdpPair() : TcpPair();
        Upper clientUpper;
        Upper serverUpper;
        // How many bytes ahead of the tunnel frame travel with it: 4 over TLS, none over DTLS.
        const size_t header = datagram ? 0 : 4;
        // Each end names the certificate it expects from the other: desk expects phone, phone
        // expects desk. The inner SockTransport is handed over and not deleted here.
        SSLTransport client(new SockTransport(a, datagram),
                            {desk.certificate.get(), desk.key.get(), phone.certificate.get()},
                            datagram, true, header, datagram ? "DTLS Tunnel" : "Control tunnel");
        SSLTransport server(new SockTransport(b, datagram),
                            {phone.certificate.get(), phone.key.get(), desk.certificate.get()},
                            datagram, false, header, "Accepted connection");
        // A secured transport ranks below the plain one it wraps: 500 against 1000 for UDP, 10
        // against 100 for TCP, and 4 against 8 for the WAN.
        EXPECT_EQ(client.Preference(), datagram ? 500 : 10);
        if (datagram) {
            SSLTransport overWan(new WanTransport(TkWanHandle(9)),
                                 {desk.certificate.get(), desk.key.get(), nullptr}, true, true, 0,
                                 "WAN DTLS tunnel");
            EXPECT_EQ(overWan.Preference(), 4);
        }
        client.SetCallbacks(&clientUpper);
        server.SetCallbacks(&serverUpper);
        server.Start();
        client.Start();
        ASSERT_TRUE(clientUpper.WaitFor([&] { return clientUpper.connected == 1; }));
        ASSERT_TRUE(serverUpper.WaitFor([&] { return serverUpper.connected == 1; }));

        X509 *presented = server.PeerCertificate();
        ASSERT_NE(presented, nullptr);
        EXPECT_EQ(X509_cmp(presented, desk.certificate.get()), 0);
        X509_free(presented);

        // A record's tunnel frame, with the header bytes before it on a control connection.
        uint8_t record[4 + 12 + 6] = {};
        // The length counts the 12 bytes and the 6-byte frame, 18, but not the 4 bytes in front.
        // "HDR:" sits at offsets 12 to 15 and the frame at 16 to 21, so TLS delivers 10 bytes from
        // offset 12 and DTLS 6 from offset 16.
        SetRecordLength(record, 12 + 6);
        // The literal is split because a hex escape takes in every hex digit that follows, and
        // "abcd" would be swallowed by it. The length is explicit because the first byte is zero.
        std::memcpy(record + 4 + 12,
                    "\x00\x01"
                    "abcd",
                    6);
        std::memcpy(record + 4 + 8, "HDR:", 4);
        EXPECT_TRUE(client.SendPacket(record));
        const std::string expected =
            std::string(datagram ? "" : "HDR:") + std::string("\0\1abcd", 6);
        EXPECT_TRUE(serverUpper.WaitFor([&] { return serverUpper.data == expected; }));
        // Send passes raw bytes with no header, so the client sees just "pong" in both modes.
        EXPECT_TRUE(server.Send(reinterpret_cast<const uint8_t *>("pong"), 4));
        EXPECT_TRUE(clientUpper.WaitFor([&] { return clientUpper.data == "pong"; }));

        // A batch arrives whole and in order.
        PacketBatch *batch = AllocPacketBatch(100, 100 * 32);
        // The recorder keeps appending, so the expected text starts with what the first packet
        // already delivered.
        std::string batchExpected = expected;
        for (int i = 0; i < 100; ++i) {
            uint8_t *record = AppendRecord(batch, 12 + 8);
            std::memcpy(RecordFrame(record) + 8, "HDR:", 4);
            char frame[9];
            std::snprintf(frame, sizeof frame, "#%07d", i);
            std::memcpy(RecordTunnelFrame(record), frame, 8);
            batchExpected += std::string(datagram ? "" : "HDR:") + frame;
        }
        EXPECT_TRUE(client.SendBatch(batch));
        std::free(batch);
        EXPECT_TRUE(serverUpper.WaitFor([&] { return serverUpper.data == batchExpected; }));

        client.Close();
        EXPECT_TRUE(clientUpper.WaitFor([&] { return clientUpper.closed == 1; }));
        // The server's close is required just over TCP, where the end of the connection reaches
        // it; over UDP a closing datagram may be lost.
        if (!datagram) {
            EXPECT_TRUE(serverUpper.WaitFor([&] { return serverUpper.closed == 1; }));
        }
    }
}

TEST_F(SecureTransportTest, AnUnknownPeerCertificateClosesBothSidesWithoutConnecting)
{
    // Atomic because the observer may run on a thread other than the one reading the count.
    std::atomic<int> serverFailures{0};
    SSLTransport::SetHandshakeFailureObserver([&](GenericTransport *, bool client) {
        if (!client)
            ++serverFailures;
    });
    // Carries the same name as the expected client but is a separate identity, so a check by name
    // alone would wrongly let it in.
    TestIdentity stranger = MakeEcIdentity("desk");
    auto [a, b] = TcpPair();
    Upper clientUpper;
    Upper serverUpper;
    {
        // The client expects the right server certificate, so the server is the only side with a
        // reason to refuse.
        SSLTransport client(
            new SockTransport(a, false),
            {stranger.certificate.get(), stranger.key.get(), phone.certificate.get()}, false, true,
            4, "Control tunnel");
        SSLTransport server(new SockTransport(b, false),
                            {phone.certificate.get(), phone.key.get(), desk.certificate.get()},
                            false, false, 4, "Accepted connection");
        client.SetCallbacks(&clientUpper);
        server.SetCallbacks(&serverUpper);
        server.Start();
        client.Start();
        EXPECT_TRUE(clientUpper.WaitFor([&] { return clientUpper.closed == 1; }));
        EXPECT_TRUE(serverUpper.WaitFor([&] { return serverUpper.closed == 1; }));
    }
    EXPECT_EQ(clientUpper.connected + serverUpper.connected, 0);
    EXPECT_EQ(serverFailures.load(), 1);
    // The observer is shared by all SSLTransports and captures a local by reference, so it must be
    // removed before this function returns.
    SSLTransport::SetHandshakeFailureObserver(nullptr);
}

} // namespace

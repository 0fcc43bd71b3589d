// The (D)TLS connection: two connections wired to each other through their callbacks
// (real handshakes, real ciphertext), and a plain OpenSSL client that would rather
// speak a newer protocol.
#include "CommonTimer.h"
#include "SSLConn.h"
#include "TlsTestSupport.h"
#include "TrustedCertificates.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace burrowd;
using namespace burrowd::test;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// One end: its connection, what it received, and where its ciphertext goes.
struct End
{
    SSLConn conn;
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    int ends = 0;
    // Bytes OnReceive accepts per delivery; the default exceeds any piece these tests send, so
    // everything is taken until a test lowers it under lock.
    int takeAtMost = 1 << 30;
    int deliveries = 0;
    End *peer = nullptr;
    int dropDatagrams = 0; // the next this many pieces of ciphertext are lost
    // Atomic because OnSend raises it under g_wiring while a test's condition reads it under lock,
    // two different mutexes.
    std::atomic<int> sentPieces{0};

    // The return value tells the connection how many bytes were taken. With takeAtMost 4 and
    // "abcdefgh" offered, four are stored and 4 is returned, so "efgh" stays with the connection
    // for a later delivery.
    static int OnReceive(SSLConn *, const uint8_t *data, int length, void *user)
    {
        auto *self = static_cast<End *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (!data) {
            ++self->ends;
        } else {
            ++self->deliveries;
            length = std::min(length, self->takeAtMost);
            self->received.append(reinterpret_cast<const char *>(data), length);
        }
        self->changed.notify_all();
        return length;
    }

    static int OnSend(SSLConn *, const uint8_t *data, int length, void *user);

    // The condition runs with lock held, so it reads received and ends directly and must not take
    // lock itself. False means it still did not hold at the deadline.
    template <typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, predicate);
    }
};

// OnSend holds it while pushing into the peer, so once Unwire has returned no delivery into the
// other end is in progress.
std::mutex g_wiring; // guards every End::peer

// Hands ciphertext straight to the peer's PushReceived on the sending thread, with g_wiring held
// throughout. The mutex is not recursive, so this depends on PushReceived not calling OnSend on
// the same thread.
int End::OnSend(SSLConn *, const uint8_t *data, int length, void *user)
{
    auto *self = static_cast<End *>(user);
    std::lock_guard<std::mutex> guard(g_wiring);
    ++self->sentPieces;
    {
        // Taking lock after the count has gone up closes the gap in which a waiter has checked
        // sentPieces but is not asleep yet and would miss the wake-up. The order is g_wiring, then
        // lock; taking them the other way round could deadlock.
        std::lock_guard<std::mutex> notify(self->lock);
        self->changed.notify_all();
    }
    // A dropped piece is reported as sent in full, so the sender learns of the loss only by
    // getting no answer.
    if (self->dropDatagrams > 0) {
        --self->dropDatagrams;
        return length;
    }
    // Without a peer the ciphertext vanishes but still counts as sent, which gives a test a peer
    // that does not answer.
    if (self->peer)
        self->peer->conn.PushReceived(data, static_cast<size_t>(length));
    return length;
}

class SSLConnTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CommonTimer::CreateQueue();
        phone = MakeEcIdentity("phone");
        desk = MakeEcIdentity("desk");
    }

    // client trusts trustedByClient, the server trusts the client's certificate.
    void Prepare(End &end, TestIdentity &own, X509 *trusted)
    {
        // The callbacks get this End's address, so it must stay in place while the connection
        // lives. All of this is set before Init, which checks the key against the certificate.
        end.conn.SetCallbacks(End::OnReceive, End::OnSend, &end);
        end.conn.SetOwnCertificate(own.certificate.get());
        end.conn.SetPrivateKey(own.key.get());
        end.conn.SetTrustedPeerCertificate(trusted);
    }

    void Wire(End &a, End &b)
    {
        std::lock_guard<std::mutex> guard(g_wiring);
        a.peer = &b;
        b.peer = &a;
    }
    // Must run before the two Ends leave scope: they are destroyed one after the other, and the
    // later one could otherwise push into a connection already gone.
    void Unwire(End &a, End &b)
    {
        std::lock_guard<std::mutex> guard(g_wiring);
        a.peer = nullptr;
        b.peer = nullptr;
    }

    // Both handshakes, each waited for on a thread of its own as the transports do.
    static void HandshakeBoth(End &client, End &server, bool &clientUp, bool &serverUp)
    {
        std::thread serverSide([&] { serverUp = server.conn.Handshake(); });
        clientUp = client.conn.Handshake();
        // The join makes serverUp final before the caller reads it and keeps the thread from
        // outliving the references it captured.
        serverSide.join();
    }

    struct Outcome
    {
        bool clientUp = false;
        bool serverUp = false;
    };
    // The desk as client, the phone as server; each trusts the certificate given.
    Outcome Connect(End &client, End &server, bool datagram, X509 *clientTrusts, X509 *serverTrusts)
    {
        Prepare(client, desk, clientTrusts);
        Prepare(server, phone, serverTrusts);
        Outcome outcome;
        if (!client.conn.Init(true, datagram) || !server.conn.Init(false, datagram)) {
            ADD_FAILURE() << "Init failed";
            return outcome;
        }
        Wire(client, server);
        HandshakeBoth(client, server, outcome.clientUp, outcome.serverUp);
        return outcome;
    }

    TestIdentity phone;
    TestIdentity desk;
};

TEST_F(SSLConnTest, HandshakeThenPlaintextBothWaysOverTlsAndDtls)
{
    for (const bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "DTLS" : "TLS");
        End client;
        End server;
        EXPECT_EQ(client.conn.VerifyPeer(), SSLConn::kNoPeerCertificate);

        // Queued before the handshake: sent after it, in order.
        const std::string first = "first message";
        const std::string second = "second";
        client.conn.SendPlain(reinterpret_cast<const uint8_t *>(first.data()), first.size());
        client.conn.SendPlain(reinterpret_cast<const uint8_t *>(second.data()), second.size());

        const Outcome up =
            Connect(client, server, datagram, phone.certificate.get(), desk.certificate.get());
        ASSERT_TRUE(up.clientUp);
        ASSERT_TRUE(up.serverUp);
        EXPECT_EQ(client.conn.VerifyPeer(), SSLConn::kPeerVerified);
        EXPECT_EQ(server.conn.VerifyPeer(), SSLConn::kPeerVerified);

        X509 *presented = nullptr;
        server.conn.GetPeerCertificates(&presented);
        ASSERT_NE(presented, nullptr);
        EXPECT_EQ(X509_cmp(presented, desk.certificate.get()), 0);
        X509_free(presented);

        EXPECT_TRUE(server.WaitFor([&] { return server.received == first + second; }));
        const std::string answer(3000, 'a');
        server.conn.SendPlain(reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
        EXPECT_TRUE(client.WaitFor([&] { return client.received == answer; }));

        // Groups of pieces queued at once, between single sends, arrive in order; the
        // pieces shrink, so a reused buffer showing older bytes would be seen.
        std::string sent;
        for (int round = 0; round < 20; ++round) {
            std::vector<std::string> texts;
            // Lengths run from 1000 down to 127 in round 0 and from 981 down to 108 in round 19,
            // so none is empty; neighbouring pieces differ in their letter, so a swap would show.
            for (int i = 0; i < 10; ++i)
                texts.emplace_back(1000 - 97 * i - round,
                                   static_cast<char>('a' + (round + i) % 26));
            // Pieces only point into texts, so texts is filled completely first and must not
            // change until the call returns.
            std::vector<SSLConn::Piece> pieces;
            for (const std::string &text : texts) {
                pieces.push_back({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
                sent += text;
            }
            ASSERT_TRUE(client.conn.SendPlainMany(pieces.data(), pieces.size()));
            const std::string single = "#" + std::to_string(round);
            client.conn.SendPlain(reinterpret_cast<const uint8_t *>(single.data()), single.size());
            sent += single;
        }
        EXPECT_TRUE(server.WaitFor([&] { return server.received == first + second + sent; }));

        // Closing ends the stream once, on this side.
        client.conn.Close();
        EXPECT_TRUE(client.WaitFor([&] { return client.ends == 1; }));
        Unwire(client, server);
    }
}

TEST_F(SSLConnTest, UntrustedOrMissingCertificatesFailBothSides)
{
    // Same name, different key: a check that went by the name alone would accept the server here.
    TestIdentity stranger = MakeEcIdentity("phone");
    struct Case
    {
        const char *name;
        bool datagram;
    } cases[] = {{"TLS, client trusts another certificate", false},
                 {"DTLS, client trusts another certificate", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        End client;
        End server;
        // The client trusts a certificate of the same name and another key.
        const Outcome up =
            Connect(client, server, c.datagram, stranger.certificate.get(), desk.certificate.get());
        EXPECT_FALSE(up.clientUp);
        // The server trusts the desk and would accept it; it fails because the client gives up the
        // handshake.
        EXPECT_FALSE(up.serverUp);
        EXPECT_TRUE(client.WaitFor([&] { return client.ends == 1; }));
        EXPECT_TRUE(server.WaitFor([&] { return server.ends == 1; }));
        Unwire(client, server);
    }
}

TEST_F(SSLConnTest, WithoutOnePeerEveryTrustedCertificateVerifies)
{
    // The server is given no single certificate to trust (nullptr), so it has to find the desk in
    // this shared list, which is filled before the handshake.
    AddTrustedCertificate(desk.certificate.get());
    End client;
    End server;
    const Outcome up = Connect(client, server, false, phone.certificate.get(), nullptr);
    // EXPECT rather than ASSERT, so that a failure still reaches the removal below and later tests
    // do not inherit the trusted desk.
    EXPECT_TRUE(up.clientUp);
    EXPECT_TRUE(up.serverUp);
    Unwire(client, server);
    RemoveTrustedCertificate(CertificateDigestOf(desk.certificate.get()));
}

TEST_F(SSLConnTest, KeyOfAnotherCertificateFailsInit)
{
    End end;
    end.conn.SetOwnCertificate(desk.certificate.get());
    end.conn.SetPrivateKey(phone.key.get());
    EXPECT_FALSE(end.conn.Init(true, false));
}

TEST_F(SSLConnTest, PlaintextPartlyTakenComesAgainWithTheNext)
{
    End client;
    End server;
    const Outcome up =
        Connect(client, server, false, phone.certificate.get(), desk.certificate.get());
    ASSERT_TRUE(up.clientUp && up.serverUp);
    {
        std::lock_guard<std::mutex> guard(server.lock);
        server.takeAtMost = 4;
    }
    client.conn.SendPlain(reinterpret_cast<const uint8_t *>("abcdefgh"), 8);
    ASSERT_TRUE(server.WaitFor([&] { return server.received == "abcd"; }));
    {
        std::lock_guard<std::mutex> guard(server.lock);
        server.takeAtMost = 1 << 30;
    }
    // The limit is lifted before this send: the new data brings the four bytes left over, "efgh",
    // ahead of "ij", giving "abcdefghij".
    client.conn.SendPlain(reinterpret_cast<const uint8_t *>("ij"), 2);
    EXPECT_TRUE(server.WaitFor([&] { return server.received == "abcdefghij"; }));
    Unwire(client, server);
}

TEST_F(SSLConnTest, DtlsSurvivesALostFirstFlight)
{
    End client;
    End server;
    client.dropDatagrams = 1; // the ClientHello
    const Outcome up =
        Connect(client, server, true, phone.certificate.get(), desk.certificate.get());
    // OnSend swallowed that piece, so the handshake can only succeed because the client sends it
    // again unasked.
    EXPECT_TRUE(up.clientUp);
    EXPECT_TRUE(up.serverUp);
    // Unwires by hand, since Unwire would lock g_wiring a second time. Declared last, the guard is
    // released before the two Ends are destroyed.
    std::lock_guard<std::mutex> guard(g_wiring);
    EXPECT_EQ(client.dropDatagrams, 0);
    client.peer = nullptr;
    server.peer = nullptr;
}

TEST_F(SSLConnTest, HandshakeOfAStoppedOrDestroyedConnectionReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    {
        End end;
        Prepare(end, desk, phone.certificate.get());
        ASSERT_TRUE(end.conn.Init(true, false));
        end.conn.Close();
        ASSERT_TRUE(end.WaitFor([&] { return end.ends == 1; }));
        EXPECT_FALSE(end.conn.Handshake());
    }
    {
        // The peer never answers; the connection goes while a thread waits.
        auto end = std::make_unique<End>();
        Prepare(*end, desk, phone.certificate.get());
        ASSERT_TRUE(end->conn.Init(true, false));
        // Starts true so that the check below proves Handshake returned false and not merely that
        // nothing was written.
        bool result = true;
        std::thread waiter([&] { result = end->conn.Handshake(); });
        ASSERT_TRUE(end->WaitFor([&] { return end->sentPieces > 0; }));
        end.reset();
        waiter.join();
        EXPECT_FALSE(result);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A client that would take TLS 1.3 gets TLS 1.2 with an ECDHE-ECDSA suite.
TEST_F(SSLConnTest, ServerPinsTls12)
{
    End server;
    std::mutex bytesLock;
    std::string fromServer;
    struct Sink
    {
        std::mutex *lock;
        std::string *bytes;
    } sink{&bytesLock, &fromServer};
    server.conn.SetCallbacks(
        End::OnReceive,
        [](SSLConn *, const uint8_t *data, int length, void *user) {
            auto *s = static_cast<Sink *>(user);
            std::lock_guard<std::mutex> guard(*s->lock);
            s->bytes->append(reinterpret_cast<const char *>(data), length);
            return length;
        },
        &sink);
    server.conn.SetOwnCertificate(phone.certificate.get());
    server.conn.SetPrivateKey(phone.key.get());
    server.conn.SetTrustedPeerCertificate(desk.certificate.get());
    ASSERT_TRUE(server.conn.Init(false, false));
    bool serverUp = false;
    std::thread serverSide([&] { serverUp = server.conn.Handshake(); });

    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL *raw = SSL_new(context);
    // The server accepts only the desk's certificate, so the raw client has to present it with the
    // matching key.
    SSL_use_certificate(raw, desk.certificate.get());
    SSL_use_PrivateKey(raw, desk.key.get());
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    // SSL takes over both memory BIOs here and SSL_free releases them, so neither is freed
    // separately.
    SSL_set_bio(raw, in, out);
    SSL_set_connect_state(raw);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int step;
    // Each turn runs the handshake as far as it gets, then carries the client's output to the
    // server and the server's bytes back. Nothing moves by itself, as both BIOs are plain memory.
    while ((step = SSL_do_handshake(raw)) != 1 && std::chrono::steady_clock::now() < deadline) {
        // Running out of input is the normal pause of a handshake; any other result is final.
        if (SSL_get_error(raw, step) != SSL_ERROR_WANT_READ) {
            ERR_print_errors_fp(stderr);
            break;
        }
        char buffer[16384];
        int n;
        while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
            server.conn.PushReceived(reinterpret_cast<uint8_t *>(buffer), size_t(n));
        std::string bytes;
        {
            std::lock_guard<std::mutex> guard(bytesLock);
            bytes.swap(fromServer);
        }
        if (!bytes.empty())
            BIO_write(in, bytes.data(), int(bytes.size()));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The client's last flight.
    char buffer[16384];
    // The loop ends as soon as the handshake succeeds, without carrying over what that last call
    // wrote. It goes out here, before the join, since the server may still be waiting for it.
    int n;
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
        server.conn.PushReceived(reinterpret_cast<uint8_t *>(buffer), size_t(n));
    serverSide.join();
    EXPECT_TRUE(serverUp);
    EXPECT_EQ(SSL_version(raw), TLS1_2_VERSION);
    EXPECT_STREQ(SSL_get_cipher_name(raw), "ECDHE-ECDSA-AES256-GCM-SHA384");
    SSL_free(raw);
    SSL_CTX_free(context);
}

} // namespace

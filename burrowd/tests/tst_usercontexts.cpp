// Per-user contexts on real loopback connections and real uid switches (the test runs
// as root; without root the cases needing another uid are skipped), and the per-user
// trust in peer certificates with the process-wide certificate table.

#include "TlsTestSupport.h"
#include "TrustedCertificates.h"
#include "UserContexts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

// The tag check further down looks for the account name nobody, so the machine's user database has
// to give uid 65534 that name.
constexpr uid_t kOtherUid = 65534;

// A listener on [::1] or 127.0.0.1 with a port picked by the kernel.
struct Listener
{
    int fd = -1;
    // Large enough for either family. Once the constructor is done it holds the real port, which
    // is the address Connect dials.
    sockaddr_storage address{};
    socklen_t length = 0;

    explicit Listener(int family)
    {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        } else {
            auto &in = reinterpret_cast<sockaddr_in &>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        }
        // The port field is still zero from the value initialisation, and binding to port zero
        // makes the kernel choose a free one.
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), length));
        // The backlog lets a connect finish before anyone accepts, so one thread can call Connect
        // and then Accept without blocking itself.
        EXPECT_EQ(0, listen(fd, 8));
        // Has to follow bind: it overwrites the zero port with the one the kernel chose.
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length));
    }
    ~Listener() { close(fd); }

    int Connect() const
    {
        const int client = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, connect(client, reinterpret_cast<const sockaddr *>(&address), length));
        return client;
    }
    // Blocks until a connection is queued and doesn't say whose it is. Tests that must tell
    // clients apart therefore accept one before they start the next.
    int Accept() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A child process that connects as the given uid and holds the connection until its
// pipe closes.
struct ForeignClient
{
    pid_t pid = -1;
    int release = -1;

    // The pipe carries no data. The child blocks reading it, and the parent's closing of the write
    // end is the signal to finish.
    ForeignClient(const Listener &listener, uid_t uid)
    {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        pid = fork();
        if (pid == 0) {
            // The child got its own copy of the write end from fork. If it kept that copy, its
            // read would never see end of file and the destructor would wait forever.
            close(fds[1]);
            // Must come before Connect, because a socket belongs to the uid that its process has
            // when it creates it. Setting the real, effective and saved ids leaves no way back to
            // root.
            if (setresuid(uid, uid, uid) != 0)
                _exit(2);
            const int client = listener.Connect();
            char byte;
            (void)!read(fds[0], &byte, 1);
            close(client);
            // Skips the exit handlers and static destructors copied from the parent, so the child
            // doesn't run the test program's cleanup a second time.
            _exit(0);
        }
        close(fds[0]);
        release = fds[1];
    }
    // Closing comes before waiting, or the child would never end. With two clients in one scope,
    // the later child also inherited the write end of the earlier pipe; it is destroyed and reaped
    // first, so the earlier child still sees its end of file.
    ~ForeignClient()
    {
        close(release);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// Reads both ends of a connected IPv6 socket. The ports stay in network byte order, ready for
// TcpConnectionOwner or for copying into a packet. Returns false when either name can't be read,
// for instance because the socket has no peer.
bool Ends(int socket, Ipv6Address &local, uint16_t &localPort, Ipv6Address &remote,
          uint16_t &remotePort)
{
    sockaddr_in6 ours{};
    sockaddr_in6 theirs{};
    socklen_t length = sizeof ours;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&ours), &length) != 0)
        return false;
    length = sizeof theirs;
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&theirs), &length) != 0)
        return false;
    std::memcpy(local.data(), &ours.sin6_addr, 16);
    std::memcpy(remote.data(), &theirs.sin6_addr, 16);
    localPort = ours.sin6_port;
    remotePort = theirs.sin6_port;
    return true;
}

// Hooks that count tetherkit's contexts by the calling thread's effective uid and record
// what the contexts tell the multiplexer.
struct FakeTetherkit
{
    std::mutex lock;
    std::map<uid_t, int> initialized; // euid seen -> calls
    std::map<TkCertificate, std::vector<uint8_t>> certificates;
    std::vector<CertificateDigest> refreshed;
    std::vector<const TrustEntry *> untrusted;
    // Runs before the lock is taken, so it may block on another thread without holding up the
    // other hooks.
    std::function<void()> duringInitialize;

    UserContextHooks Hooks()
    {
        UserContextHooks hooks;
        hooks.initializeUserContext = [this]() -> TkUserContext {
            // Linux keeps credentials for each thread, and the system call asks the kernel for
            // those of the calling one. The key in the map is thus the uid in force at the moment
            // of the call.
            const auto euid = static_cast<uid_t>(syscall(SYS_geteuid));
            if (duringInitialize)
                duringInitialize();
            std::lock_guard<std::mutex> guard(lock);
            ++initialized[euid];
            // Makes the handle predictable and distinct for each uid: root gets 0x1000 and uid
            // 65534 gets 0x10FFE. It is nonzero even for root, so it can't be mistaken for the 0
            // that UserOfPacket gives when there is no user.
            return 0x1000 + euid;
        };
        hooks.certificateData = [this](TkCertificate handle) {
            std::lock_guard<std::mutex> guard(lock);
            // An unknown handle yields empty bytes and leaves an empty entry in the map.
            return certificates[handle];
        };
        hooks.refreshPeers = [this](const CertificateDigest &digest) {
            std::lock_guard<std::mutex> guard(lock);
            refreshed.push_back(digest);
        };
        hooks.untrustEntry = [this](const TrustEntry *entry) {
            std::lock_guard<std::mutex> guard(lock);
            untrusted.push_back(entry);
        };
        // Runs posted work at once on the calling thread, so the tests can check its effects as
        // soon as the call returns.
        hooks.post = [](std::function<void()> work) { work(); };
        return hooks;
    }

    TkCertificate Add(X509 *certificate, CertificateDigest &digest)
    {
        uint8_t *der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, which is why it is
        // released with OPENSSL_free after the copy.
        const int length = i2d_X509(certificate, &der);
        std::lock_guard<std::mutex> guard(lock);
        // Handles start at 1, so the first certificate gets 1 and the second 2, and the fixture's
        // initial 0 is no certificate's handle.
        const auto handle = static_cast<TkCertificate>(certificates.size() + 1);
        certificates[handle].assign(der, der + length);
        OPENSSL_free(der);
        digest = CertificateDigestOf(certificate);
        return handle;
    }
};

bool IsRoot()
{
    return geteuid() == 0;
}

} // namespace

TEST(UserContexts, ConnectionOwnerIsTheUidOfThatExactConnection)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a second uid";
    Listener listener(AF_INET6);
    ForeignClient foreign(listener, kOtherUid);
    // Accepted before the own client connects, so this socket is certainly the foreign one.
    const int foreignServer = listener.Accept();
    const int ownClient = listener.Connect();
    const int ownServer = listener.Accept();

    // Asked from the server's side, the row sought is the client's own socket.
    for (const auto &[server, expected] :
         std::vector<std::pair<int, uid_t>>{{foreignServer, kOtherUid}, {ownServer, geteuid()}}) {
        Ipv6Address local{}, remote{};
        uint16_t localPort = 0, remotePort = 0;
        ASSERT_TRUE(Ends(server, local, localPort, remote, remotePort));
        // Neither of the expected uids, so a call that succeeds without filling in the result
        // fails the comparison.
        uid_t uid = 12345;
        int error = 0;
        // The ends are swapped on purpose: the server's remote end is the client's local end, and
        // the client's socket is the one whose owner is wanted.
        ASSERT_TRUE(TcpConnectionOwner(remote, remotePort, local, localPort, uid, error)) << error;
        EXPECT_EQ(expected, uid);
    }

    // No such connection.
    Ipv6Address loopback{};
    loopback[15] = 1;
    uid_t uid = 0;
    int error = 0;
    // Absence is told apart from other failures by ENOENT. The address is ::1, with ports 1 and 2
    // given in network byte order like those from Ends.
    EXPECT_FALSE(TcpConnectionOwner(loopback, htons(1), loopback, htons(2), uid, error));
    EXPECT_EQ(ENOENT, error);
    close(foreignServer);
    close(ownServer);
    close(ownClient);
}

TEST(UserContexts, ClientsOfOneUserShareOneContextMadeUnderTheirUidOnThisThreadOnly)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a second uid";
    FakeTetherkit tetherkit;
    // Another thread's effective uid, read while tetherkit is asked: it stays root.
    std::promise<void> ask;
    std::promise<uid_t> seen;
    std::future<uid_t> seenFuture = seen.get_future();
    uid_t otherThreadUid = 12345;
    // Waits until the hook asks, then reports its own effective uid. A uid switch that applied to
    // the whole process would show up here as 65534 instead of 0.
    std::thread observer([&] {
        ask.get_future().wait();
        seen.set_value(static_cast<uid_t>(syscall(SYS_geteuid)));
    });
    // The flag limits the exchange to the first call, since setting a promise twice throws. A
    // second context would then be reported by the count below and not by an exception.
    tetherkit.duringInitialize = [&, called = false]() mutable {
        if (called)
            return;
        called = true;
        ask.set_value();
        // Blocks inside the hook until the observer has answered, so its reading falls within the
        // time this thread runs under the other uid.
        otherThreadUid = seenFuture.get();
    };
    UserContexts contexts(tetherkit.Hooks());

    Listener listener(AF_INET6);
    ForeignClient first(listener, kOtherUid);
    const int firstServer = listener.Accept();
    ForeignClient second(listener, kOtherUid);
    const int secondServer = listener.Accept();

    contexts.AttachSocket(firstServer);
    contexts.AttachSocket(secondServer);
    UserContext *user = contexts.FindBySocket(firstServer);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(user, contexts.FindBySocket(secondServer));
    EXPECT_EQ(0x1000u + kOtherUid, user->Handle());
    observer.join();
    EXPECT_EQ(0u, otherThreadUid);
    // Two sockets of one uid lead to a single call, and its key shows that it ran as that uid and
    // not as root.
    EXPECT_EQ((std::map<uid_t, int>{{kOtherUid, 1}}), tetherkit.initialized);
    // The switch has to be undone on this thread too, or the rest of the process's work here would
    // run as nobody.
    EXPECT_EQ(0u, static_cast<uid_t>(syscall(SYS_geteuid)));
    EXPECT_NE(std::string::npos, user->Tag().find(" user nobody")) << user->Tag();

    // Detaching one socket must leave the context in place, as the second connection still uses
    // it.
    contexts.DetachSocket(firstServer);
    EXPECT_EQ(nullptr, contexts.FindBySocket(firstServer));
    EXPECT_EQ(user, contexts.FindBySocket(secondServer));
    close(firstServer);
    close(secondServer);
}

TEST(UserContexts, OnlyIpv6TcpConnectionsHaveUsers)
{
    FakeTetherkit tetherkit;
    UserContexts contexts(tetherkit.Hooks());
    Listener v4(AF_INET);
    const int client = v4.Connect();
    const int server = v4.Accept();
    contexts.AttachSocket(server);
    EXPECT_EQ(nullptr, contexts.FindBySocket(server));

    // A TCP packet is looked up by its addresses and ports; UDP, short or non-IPv6
    // packets have no user.
    Listener v6(AF_INET6);
    const int client6 = v6.Connect();
    const int server6 = v6.Accept();
    Ipv6Address local{}, remote{};
    uint16_t localPort = 0, remotePort = 0;
    ASSERT_TRUE(Ends(client6, local, localPort, remote, remotePort));
    // A 40-byte IPv6 header and 20 bytes for TCP. The high half of the first byte is version 6,
    // and byte 6 is the next header, where 6 means TCP.
    uint8_t packet[60] = {0x60};
    packet[6] = 6;
    // Source address at 8, destination at 24, then the two ports at 40 and 42. The client's end is
    // the source, so the packet looks like one this process sent.
    std::memcpy(packet + 8, local.data(), 16);
    std::memcpy(packet + 24, remote.data(), 16);
    std::memcpy(packet + 40, &localPort, 2);
    std::memcpy(packet + 42, &remotePort, 2);
    EXPECT_EQ(0x1000u + geteuid(), contexts.UserOfPacket(packet, sizeof packet, 40));
    // 42 bytes end just after the source port, so the destination port is cut off and the
    // connection can't be identified.
    EXPECT_EQ(0u, contexts.UserOfPacket(packet, 42, 40));
    uint8_t udp[60];
    std::memcpy(udp, packet, sizeof udp);
    udp[6] = 17;
    EXPECT_EQ(0u, contexts.UserOfPacket(udp, sizeof udp, 40));
    uint8_t v4packet[60];
    std::memcpy(v4packet, packet, sizeof v4packet);
    // Only the version changes, to 4; the rest would still match the open connection.
    v4packet[0] = 0x45;
    EXPECT_EQ(0u, contexts.UserOfPacket(v4packet, sizeof v4packet, 40));
    for (int fd : {client, server, client6, server6})
        close(fd);
}

class UserTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        phone = MakeEcIdentity("phone-one");
        twin = MakeEcIdentity("phone-two");
        phoneHandle = tetherkit.Add(phone.certificate.get(), phoneDigest);
        twinHandle = tetherkit.Add(twin.certificate.get(), twinDigest);
        const uint8_t chosen[5] = {1, 2, 3, 4, 5};
        // Both addresses come from the same five bytes, so only the digests make them differ.
        phoneAddress = DeriveTunnelAddress(chosen, phoneDigest);
        twinAddress = DeriveTunnelAddress(chosen, twinDigest);
    }

    // The lookup hands over a reference that is released here; X509_free accepts null, so the
    // not-found case needs no branch.
    bool Stored(const char *name)
    {
        X509 *found = FindTrustedCertificateByName(name);
        X509_free(found);
        return found != nullptr;
    }

    // Bob has the lower handle although Alice trusts first in the tests, so answering by lowest
    // handle and answering by first come give different results.
    static constexpr TkUserContext kAlice = 0x20;
    static constexpr TkUserContext kBob = 0x10;
    FakeTetherkit tetherkit;
    // Declared after the fake because the hooks point into it: members are destroyed in reverse
    // order, so the contexts go first.
    std::unique_ptr<UserContexts> contexts{new UserContexts(tetherkit.Hooks())};
    TestIdentity phone, twin;
    TkCertificate phoneHandle = 0, twinHandle = 0;
    CertificateDigest phoneDigest{}, twinDigest{};
    Ipv6Address phoneAddress{}, twinAddress{};
};

TEST_F(UserTrust, PeersAreFoundByTheUsersWhoTrustThem)
{
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kAlice);
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kBob);
    contexts->TrustPeerCertificate(twinHandle, twinDigest.data(), kAlice);

    const TrustEntry *alice = contexts->FindUserTrust(kAlice, phoneAddress);
    ASSERT_NE(nullptr, alice);
    EXPECT_EQ(phoneDigest, alice->digest);
    EXPECT_EQ(phoneHandle, alice->certificate);
    EXPECT_EQ(nullptr, contexts->FindUserTrust(kBob, twinAddress));
    EXPECT_EQ(nullptr, contexts->FindUserTrust(0x99, phoneAddress));
    // Over every user the lowest handle answers first.
    EXPECT_EQ(contexts->FindUserTrust(kBob, phoneAddress),
              contexts->FindTrustForPeer(phoneAddress));
    EXPECT_NE(alice, contexts->FindTrustForPeer(phoneAddress));
    EXPECT_TRUE(Stored("phone-one"));
    EXPECT_TRUE(Stored("phone-two"));
    // One refresh for each call, even when the certificate was already trusted by another user.
    EXPECT_EQ(3u, tetherkit.refreshed.size());
    X509_STORE *store = X509_STORE_new();
    // Three trusts but two certificates: the phone's is held once for both users. The table
    // belongs to the process, so the count also requires that nothing is left from other tests.
    EXPECT_EQ(2, AddTrustedCertificatesToStore(store));
    X509_STORE_free(store);
}

TEST_F(UserTrust, UntrustKeepsTheCertificateWhileAnotherUserHoldsIt)
{
    // Trusted twice by one user, untrusted once: no entry is left.
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kAlice);
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kAlice);
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kBob);
    const TrustEntry *aliceEntry = contexts->FindUserTrust(kAlice, phoneAddress);

    contexts->UntrustPeerCertificate(phoneDigest.data(), kAlice);
    EXPECT_EQ(nullptr, contexts->FindUserTrust(kAlice, phoneAddress));
    // Trusting twice made two entries, and one untrust call reports both, the one found first
    // leading.
    ASSERT_EQ(2u, tetherkit.untrusted.size());
    EXPECT_EQ(aliceEntry, tetherkit.untrusted[0]);
    EXPECT_EQ(phoneDigest, tetherkit.untrusted[0]->digest); // still readable
    EXPECT_TRUE(Stored("phone-one"));
    EXPECT_NE(nullptr, contexts->FindTrustForPeer(phoneAddress));

    // A handle without a context removes nothing, and the other user keeps the store.
    contexts->UntrustPeerCertificate(phoneDigest.data(), 0x99);
    EXPECT_TRUE(Stored("phone-one"));
    EXPECT_NE(nullptr, contexts->FindUserTrust(kBob, phoneAddress));

    contexts->UntrustPeerCertificate(phoneDigest.data(), kBob);
    EXPECT_FALSE(Stored("phone-one"));
    EXPECT_FALSE(contexts->KeepsCertificate(phoneDigest));
    EXPECT_EQ(nullptr, contexts->FindTrustForPeer(phoneAddress));
    // Alice's two and Bob's one; the call with the unknown handle added none.
    EXPECT_EQ(3u, tetherkit.untrusted.size());
}

TEST_F(UserTrust, CertificateBytesThatDoNotMatchKeepTheEntryButStoreNothing)
{
    const std::vector<uint8_t> good = tetherkit.certificates[phoneHandle];
    // Four bytes can't hold a certificate, so this covers data that doesn't parse. The mismatch
    // below covers data that parses but belongs to another digest.
    tetherkit.certificates[phoneHandle] = {0x30, 0x03, 0x01, 0x02};
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kAlice);
    // The twin's bytes under the phone's digest.
    contexts->TrustPeerCertificate(twinHandle, phoneDigest.data(), kBob);
    // Neither name may appear: the twin's certificate is valid in itself, but storing it would
    // give trust to a certificate nobody named by digest.
    EXPECT_FALSE(Stored("phone-one"));
    EXPECT_FALSE(Stored("phone-two"));
    EXPECT_NE(nullptr, contexts->FindUserTrust(kAlice, phoneAddress));
    EXPECT_NE(nullptr, contexts->FindUserTrust(kBob, phoneAddress));
    // Good bytes given later are stored.
    tetherkit.certificates[phoneHandle] = good;
    contexts->TrustPeerCertificate(phoneHandle, phoneDigest.data(), kAlice);
    EXPECT_TRUE(Stored("phone-one"));
}

// The tunnel manager inside tetherkit, in the test host: what it tells, the
// certificates it makes, the trust it writes for each user, the ready notice,
// and connections that break the protocol.

#include "base/Wait.h"
#include "tunnelmgr/certificates.h"
#include "tunnelmgr/channel.h"
#include "tunnelmgr/socket.h"
#include "tunnelmgr/test_host_process.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/syscall.h>
#include <sys/un.h>

using namespace tunnelmgr;

namespace {

// Written in the form inet_ntop gives, since the test compares it as text after the host has
// turned it into 16 bytes.
const char tunnel_address[] = "fd12:3456:789a::1";

// SHA-1 over the certificate's DER form in upper-case hex, the same form the host prints and the
// trusted files are named by. The text must hold a certificate.
std::string thumbprint(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char digest[20];
    unsigned length = 0;
    X509_digest(certificate, EVP_sha1(), digest, &length);
    X509_free(certificate);
    // Forty digits and the closing zero. Each snprintf writes two digits and a zero, which the
    // next pair overwrites.
    char text[41] = {};
    for (int i = 0; i < 20; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    return text;
}

// The private key is dropped; for trust the certificate is enough.
std::string new_certificate(const std::string &name)
{
    std::string key, certificate;
    generate_key_and_certificate(name, key, certificate);
    return certificate;
}

// Sorted, as readdir promises no order, and without names that begin with a dot. A folder that
// can't be opened gives an empty list, just like an empty one.
std::vector<std::string> files_in(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The peer record of update_peer_information.
value peer(const std::string &pin, const char *account_pem, const char *manual_pem)
{
    // Pin, address, account certificate and manual certificate, in that order. The pins used are
    // hex digits, so "A1" also makes the valid address fd00::A1. Callers pass nullptr for a
    // certificate the device lacks.
    return value::of(std::vector<value>{value::of(pin), value::of("fd00::" + pin),
                                        value::of(account_pem), value::of(manual_pem)});
}

// A connection to the tunnel manager that records the notices it receives.
struct client
{
    std::shared_ptr<channel> link;
    // Atomic because the channel's thread counts while the test reads.
    std::atomic<int> vttun_ready{0};

    // Hands the descriptor over to the channel. A negative one is refused, so the result of
    // connect_as() can be passed in directly.
    bool open(int fd)
    {
        if (fd < 0)
            return false;
        channel::options settings;
        settings.name = "test client";
        settings.accepts = is_client_method;
        // The handler keeps a pointer to this client, which must stay in place once opened. Other
        // notices are answered with success but not counted.
        settings.on_call = [this](std::uint16_t method, const values &) {
            if (method == static_cast<std::uint16_t>(method::notify_vttun_ready))
                ++vttun_ready;
            return channel::answer::ok();
        };
        link = channel::start(fd, std::move(settings));
        return true;
    }
    bool connect(const std::string &folder)
    {
        int fd = -1;
        ucred peer{};
        std::string error;
        // The && order matters: fd is passed on only after the connection has succeeded.
        return connect_socket(folder, fd, peer, error) == connect_outcome::connected && open(fd);
    }
    channel::result call(method which, values arguments = {})
    {
        return link->call(static_cast<std::uint16_t>(which), std::move(arguments));
    }
};

// A connection made by a thread that runs as uid for the moment of connect(),
// which is when the kernel takes the credentials the server reads. The folder
// is opened first, so that the path above it need not be open to that user.
int connect_as(uid_t uid, const std::string &folder)
{
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = -1;
    // The raw system call changes the ids of the calling thread alone, while the C library's
    // setresuid would change the whole process. A thread of its own keeps the test itself root.
    std::thread([&] {
        // Changes the effective id and leaves the real and saved ones, so the thread can return to
        // root below. Without root the call fails and fd stays -1.
        if (syscall(SYS_setresuid, -1, uid, -1) != 0)
            return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Reaches the socket through the open folder, which also keeps the path within the short
        // sun_path: with dir 7 it begins /proc/self/fd/7/.
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir,
                      socket_name);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
        syscall(SYS_setresuid, -1, 0, -1);
    }).join();
    close(dir);
    return fd;
}

class TunnelManagerServer : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test's body from running without a host. Each test has a
    // host and folders of its own, so trust and connections don't carry over.
    void SetUp() override { ASSERT_TRUE(host.start()); }

    std::string folder() const { return host.run_folder() + "/burrowd"; }

    tunnelmgr_test::test_host host{tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), tunnel_address};
};

} // namespace

TEST_F(TunnelManagerServer, TellsItsConfigurationAndMakesCertificates)
{
    client meshkeeper;
    ASSERT_TRUE(meshkeeper.connect(folder()));
    const auto advised = meshkeeper.call(method::advise);
    ASSERT_EQ(s_ok, advised.status);
    // An ASSERT, since the next line reads the second output.
    ASSERT_EQ(2u, advised.outputs.size());
    EXPECT_EQ(3, advised.outputs[1].number);
    EXPECT_EQ(s_ok, meshkeeper.call(method::verify_status).status);

    // The root certificate is the desktop certificate, the address SetLocalV6IP's.
    const auto configuration = meshkeeper.call(method::get_tunnel_manager_configuration);
    ASSERT_EQ(s_ok, configuration.status);
    EXPECT_EQ(tunnel_address, configuration.outputs.at(0).string);
    // Compares the certificate sent over the socket with the digest the host printed for its own
    // one.
    EXPECT_EQ(host.value_of("self"), thumbprint(configuration.outputs.at(1).string));

    const auto made = meshkeeper.call(method::generate_p2p_certificate, {value::of("desk")});
    ASSERT_EQ(s_ok, made.status);
    // A length of -1 makes OpenSSL take the text up to its closing zero. The first output is the
    // private key, the second the certificate.
    BIO *bio = BIO_new_mem_buf(made.outputs.at(0).string.data(), -1);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(made.outputs.at(1).string.data(), -1);
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(key && certificate);
    EXPECT_EQ(1, X509_check_private_key(certificate, key));
    // Asks whether the certificate names itself as its issuer; it compares names and key
    // identifiers and doesn't verify the signature.
    EXPECT_EQ(X509_V_OK, X509_check_issued(certificate, certificate));
    char name[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                              sizeof name);
    EXPECT_STREQ("desk", name);
    char curve[32] = {};
    EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr);
    // OpenSSL's name for the P-256 curve.
    EXPECT_STREQ("prime256v1", curve);
    X509_free(certificate);
    EVP_PKEY_free(key);

    // No name at all, one character more than the 64 X.509 allows for a common name, and two bytes
    // that can't occur in UTF-8.
    for (const std::string &bad : {std::string(), std::string(65, 'n'), std::string("\xff\xfe")})
        EXPECT_EQ(e_invalidarg,
                  meshkeeper.call(method::generate_p2p_certificate, {value::of(bad)}).status);

    // WAN calls for no call of this client, or with an unusable offer, fail; none
    // pretends.
    const struct
    {
        // No call was ever set up, so the number 5 in these arguments belongs to nothing.
        method which;
        values arguments;
    } wan[] = {
        {method::get_local_wan_information, {value::of(5)}},
        {method::set_remote_wan_information, {value::of(5), value::of("answer")}},
        {method::notify_wan_invite, {value::of("pin"), value::of("fd00::1"), value::of("offer")}},
        {method::notify_wan_closed, {value::of(5), value::of("bye")}},
        {method::notify_wan_closed_ex,
         {value::of(5), value::of(0), value::of(0), value::of("bye")}},
    };
    for (const auto &call : wan)
        EXPECT_EQ(e_invalidarg, meshkeeper.call(call.which, call.arguments).status)
            << method_name(static_cast<std::uint16_t>(call.which));
    // Arguments that are readable but refused cost an error status, not the connection.
    EXPECT_TRUE(meshkeeper.link->is_open());
}

TEST_F(TunnelManagerServer, PeerListBecomesTheTrustOfTheCallersUser)
{
    const std::string a = new_certificate("phone A"), b = new_certificate("phone B"),
                      b_manual = new_certificate("phone B manual");
    const std::string own_context = host.value_of("context");
    const std::string trusted = host.trusted_folder(0);

    // What was in the folder before, a link among it, goes; the link's target stays.
    const std::string outside = tunnelmgr_test::make_folder("outside") + "/kept.pem";
    {
        FILE *file = std::fopen(outside.c_str(), "w");
        std::fputs(a.c_str(), file);
        std::fclose(file);
    }
    ASSERT_EQ(0, symlink(outside.c_str(), (trusted + "/old.pem").c_str()));
    // This link has the very name that phone A's certificate will get. Writing through it would
    // change the file outside, so the manager has to replace the link itself.
    ASSERT_EQ(0, symlink(outside.c_str(), (trusted + "/" + thumbprint(a) + ".pem").c_str()));

    client meshkeeper;
    ASSERT_TRUE(meshkeeper.connect(folder()));
    ASSERT_EQ(s_ok, meshkeeper.call(method::advise).status);
    // Phone B brings two certificates and C3 one that can't be read. The bad one is passed over
    // without failing the call, so three files are expected.
    const auto updated =
        meshkeeper.call(method::update_peer_information,
                        {value::of(std::vector<value>{peer("A1", a.c_str(), nullptr),
                                                      peer("B2", b.c_str(), b_manual.c_str()),
                                                      peer("C3", "not a certificate", nullptr)})});
    ASSERT_EQ(s_ok, updated.status);
    const std::vector<std::string> three = {thumbprint(a) + ".pem", thumbprint(b) + ".pem",
                                            thumbprint(b_manual) + ".pem"};
    std::vector<std::string> expected = three;
    std::sort(expected.begin(), expected.end());
    // Checked without waiting: the folder has to be up to date by the time the reply comes.
    EXPECT_EQ(expected, files_in(trusted));
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link that was left and report its
    // target as a regular file.
    ASSERT_EQ(0, lstat((trusted + "/" + thumbprint(a) + ".pem").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777); // the user's alone
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    // The host's output reaches the test on its own path, so these lines are waited for, unlike
    // the files.
    for (const auto &pem : {a, b, b_manual})
        EXPECT_TRUE(host.wait_for_line("trust " + thumbprint(pem) + " " + own_context));

    // Dropping a device untrusts its certificates.
    ASSERT_EQ(s_ok, meshkeeper
                        .call(method::update_peer_information,
                              {value::of(std::vector<value>{peer("A1", a.c_str(), nullptr)})})
                        .status);
    EXPECT_EQ(std::vector<std::string>{thumbprint(a) + ".pem"}, files_in(trusted));
    EXPECT_TRUE(host.wait_for_line("untrust " + thumbprint(b) + " " + own_context));
    EXPECT_TRUE(host.wait_for_line("untrust " + thumbprint(b_manual) + " " + own_context));

    // Another user changes its own folder only.
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's connection needs root";
    client other;
    // The kernel takes any number as a user id, so no account needs to exist for 4242.
    ASSERT_TRUE(other.open(connect_as(4242, folder())));
    ASSERT_EQ(s_ok, other
                        .call(method::update_peer_information,
                              {value::of(std::vector<value>{peer("B2", b.c_str(), nullptr)})})
                        .status);
    EXPECT_EQ(std::vector<std::string>{thumbprint(b) + ".pem"},
              files_in(host.trusted_folder(4242)));
    ASSERT_EQ(0, stat((host.trusted_folder(4242) + "/" + thumbprint(b) + ".pem").c_str(), &st));
    EXPECT_EQ(4242u, st.st_uid);
    EXPECT_EQ(std::vector<std::string>{thumbprint(a) + ".pem"}, files_in(trusted));
    // The other user's context number isn't known here. Phone B was trusted for the host's own
    // user earlier, so that line is passed over and one with any other context is looked for.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (const auto &line : host.lines("trust " + thumbprint(b) + " "))
            if (line != "trust " + thumbprint(b) + " " + own_context)
                return true;
        return false;
    }));

    // A user who puts a link in place of its trusted folder gets a failure,
    // and nothing is written where the link points.
    client third;
    ASSERT_TRUE(third.open(connect_as(4243, folder())));
    // After this call the user's trusted folder exists, which the rename below needs.
    ASSERT_EQ(
        s_ok,
        third.call(method::update_peer_information, {value::of(std::vector<value>{})}).status);
    const std::string elsewhere = tunnelmgr_test::make_folder("elsewhere");
    ASSERT_EQ(0, rename(host.trusted_folder(4243).c_str(), (elsewhere + "/moved").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), host.trusted_folder(4243).c_str()));
    EXPECT_EQ(e_fail, third
                          .call(method::update_peer_information,
                                {value::of(std::vector<value>{peer("A1", a.c_str(), nullptr)})})
                          .status);
    // Just the folder moved there by the test; a certificate written through the link would be
    // listed beside it.
    EXPECT_EQ(std::vector<std::string>{"moved"}, files_in(elsewhere));
}

TEST_F(TunnelManagerServer, ReadyNoticeReachesEveryAdvisedClient)
{
    client first, second, silent;
    ASSERT_TRUE(first.connect(folder()));
    ASSERT_TRUE(second.connect(folder()));
    ASSERT_TRUE(silent.connect(folder()));
    ASSERT_EQ(s_ok, first.call(method::advise).status);
    ASSERT_EQ(s_ok, second.call(method::advise).status);
    // A completed call shows that the manager has taken this connection in before the notice goes
    // out, so a missing notice can't be due to a late connect.
    ASSERT_EQ(s_ok, silent.call(method::verify_status).status);
    host.send("vttun-ready");
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return first.vttun_ready == 1 && second.vttun_ready == 1; }));
    // The silent one has no callback registered: a round trip later it still has
    // nothing.
    ASSERT_EQ(s_ok, silent.call(method::verify_status).status);
    EXPECT_EQ(0, silent.vttun_ready.load());
}

TEST_F(TunnelManagerServer, ABadConnectionEndsAloneAndUnknownPeersAreBounded)
{
    client good;
    ASSERT_TRUE(good.connect(folder()));
    // Explicit lengths keep the zero bytes. The first announces 0x200001 bytes, just over 2 MiB.
    // The second is 7 bytes long: call, id 1, method 0x65, which is 101. The third calls method 1
    // with an integer tag and no integer after it.
    const std::string frames[] = {
        std::string("\x00\x20\x00\x01", 4),                                  // over 1 MiB
        std::string("\x00\x00\x00\x07\x01\x00\x00\x00\x01\x00\x65", 11),     // a client method
        std::string("\x00\x00\x00\x08\x01\x00\x00\x00\x01\x00\x01\x01", 12), // bad values
    };
    for (const auto &bytes : frames) {
        int fd = -1;
        ucred peer{};
        std::string error;
        ASSERT_EQ(connect_outcome::connected, connect_socket(folder(), fd, peer, error));
        // Clears O_NONBLOCK if it is set, so that the read below waits for the server to close
        // instead of failing at once.
        fcntl(fd, F_SETFL, 0);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
        char byte;
        EXPECT_EQ(0, read(fd, &byte, 1)); // closed by the server
        close(fd);
    }
    // The connection opened first has outlived the three bad ones.
    EXPECT_EQ(s_ok, good.call(method::verify_status).status);

    // One user holds at most eight connections at once.
    std::vector<client> many(9);
    int refused = 0;
    for (auto &extra : many) {
        // Connecting works for a refused client too; the refusal shows when its first call finds
        // the connection ended.
        ASSERT_TRUE(extra.connect(folder()));
        refused += extra.call(method::verify_status).status == rpc_e_disconnected ? 1 : 0;
    }
    // The good client and seven of the nine make eight, so the last two are turned away. The three
    // bad connections have ended and no longer count.
    EXPECT_EQ(2, refused); // the good one already counts
}

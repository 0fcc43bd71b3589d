// The tetherkit stand-in, loaded by name the way Burrowd loads it.

#include "Tetherkit.h"
#include "burrowd/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace burrowd;

namespace {

using Digest = std::array<uint8_t, 20>;

// One trust or untrust call; untrust names a certificate by digest alone, so certificate stays 0
// there.
struct Event
{
    std::string kind;
    TkCertificate certificate = 0;
    Digest digest{};
    TkUserContext user = 0;
    std::string text;
};

// What tetherkit called back, for the test to wait on.
struct Recorder
{
    // Guards events and notices, which the library's callbacks may fill from a thread of its own.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> events;
    int notices = 0;

    void Push(Event event)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    // Waits up to ten seconds for the oldest event; on false the argument is left as it was. An
    // event no test takes stays for the next test, since the recorder is shared.
    bool Next(Event &event)
    {
        std::unique_lock<std::mutex> wait(lock);
        if (!changed.wait_for(wait, std::chrono::seconds(10), [&] { return !events.empty(); }))
            return false;
        event = events.front();
        events.pop_front();
        return true;
    }
};

Recorder g_recorder;

TetherkitCallbacks MakeTable()
{
    // Empty braces zero the entries not set below. The callbacks are lambdas without captures, so
    // they find their data in g_recorder.
    TetherkitCallbacks table{};
    table.version = TETHERKIT_CALLBACKS_VERSION;
    table.notice = [] {
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        ++g_recorder.notices;
    };
    table.trustPeerCertificate = [](TkCertificate certificate, const uint8_t digest[20],
                                    TkUserContext user) {
        Event event{"trust", certificate, {}, user, {}};
        // The digest arrives as a bare pointer, so its 20 bytes are copied for use after the
        // callback has returned.
        std::memcpy(event.digest.data(), digest, 20);
        g_recorder.Push(event);
    };
    table.untrustPeerCertificate = [](const uint8_t digest[20], TkUserContext user) {
        Event event{"untrust", 0, {}, user, {}};
        std::memcpy(event.digest.data(), digest, 20);
        g_recorder.Push(event);
    };
    table.allocate = malloc;
    table.release = free;
    return table;
}

const TetherkitCallbacks g_table = MakeTable();

Digest Sha1(const uint8_t *bytes, size_t length)
{
    Digest digest{};
    unsigned size = 0;
    EVP_Digest(bytes, length, digest.data(), &size, EVP_sha1(), nullptr);
    return digest;
}

// A peer certificate as PEM text and its digest.
std::string PeerCertificatePem(const char *name, Digest &digest)
{
    // Each call makes a new key, so two certificates of one name still have different digests.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    // Signed last, because the signature covers the fields above; issuer equal to subject and its
    // own key make it self-signed.
    X509_sign(certificate, key, EVP_sha256());
    unsigned size = 0;
    // The digest covers the whole encoded certificate with its signature, so it is taken after
    // signing.
    X509_digest(certificate, EVP_sha1(), digest.data(), &size);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char *data = nullptr;
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pem;
}

// Writes under another name and renames: a rename within one folder is atomic, so whoever watches
// for the final name finds the whole text or no file.
void WriteFile(const std::string &path, const std::string &text)
{
    const std::string temporary = path + ".part";
    FILE *file = std::fopen(temporary.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

class TetherkitTest : public ::testing::Test
{
protected:
    // One library serves the whole suite, so what a test does with InitializeDll carries over to
    // the next; that is why the tests each call it again at their start.
    static Tetherkit &Library()
    {
        static Tetherkit library;
        return library;
    }
    static void SetUpTestSuite()
    {
        // By name: the dynamic loader finds it through LD_LIBRARY_PATH.
        ASSERT_TRUE(Library().Load()) << Library().LoadError();
    }
    Tetherkit &tk = Library();
    std::string folder =
        std::string(std::getenv("VANTOR_PROGRAMDATA")) + "/Zelwerk/Tunnel Manager/tetherkit";
};

} // namespace

TEST_F(TetherkitTest, RefusesATableOfAnotherVersion)
{
    // Differs from the accepted table in nothing but its version, so the refusal can have no other
    // cause.
    TetherkitCallbacks old = g_table;
    old.version = 2;
    EXPECT_NE(tk.InitializeDll(0, &old), 0);
    EXPECT_NE(tk.InitializeDll(0, nullptr), 0);
    EXPECT_EQ(tk.InitializeDll(0, &g_table), 0);
}

TEST_F(TetherkitTest, HoldsTheDesktopCertificateAndKey)
{
    ASSERT_EQ(tk.InitializeDll(0, &g_table), 0);
    uint8_t digest[20] = {};
    const TkCertificate self = tk.GetSelfCertificate(digest);
    ASSERT_NE(self, 0u);
    uint32_t length = 0;
    const uint8_t *der = tk.GetCertificateData(self, &length);
    ASSERT_NE(der, nullptr);
    const Digest expected = Sha1(der, length);
    EXPECT_EQ(std::memcmp(digest, expected.data(), 20), 0);

    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and der remains
    // for the comparison below.
    const unsigned char *cursor = der;
    X509 *certificate = d2i_X509(nullptr, &cursor, length);
    ASSERT_NE(certificate, nullptr);
    uint32_t keyLength = 0;
    const uint8_t *keyDer = tk.GetCertificatePrivateKey(self, &keyLength);
    ASSERT_NE(keyDer, nullptr);
    cursor = keyDer;
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &cursor, keyLength);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    EXPECT_EQ(X509_check_private_key(certificate, key), 1);
    EXPECT_EQ(X509_check_issued(certificate, certificate), X509_V_OK); // self-signed
    X509_free(certificate);
    EVP_PKEY_free(key);

    struct stat st;
    ASSERT_EQ(stat((folder + "/self-key.pem").c_str(), &st), 0);
    // Masking with 0777 drops the file type bits; 0600 means the private key is open to its owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint32_t rootLength = 0;
    // Compares addresses, not bytes: the root certificate is the desktop's own, held once.
    EXPECT_EQ(tk.DebugGetRootCert(&rootLength), der);
    EXPECT_EQ(rootLength, length);
    // An unknown handle yields null, and so does 0, which stands for no certificate.
    EXPECT_EQ(tk.GetCertificatePrivateKey(self + 1000, &keyLength), nullptr);
    EXPECT_EQ(tk.GetCertificateData(0, &length), nullptr);
}

TEST_F(TetherkitTest, UserContextsGuidsAndTrustPushes)
{
    ASSERT_EQ(tk.InitializeDll(0, &g_table), 0);
    const TkUserContext user = tk.InitializeUserContext(0);
    ASSERT_NE(user, 0u);
    EXPECT_EQ(tk.InitializeUserContext(0), user);

    // The GUID comes through a callback, perhaps on another thread, so the test sleeps until text
    // is filled.
    struct Guid
    {
        std::mutex lock;
        std::condition_variable done;
        std::string text;
    } guid;
    ASSERT_EQ(tk.GetUserContextGUID(
                  user,
                  [](const char *text, void *raw) {
                      auto *g = static_cast<Guid *>(raw);
                      std::lock_guard<std::mutex> guard(g->lock);
                      // Null becomes a text too, so the wait ends at once and the length check
                      // fails instead, 6 against 38.
                      g->text = text ? text : "(none)";
                      g->done.notify_all();
                  },
                  &guid),
              0);
    {
        std::unique_lock<std::mutex> wait(guid.lock);
        ASSERT_TRUE(
            guid.done.wait_for(wait, std::chrono::seconds(10), [&] { return !guid.text.empty(); }));
    }
    EXPECT_EQ(guid.text.size(), 38u);
    EXPECT_EQ(guid.text.front(), '{');
    EXPECT_NE(tk.GetUserContextGUID(
                  user + 1, [](const char *, void *) {}, nullptr),
              0);

    const std::string trusted = folder + "/users/" + std::to_string(geteuid()) + "/trusted";
    struct stat st;
    ASSERT_EQ(stat(trusted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Garbage first: skipped, with nothing pushed; then a real certificate.
    WriteFile(trusted + "/garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    Digest digest{};
    WriteFile(trusted + "/phone.pem", PeerCertificatePem("phone", digest));
    Event event;
    // Events come out oldest first, so getting the phone here proves garbage.pem pushed nothing
    // before it.
    ASSERT_TRUE(g_recorder.Next(event));
    EXPECT_EQ(event.kind, "trust");
    EXPECT_EQ(event.digest, digest);
    EXPECT_EQ(event.user, user);
    uint32_t length = 0;
    const uint8_t *der = tk.GetCertificateData(event.certificate, &length);
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(Sha1(der, length), digest);

    // Removing the file alone withdraws the trust, and the untrust event is matched by its digest.
    ASSERT_EQ(unlink((trusted + "/phone.pem").c_str()), 0);
    ASSERT_TRUE(g_recorder.Next(event));
    EXPECT_EQ(event.kind, "untrust");
    EXPECT_EQ(event.digest, digest);
    EXPECT_EQ(event.user, user);
}

TEST_F(TetherkitTest, WanEntryPointsFailClearly)
{
    ASSERT_EQ(tk.InitializeDll(0, &g_table), 0);
    int noticesBefore;
    {
        // Read in a scope of its own: the notice callback takes this lock, so holding it across
        // the calls below could deadlock.
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        noticesBefore = g_recorder.notices;
    }
    const uint8_t peer[16] = {0xfd, 1, 2, 3};
    // Starts at 99 to show that a failed connect writes 0 over it.
    TkWanHandle pending = 99;
    EXPECT_NE(tk.ConnectTunnelWan(
                  peer, 0, [](TkWanHandle, void *) { FAIL(); }, nullptr, &pending),
              0);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(tk.WanSend(1234, "x", 1), -1);
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    // Notices add up over the whole program, so only the difference counts: the two refused calls
    // made two.
    EXPECT_EQ(g_recorder.notices, noticesBefore + 2);
}

TEST_F(TetherkitTest, DebugCertificatesOnlyInDebugMode)
{
    ASSERT_EQ(tk.InitializeDll(0, &g_table), 0);
    const TkUserContext user = tk.InitializeUserContext(0);
    Digest digest{};
    const std::string pem = PeerCertificatePem("debug-peer", digest);
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Null makes i2d_X509 allocate the buffer, which OPENSSL_free releases once the calls are
    // done.
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    X509_free(certificate);

    tk.DebugAddCert(der, static_cast<uint32_t>(length)); // refused: not in debug mode
    ASSERT_EQ(tk.InitializeDll(1, &g_table), 0);
    tk.DebugAddCert(der, 3); // not a certificate
    tk.DebugAddCert(der, static_cast<uint32_t>(length));
    OPENSSL_free(der);
    Event event;
    ASSERT_TRUE(g_recorder.Next(event));
    EXPECT_EQ(event.kind, "trust");
    EXPECT_EQ(event.digest, digest);
    EXPECT_EQ(event.user, user);
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    // Three calls, one event: neither the refused certificate nor the three-byte one left anything
    // behind.
    EXPECT_TRUE(g_recorder.events.empty());
}

TEST(TetherkitFolders, LinksInAUsersFolderAreNotFollowed)
{
    // The user owns its folder and could put a link where the trusted folder goes:
    // the library must not make the link's target private (or, for other users, theirs).
    const std::string programData = test::MakeTempFolder("programdata");
    const std::string users = programData + "/Zelwerk/Tunnel Manager/tetherkit/users";
    const std::string own = users + "/" + std::to_string(geteuid());
    ASSERT_EQ(system(("mkdir -p '" + own + "'").c_str()), 0);
    const std::string target = test::MakeTempFolder("elsewhere");
    // Set explicitly and wider than 0700, so a library that followed the link would leave a
    // visible change.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), (own + "/trusted").c_str()), 0);

    // A separate process sees the new folder variable, while this one's environment stays as it
    // was.
    const std::string command = "VANTOR_PROGRAMDATA='" + programData + "' " TETHERKIT_USER_CHILD;
    FILE *child = popen(command.c_str(), "r");
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, child), nullptr);
    EXPECT_EQ(pclose(child), 0);
    // The child must have finished its work, or the unchanged mode below would prove nothing.
    EXPECT_STREQ(line, "context\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

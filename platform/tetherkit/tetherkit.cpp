// Stand-in of the tunnel support library. It keeps the desktop's self-signed EC
// certificate and key in its data folder, gives each user (by effective uid) a context
// with a stable GUID, and tells Burrowd which peer certificates each user trusts: the
// PEM files in that user's folder "users/<uid>/trusted" (owned by the user, mode 0700)
// are watched with inotify, and every certificate that appears or goes is pushed as a
// trust or untrust through the callback table. InitializeDll also starts the tunnel
// manager's server beside Burrowd's local API (platform/tunnelmgr): its root certificate
// is the desktop certificate, its tunnel address the one SetLocalV6IP gave, and a
// client's peer list replaces the trusted folder of the client's user. WAN channels to
// phones run over UDP paths of their own (WanTunnels), signalled through the
// connection manager, the tunnel manager's client.

#include "tetherkit/tetherkit.h"

#include "DataFolder.h"
#include "WanTunnels.h"
#include "tunnelmgr/certificates.h"
#include "tunnelmgr/server.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Digest = std::array<uint8_t, 20>;
// Handles of peer certificates start at 2. The value 0 stands for no certificate:
// GetSelfCertificate returns it on failure, and an untrust change carries it.
constexpr TkCertificate kSelfCertificate = 1;
// Checked against the file's size before anything is read, so a huge file in a user's folder costs
// no memory. A file of exactly 65536 bytes is still read.
constexpr off_t kMaxPemBytes = 64 * 1024;

// GetCertificateData hands out pointers into der, so these bytes must stay unchanged while the
// entry exists.
struct Certificate
{
    std::vector<uint8_t> der;
    Digest digest;
};

// The address of this object is the TkUserContext that callers hold, and Library::watches points
// to it as well. It must therefore not move or go away while the library lives; the unique_ptr in
// Library::users sees to that.
struct UserState
{
    uid_t uid;
    std::string guid;
    std::string trustFolder;
    int watch = -1;
    // What the last look found. RescanUser compares the folder with it and then replaces it.
    std::map<std::string, Digest> files; // trusted file name -> digest
};

// The process-wide state. Entry points, the tunnel manager's server and the library's own thread
// all reach it, so its mutable state is used under lock, while callbacks and queued tasks run
// after the lock is released.
struct Library
{
    // Not recursive: code that holds it must not call anything that takes it again, such as the
    // entry points or most of TunnelManagerBackend.
    std::mutex lock;
    // The caller's own table, not a copy, so it has to outlive the library's use of it.
    const TetherkitCallbacks *callbacks = nullptr;
    bool debug = false;
    std::string folder;
    Certificate self;
    std::vector<uint8_t> selfKey;
    bool haveSelf = false;
    // Entries are added but not removed, and a std::map does not move its nodes, so a pointer from
    // GetCertificateData stays good when more certificates arrive.
    std::map<TkCertificate, Certificate> certificates;
    TkCertificate nextCertificate = kSelfCertificate + 1;
    std::map<uid_t, std::unique_ptr<UserState>> users;
    std::map<int, UserState *> watches;
    uint8_t localAddress[16] = {};
    bool apiReady = false;
    // The tunnel manager's server, started by InitializeDll.
    std::unique_ptr<tunnelmgr::server_backend> tunnelManagerBackend;
    // Holds a reference to the backend above. Members are destroyed in reverse order, so the
    // server goes before what it refers to.
    std::unique_ptr<tunnelmgr::server> tunnelManager;
    // The WAN channels, started with the tunnel manager.
    std::unique_ptr<tetherkit::WanTunnels> wan;

    // The library's own thread: inotify events and queued completions.
    int inotifyFd = -1;
    // An eventfd that gets the thread out of poll when tasks are queued or stop is set.
    int wakeFd = -1;
    std::deque<std::function<void()>> tasks;
    std::thread thread;
    bool stop = false;

    // The order matters. The server stops first, since its requests go to the WAN channels; these
    // go next, while the server object their host functions use still exists. The thread is joined
    // before the descriptors it polls are closed, and a std::thread destroyed while joinable would
    // end the process.
    ~Library()
    {
        if (tunnelManager)
            tunnelManager->stop();
        wan.reset();
        {
            // The thread tests stop under the same lock. Set before Wake, the flag is there to be
            // seen when poll returns.
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        Wake();
        if (thread.joinable())
            thread.join();
        if (inotifyFd >= 0)
            close(inotifyFd);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // Adds 1 to the eventfd's counter. Several calls before the thread reads it merge into one
    // wake-up, which is enough because the thread takes all queued tasks at once. A failed write
    // can be ignored: a counter too full to add to is already readable.
    void Wake()
    {
        if (wakeFd >= 0) {
            const uint64_t one = 1;
            (void)!write(wakeFd, &one, sizeof one);
        }
    }
};

// Built on the first call, which C++ makes safe between threads, and destroyed at process exit,
// when the destructor stops the server and the thread.
Library &TheLibrary()
{
    static Library library;
    return library;
}

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Takes no library lock, so it can be called with or without it. Text beyond 511 characters is
// cut.
void Log(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "tetherkit: %s\n", text);
}

// A failure Burrowd should see in its trace: logged here and noticed through entry 1.
void Fail(const char *what)
{
    Log("%s", what);
    const TetherkitCallbacks *callbacks = TheLibrary().callbacks;
    if (callbacks && callbacks->notice)
        callbacks->notice();
}

std::string Folder()
{
    return burrowd::TunnelServiceDataPath() + "/tetherkit";
}

// SHA-1 of the certificate's DER form. The length check matches the 20 bytes of Digest.
bool DigestOf(X509 *certificate, Digest &digest)
{
    unsigned length = 0;
    return X509_digest(certificate, EVP_sha1(), digest.data(), &length) == 1 && length == 20;
}

// With a null pointer i2d_X509 allocates the buffer itself, hence OPENSSL_free. An encoding
// failure gives an empty vector, which EnsureSelfCertificate checks for.
std::vector<uint8_t> DerOf(X509 *certificate)
{
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::vector<uint8_t> bytes;
    if (length > 0)
        bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Writes a file beside the target and renames it over the target, so a reader sees the old content
// or the new, not a part. A short write counts as failure and leaves the target as it was.
bool WriteFileAtomically(const std::string &path, const std::string &text, mode_t mode)
{
    const std::string temporary = path + ".tmp";
    // A temporary file left by an interrupted run would make O_EXCL fail on each later attempt.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool good = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The umask may have taken bits from the mode given to open: with umask 077 a 0644 file starts
    // as 0600.
    fchmod(fd, mode);
    close(fd);
    return good && rename(temporary.c_str(), path.c_str()) == 0;
}

// Runs one of the two writers below on a memory BIO; object must be of the type that writer casts
// to. The BIO owns the data, so it is copied out before BIO_free. Failure gives an empty string.
std::string PemText(int (*writer)(BIO *, void *), void *object)
{
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && writer(bio, object) == 1) {
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        text.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    return text;
}

int WriteCertificatePem(BIO *bio, void *certificate)
{
    return PEM_write_bio_X509(bio, static_cast<X509 *>(certificate));
}

// No cipher is given, so the key is stored unencrypted and the file's mode, 0600, is what keeps
// others out.
int WriteKeyPem(BIO *bio, void *key)
{
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr);
}

// Returns a certificate the caller must free, or null if the file is missing, not regular, too
// large, empty or not PEM.
X509 *ReadCertificateFile(const std::string &path)
{
    // O_NOFOLLOW: a link in a user's folder must not make us read another file;
    // O_NONBLOCK: a FIFO must not stall us (only regular files are read).
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    std::string text;
    // The checks look at the open descriptor, not the path, so they apply to the very file that is
    // then read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPemBytes) {
        text.resize(static_cast<size_t>(st.st_size));
        if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            text.clear();
    }
    close(fd);
    if (text.empty())
        return nullptr;
    // The BIO reads from text in place, so text has to live until the parsing is done.
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509 *certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later caller
    // could take them for its own.
    if (!certificate)
        ERR_clear_error();
    return certificate;
}

EVP_PKEY *ReadKeyFile(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
}

X509 *MakeSelfSignedCertificate(EVP_PKEY *key)
{
    char host[256] = "desktop";
    // One byte less than the buffer is offered, so the last byte stays zero and a cut name is
    // still terminated.
    gethostname(host, sizeof host - 1);
    return tunnelmgr::make_self_signed_certificate(key, host);
}

// Loads the desktop certificate and key, or makes and stores new ones. Lock held.
bool EnsureSelfCertificate(Library &library)
{
    // Loaded or made once. Later calls return here, so pointers into self.der and selfKey handed
    // out before are not invalidated by a new assign.
    if (library.haveSelf)
        return true;
    // Passed through by each user's thread to its own folder, never listed.
    burrowd::MakeFolders(library.folder);
    chmod(library.folder.c_str(), 0711);
    const std::string certificatePath = library.folder + "/self-cert.pem";
    const std::string keyPath = library.folder + "/self-key.pem";
    X509 *certificate = ReadCertificateFile(certificatePath);
    EVP_PKEY *key = ReadKeyFile(keyPath);
    // A missing file, an unreadable one or a key that does not belong to the certificate all lead
    // to a new pair. On a first run neither exists and nothing is logged.
    if (!certificate || !key || X509_check_private_key(certificate, key) != 1) {
        if (certificate || key)
            Log("stored desktop certificate unusable; making a new one");
        X509_free(certificate);
        EVP_PKEY_free(key);
        // Both halves are replaced together. The key is stored first; if the run ends before the
        // certificate is stored, the next one finds halves that do not match, or just one, and
        // starts over.
        key = EVP_EC_gen("P-256");
        certificate = key ? MakeSelfSignedCertificate(key) : nullptr;
        // The public certificate is meant for others (mode 0644); the key is not.
        if (!certificate || !WriteFileAtomically(keyPath, PemText(WriteKeyPem, key), 0600) ||
            !WriteFileAtomically(certificatePath, PemText(WriteCertificatePem, certificate),
                                 0644)) {
            Log("cannot make or store the desktop certificate in %s", library.folder.c_str());
            X509_free(certificate);
            EVP_PKEY_free(key);
            return false;
        }
    }
    library.self.der = DerOf(certificate);
    DigestOf(certificate, library.self.digest);
    unsigned char *der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    if (length > 0)
        library.selfKey.assign(der, der + length);
    // Wipes the plain key bytes before the memory goes back to the heap.
    OPENSSL_clear_free(der, length > 0 ? static_cast<size_t>(length) : 0);
    X509_free(certificate);
    EVP_PKEY_free(key);
    library.haveSelf = !library.self.der.empty() && !library.selfKey.empty();
    return library.haveSelf;
}

// A random (version 4) GUID in braces: 32 digits, 4 dashes and 2 braces make 38 characters, which
// fit in text with the terminator.
std::string NewGuidText()
{
    uint8_t bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // Byte 6 gets the version 4 in its upper half, so 0xab becomes 0x4b. Byte 8 gets the variant
    // bits 10 at the top, so 0xff becomes 0xbf.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    char text[40];
    std::snprintf(
        text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
        bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Accepts the form NewGuidText writes, and lower-case digits too. After the opening brace come 8
// digits, which puts the first dash at index 9, then groups of 4 put the others at 14, 19 and 24.
bool IsGuidText(const std::string &text)
{
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// The user's GUID, kept in its folder so that it stays the same across runs.
std::string UserGuid(const std::string &userFolder)
{
    const std::string path = userFolder + "/guid";
    char buffer[64] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // At most 63 bytes are read, enough for 38 characters and a line end; a longer file fails
        // the size check in IsGuidText.
        const ssize_t got = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
        std::string text(buffer, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (IsGuidText(text))
            return text;
        Log("ignoring a malformed GUID file %s", path.c_str());
    }
    const std::string guid = NewGuidText();
    // If storing fails, the new GUID still serves through UserState for this run, but the next run
    // will make another.
    if (!WriteFileAtomically(path, guid + "\n", 0600))
        Log("cannot store the user GUID in %s", path.c_str());
    return guid;
}

// One certificate has one handle, whichever users or files it comes from, and keeps it after its
// file is gone. The caller holds the lock.
TkCertificate HandleForDigest(Library &library, const std::vector<uint8_t> &der,
                              const Digest &digest)
{
    for (const auto &[handle, certificate] : library.certificates)
        if (certificate.digest == digest)
            return handle;
    const TkCertificate handle = library.nextCertificate++;
    library.certificates[handle] = Certificate{der, digest};
    return handle;
}

// Holds copies of all that a callback needs, so a list made under the lock can be delivered after
// its release. For an untrust, certificate is 0, as that callback takes only the digest.
struct TrustChange
{
    bool trusted;
    TkCertificate certificate;
    Digest digest;
    TkUserContext user;
};

// Reads the user's folder and lists what changed since the last look. Lock held.
std::vector<TrustChange> RescanUser(Library &library, UserState &user)
{
    // Stays empty if the folder cannot be opened, and then everything trusted so far is listed as
    // untrusted.
    std::map<std::string, Digest> now;
    std::map<std::string, TkCertificate> handles;
    const int folderFd =
        open(user.trustFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // From here the DIR owns the descriptor and closedir closes it; the branch below closes it
    // when fdopendir failed.
    if (DIR *dir = folderFd >= 0 ? fdopendir(folderFd) : nullptr) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The name needs something before the extension. The temporary files of
            // WriteTrustedFile end in .tmp, so they are passed over here.
            if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pem") != 0)
                continue;
            X509 *certificate = ReadCertificateFile(user.trustFolder + "/" + name);
            Digest digest;
            if (!certificate || !DigestOf(certificate, digest)) {
                // A name trusted at the last look is not logged. Since it is left out of now, its
                // digest is untrusted below, unless another file holds it.
                if (user.files.count(name) == 0)
                    Log("skipping %s/%s: not a readable PEM certificate", user.trustFolder.c_str(),
                        name.c_str());
                X509_free(certificate);
                continue;
            }
            now[name] = digest;
            handles[name] = HandleForDigest(library, DerOf(certificate), digest);
            X509_free(certificate);
        }
        closedir(dir);
    } else if (folderFd >= 0) {
        close(folderFd);
    }
    // Compares by digest and not by name, so renaming a.pem to b.pem changes nothing in the user's
    // trust.
    const auto holds = [](const std::map<std::string, Digest> &files, const Digest &digest) {
        return std::any_of(files.begin(), files.end(),
                           [&](const auto &file) { return file.second == digest; });
    };
    std::vector<TrustChange> changes;
    const auto context = reinterpret_cast<TkUserContext>(&user);
    for (const auto &[name, digest] : user.files)
        if (!holds(now, digest))
            changes.push_back({false, 0, digest, context});
    // Two new files with the same certificate give one trust. If one of them is then deleted, the
    // other still holds the digest and no untrust follows.
    std::set<Digest> announced;
    for (const auto &[name, digest] : now)
        if (!holds(user.files, digest) && announced.insert(digest).second)
            changes.push_back({true, handles[name], digest, context});
    // From now on these changes count as known and will not be listed again, so the caller must
    // pass the returned list to Deliver.
    user.files = std::move(now);
    return changes;
}

// Must be called without the library's lock, since callbacks call back in. Changes go out in list
// order, and a null entry in the table skips its changes.
void Deliver(const TetherkitCallbacks *callbacks, const std::vector<TrustChange> &changes)
{
    if (!callbacks)
        return;
    for (const TrustChange &change : changes) {
        if (change.trusted && callbacks->trustPeerCertificate)
            callbacks->trustPeerCertificate(change.certificate, change.digest.data(), change.user);
        else if (!change.trusted && callbacks->untrustPeerCertificate)
            callbacks->untrustPeerCertificate(change.digest.data(), change.user);
    }
}

void ServeLibraryThread(Library &library);

// A wrapper, so that the OpenSSL cleanup runs whichever way the loop returns.
void RunLibraryThread(Library &library)
{
    ServeLibraryThread(library);
    OPENSSL_thread_stop(); // this thread's error queue
}

void ServeLibraryThread(Library &library)
{
    for (;;) {
        // Filled anew each time round, with revents at 0: when a signal interrupts poll, both
        // tests below see nothing and the loop goes on with empty lists.
        pollfd fds[2] = {{library.wakeFd, POLLIN, 0}, {library.inotifyFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            // Reading sets the eventfd's counter back to 0; otherwise poll would return at once
            // for ever.
            uint64_t count;
            (void)!read(library.wakeFd, &count, sizeof count);
        }
        // A set, because one file copied in can raise several events while one rescan of that user
        // covers them all.
        std::set<UserState *> touched;
        if (fds[1].revents & POLLIN) {
            // The buffer is read as inotify_event records, so it needs their alignment. If the
            // read fails, length is -1 and the loop below does not run.
            alignas(inotify_event) char buffer[8192];
            const ssize_t length = read(library.inotifyFd, buffer, sizeof buffer);
            std::lock_guard<std::mutex> guard(library.lock);
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                const auto found = library.watches.find(event->wd);
                if (found != library.watches.end())
                    touched.insert(found->second);
                // Records vary in size: len counts the name after the fixed part, with its
                // padding. The name itself is not used, as the whole folder is read again.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        std::vector<TrustChange> changes;
        std::deque<std::function<void()>> tasks;
        const TetherkitCallbacks *callbacks;
        {
            std::lock_guard<std::mutex> guard(library.lock);
            // Tasks still queued at this point are dropped, and their completions are not called.
            if (library.stop)
                return;
            for (UserState *user : touched) {
                auto more = RescanUser(library, *user);
                changes.insert(changes.end(), more.begin(), more.end());
            }
            // Takes the whole queue while locked, so that a task can take the lock itself or have
            // new tasks queued for the next round.
            tasks.swap(library.tasks);
            callbacks = library.callbacks;
        }
        // Callbacks run without the lock: Burrowd calls back into the library from them.
        Deliver(callbacks, changes);
        for (auto &task : tasks)
            task();
    }
}

// The caller holds the lock, which guards the queue. The task runs later on the library's thread,
// without the lock.
void Post(Library &library, std::function<void()> task)
{
    library.tasks.push_back(std::move(task));
    library.Wake();
}

// Creates a folder of the user, owned by the user and private. The user may have put a
// link in its place: links are not followed, so that no other file changes owner.
bool MakeUserFolder(const std::string &path, uid_t uid)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // An existing path is accepted by the mkdir above, so this open makes sure it is a real folder
    // and not a link. Owner and mode are then set through the descriptor, which a swap of the path
    // cannot redirect.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool good = true;
    // Only root can give a folder away, and root's own needs no change. The -1 leaves the group as
    // it is.
    if (geteuid() == 0 && uid != 0 && fchown(fd, uid, static_cast<gid_t>(-1)) != 0)
        good = false;
    // Needed although mkdir got the mode too, because an existing folder may have another one.
    if (fchmod(fd, 0700) != 0)
        good = false;
    close(fd);
    return good;
}

// The user's state, made with its folders, its GUID and its watch on first use
// (what the first look at its folder found goes to changes). Lock held.
UserState &UserFor(Library &library, uid_t uid, std::vector<TrustChange> &changes)
{
    // Entry points can get here before InitializeDll has set the folder.
    if (library.folder.empty())
        library.folder = Folder();
    // Creates an empty slot for a new uid, which is filled near the end. For a known user the
    // function returns at once and leaves changes alone.
    auto &slot = library.users[uid];
    if (slot)
        return *slot;
    const std::string userFolder = library.folder + "/users/" + std::to_string(uid);
    auto state = std::make_unique<UserState>();
    state->uid = uid;
    state->trustFolder = userFolder + "/trusted";
    burrowd::MakeFolders(library.folder + "/users");
    chmod((library.folder + "/users").c_str(), 0711);
    // The outer folder first, as the trusted folder lies inside it. A failure is logged and the
    // user still gets a state.
    if (!MakeUserFolder(userFolder, uid) || !MakeUserFolder(state->trustFolder, uid))
        Log("cannot prepare the folder of user %u", static_cast<unsigned>(uid));
    state->guid = UserGuid(userFolder);
    if (library.inotifyFd >= 0) {
        // IN_CLOSE_WRITE reports a file once its writer is done with it, and the move events catch
        // files renamed into or out of the folder, as WriteTrustedFile does.
        state->watch = inotify_add_watch(library.inotifyFd, state->trustFolder.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                             IN_ATTRIB | IN_DONT_FOLLOW);
        if (state->watch >= 0)
            library.watches[state->watch] = state.get();
    }
    slot = std::move(state);
    // Looks after the watch is in place: a file that arrives in between is found here or raises an
    // event, so none is missed.
    changes = RescanUser(library, *slot);
    return *slot;
}

// Two digits for each byte, upper half first: 0x0a gives 0A. A digest makes 40 characters, used as
// a file name.
std::string UpperHex(const Digest &digest)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

// Writes one trusted certificate as "<thumbprint>.pem" into the open folder: a new
// file under a name that is not a certificate's, then renamed, so that no link or
// file the user put in the folder is written through.
bool WriteTrustedFile(int folder, const std::string &name, const std::string &pem, uid_t uid)
{
    const std::string temporary = "." + name + ".tmp";
    unlinkat(folder, temporary.c_str(), 0);
    const int fd = openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool good = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    // When run as root the file would belong to root, so it is given to the folder's user.
    if (geteuid() == 0 && uid != 0)
        good = fchown(fd, uid, static_cast<gid_t>(-1)) == 0 && good;
    // The call stands before && good, here and in the lines around it, so that each step runs even
    // after an earlier one failed; in particular the descriptor is closed on every path.
    good = fchmod(fd, 0600) == 0 && good;
    good = close(fd) == 0 && good;
    // The rename makes the complete file appear under its final name at once, and the folder's
    // watch reports it as moved in.
    good = good && renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
    if (!good)
        unlinkat(folder, temporary.c_str(), 0);
    return good;
}

// Makes these certificates the whole content of the user's trusted folder; the
// folder's watch then pushes what changed. Lock held.
bool ReplaceTrustedFiles(const UserState &user, const std::vector<std::vector<uint8_t>> &ders)
{
    // Opened once; the files are then written and removed relative to this descriptor, so
    // exchanging the path meanwhile does not lead the work elsewhere.
    const int folder =
        open(user.trustFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // When run as root, the folder must belong to the user whose trust is being replaced.
    if (folder < 0 || fstat(folder, &st) != 0 || (geteuid() == 0 && st.st_uid != user.uid)) {
        Log("cannot write the trusted folder of user %u", static_cast<unsigned>(user.uid));
        if (folder >= 0)
            close(folder);
        return false;
    }
    std::set<std::string> wanted;
    bool good = true;
    for (const auto &der : ders) {
        // d2i_X509 moves the pointer it is given, so it gets a copy.
        const unsigned char *cursor = der.data();
        X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        Digest digest;
        // Bytes that are not a certificate are skipped without making the result false.
        if (!certificate || !DigestOf(certificate, digest)) {
            X509_free(certificate);
            continue;
        }
        const std::string name = UpperHex(digest) + ".pem";
        // The insert comes first, so a certificate listed twice is written once.
        if (wanted.insert(name).second &&
            !WriteTrustedFile(folder, name, tunnelmgr::certificate_pem(certificate), user.uid)) {
            Log("cannot write %s/%s: %s", user.trustFolder.c_str(), name.c_str(),
                std::strerror(errno));
            good = false;
        }
        X509_free(certificate);
    }
    // closedir closes the descriptor it works on, and folder is still needed for the removals, so
    // the listing gets a duplicate.
    const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr) {
        // Names are collected first and removed after the listing, since removing entries while
        // readdir runs could upset it.
        std::vector<std::string> stale;
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0 &&
                wanted.count(name) == 0)
                stale.push_back(name);
        }
        closedir(dir);
        // Old files go after the new ones are written. A certificate the user had under another
        // name is thus already there under its thumbprint, and no untrust comes between. A file
        // that has vanished by itself is no failure.
        for (const auto &name : stale)
            if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
                good = false;
    } else if (listing >= 0) {
        close(listing);
    }
    close(folder);
    return good;
}

// What the tunnel manager's server needs of the library.
class TunnelManagerBackend : public tunnelmgr::server_backend
{
public:
    // An empty string means that there is no certificate to give. This may be the call that
    // creates it.
    std::string root_certificate_pem() override
    {
        Library &library = TheLibrary();
        std::lock_guard<std::mutex> guard(library.lock);
        if (!EnsureSelfCertificate(library))
            return std::string();
        const unsigned char *cursor = library.self.der.data();
        X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(library.self.der.size()));
        const std::string pem = certificate ? tunnelmgr::certificate_pem(certificate) : "";
        X509_free(certificate);
        return pem;
    }

    // Gives :: until SetLocalV6IP has stored an address.
    std::string tunnel_address_text() override
    {
        Library &library = TheLibrary();
        std::lock_guard<std::mutex> guard(library.lock);
        char text[INET6_ADDRSTRLEN] = "::";
        inet_ntop(AF_INET6, library.localAddress, text, sizeof text);
        return text;
    }

    bool replace_trusted_certificates(uid_t uid,
                                      const std::vector<std::vector<uint8_t>> &ders) override
    {
        Library &library = TheLibrary();
        std::vector<TrustChange> changes;
        const TetherkitCallbacks *callbacks;
        bool good;
        {
            // UserFor may meet this user for the first time, and changes then holds what its
            // folder contained before the replacement. What the replacement itself changes is
            // pushed later by the library's thread.
            std::lock_guard<std::mutex> guard(library.lock);
            good = ReplaceTrustedFiles(UserFor(library, uid, changes), ders);
            callbacks = library.callbacks;
        }
        Deliver(callbacks, changes);
        return good;
    }

    void log(const std::string &text) override { Log("%s", text.c_str()); }

    // This and the other WAN methods below pass straight on without the lock. They can rely on wan
    // being set, since InitializeDll creates it before it starts the server.
    std::int32_t get_local_wan_information(uid_t uid, std::int32_t callId,
                                           std::string &description) override
    {
        return TheLibrary().wan->GetLocalDescription(uid, callId, description);
    }
    std::int32_t set_remote_wan_information(uid_t uid, std::int32_t callId,
                                            const std::string &description) override
    {
        return TheLibrary().wan->SetRemoteDescription(uid, callId, description);
    }
    std::int32_t notify_wan_invite(uid_t uid, const std::string &pin, const std::string &address,
                                   const std::string &offer, std::int32_t &callId,
                                   std::string &answer) override
    {
        return TheLibrary().wan->Invited(uid, pin, address, offer, callId, answer);
    }
    std::int32_t notify_wan_closed(uid_t uid, std::int32_t callId, std::int32_t reason,
                                   std::int32_t status, const std::string &text) override
    {
        return TheLibrary().wan->Closed(uid, callId, reason, status, text);
    }
    std::int32_t reset_wan_throttles(uid_t uid, const std::string &addresses) override
    {
        return TheLibrary().wan->ResetThrottles(uid, addresses);
    }
};

// What the WAN channels need of the library.
tetherkit::WanTunnels::Host WanHost()
{
    tetherkit::WanTunnels::Host host;
    // Hands out the table's pointer and releases the lock on return, so the WAN code's own
    // callbacks do not run under it.
    host.callbacks = [] {
        Library &library = TheLibrary();
        std::lock_guard<std::mutex> guard(library.lock);
        return library.callbacks;
    };
    // Makes the user's state if it is new, in which case the trusts found in its folder are
    // delivered before the context is returned.
    host.context_of = [](uid_t uid) {
        Library &library = TheLibrary();
        std::vector<TrustChange> changes;
        const TetherkitCallbacks *callbacks;
        TkUserContext context;
        {
            std::lock_guard<std::mutex> guard(library.lock);
            context = reinterpret_cast<TkUserContext>(&UserFor(library, uid, changes));
            callbacks = library.callbacks;
        }
        Deliver(callbacks, changes);
        return context;
    };
    // Compares the context as a plain value and does not follow it, so an unknown one gives false
    // and leaves uid unset.
    host.user_of = [](TkUserContext context, uid_t &uid) {
        Library &library = TheLibrary();
        std::lock_guard<std::mutex> guard(library.lock);
        for (const auto &entry : library.users) {
            if (reinterpret_cast<TkUserContext>(entry.second.get()) == context) {
                uid = entry.first;
                return true;
            }
        }
        return false;
    };
    host.pin_for = [](uid_t uid, const std::string &address, std::string &pin) {
        return TheLibrary().tunnelManager->pin_for(uid, address, pin);
    };
    host.call = [](uid_t uid, tunnelmgr::method which, tunnelmgr::values arguments,
                   std::chrono::milliseconds deadline) {
        return TheLibrary().tunnelManager->call_user(uid, which, std::move(arguments), deadline);
    };
    host.post = [](uid_t uid, tunnelmgr::method which, tunnelmgr::values arguments) {
        return TheLibrary().tunnelManager->post_user(uid, which, std::move(arguments));
    };
    host.log = [](const std::string &text) { Log("%s", text.c_str()); };
    return host;
}

// The WAN channels, or none before InitializeDll.
tetherkit::WanTunnels *Wan()
{
    // The lock covers just the reading of the pointer. It stays good afterwards, because wan is
    // created once and released only when the library is destroyed.
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    return library.wan.get();
}

} // namespace

extern "C" {

int InitializeDll(uint8_t debug, const TetherkitCallbacks *callbacks)
{
    Library &library = TheLibrary();
    // The version is checked before any other field of the table is used. The result is 0 on
    // success and 1 on failure.
    if (!callbacks || callbacks->version != TETHERKIT_CALLBACKS_VERSION) {
        Log("InitializeDll: callback table missing or of another version");
        return 1;
    }
    std::lock_guard<std::mutex> guard(library.lock);
    library.callbacks = callbacks;
    library.debug = debug != 0;
    library.folder = Folder();
    // A repeated call takes over the new table and debug flag but leaves the running thread,
    // server and channels alone.
    if (library.thread.joinable())
        return 0;
    library.inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    library.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (library.inotifyFd < 0 || library.wakeFd < 0) {
        Log("InitializeDll: cannot watch folders: %s", std::strerror(errno));
        return 1;
    }
    // The descriptors must exist by now, as the thread polls them at once. It waits at its first
    // locking until this function returns.
    library.thread = std::thread([&library] { RunLibraryThread(library); });
    // The tunnel manager's server: a failure leaves Meshkeeper without its link,
    // not Burrowd without tetherkit.
    library.tunnelManagerBackend = std::make_unique<TunnelManagerBackend>();
    library.tunnelManager = std::make_unique<tunnelmgr::server>(*library.tunnelManagerBackend);
    // Made after the server, which its host functions use, and before the server starts taking
    // requests, which go to it.
    library.wan = std::make_unique<tetherkit::WanTunnels>(WanHost());
    // The lock is still held here, so start must not itself call a backend method that takes it.
    // Such calls from other threads wait until this function returns.
    if (!library.tunnelManager->start(tunnelmgr::runtime_folder()))
        Log("InitializeDll: the tunnel manager does not run");
    return 0;
}

// Returns 0 and leaves digest untouched if there is no certificate. The digest is optional; if
// given, it needs room for 20 bytes.
TkCertificate GetSelfCertificate(uint8_t digest[20])
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    if (library.folder.empty())
        library.folder = Folder();
    if (!EnsureSelfCertificate(library))
        return 0;
    if (digest)
        std::memcpy(digest, library.self.digest.data(), 20);
    return kSelfCertificate;
}

void SetLocalV6IP(const uint8_t address[16])
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    if (address)
        std::memcpy(library.localAddress, address, 16);
}

void VTTunReady(void)
{
    Library &library = TheLibrary();
    tunnelmgr::server *tunnelManager;
    {
        std::lock_guard<std::mutex> guard(library.lock);
        library.apiReady = true;
        tunnelManager = library.tunnelManager.get();
    }
    // Called after the lock is released, as the backend's methods take it. Before InitializeDll
    // there is no server to tell.
    if (tunnelManager)
        tunnelManager->notify_vttun_ready();
}

void LanDeviceFound(const uint8_t *) {}

TkUserContext InitializeUserContext(uint32_t)
{
    Library &library = TheLibrary();
    // The calling thread's effective user: Burrowd takes on the client's identity
    // around this call.
    const auto uid = static_cast<uid_t>(syscall(SYS_geteuid));
    // The user's folders are made by the service and handed to the user: the thread
    // takes the service's identity back for that while, and the user's again after.
    const auto service = static_cast<uid_t>(syscall(SYS_getuid));
    // The raw system call changes this one thread, while the C library's setresuid would change
    // the whole process. For a service run as root and a client 1000, the effective uid goes from
    // 1000 to 0 here and back to 1000 below; -1 leaves the real and saved uids alone.
    const bool asService = uid != service && syscall(SYS_setresuid, static_cast<uid_t>(-1), service,
                                                     static_cast<uid_t>(-1)) == 0;
    std::vector<TrustChange> changes;
    const TetherkitCallbacks *callbacks;
    UserState *user;
    {
        std::lock_guard<std::mutex> guard(library.lock);
        user = &UserFor(library, uid, changes);
        callbacks = library.callbacks;
    }
    // Done before Deliver, so the callbacks run under the identity the caller had set.
    if (asService &&
        syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0)
        Log("cannot take the identity of user %u again", static_cast<unsigned>(uid));
    Deliver(callbacks, changes);
    return reinterpret_cast<TkUserContext>(user);
}

// Returning 0 means that the completion is queued for the library's thread; after 1 it will not be
// called. The text belongs to the task, so the completion must copy it if it needs it longer.
int GetUserContextGUID(TkUserContext context, TkGuidCompletion completion, void *argument)
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    // Without the thread nothing would ever run the queued completion.
    if (!completion || !library.thread.joinable())
        return 1;
    for (const auto &entry : library.users) {
        if (reinterpret_cast<TkUserContext>(entry.second.get()) == context) {
            Post(library, [completion, argument, guid = entry.second->guid] {
                completion(guid.c_str(), argument);
            });
            return 0;
        }
    }
    Log("GetUserContextGUID: unknown user context");
    return 1;
}

// The returned bytes belong to the library and must not be freed. An unknown handle gives null and
// a length of 0.
const uint8_t *GetCertificateData(TkCertificate handle, uint32_t *length)
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    const std::vector<uint8_t> *der = nullptr;
    if (handle == kSelfCertificate && EnsureSelfCertificate(library))
        der = &library.self.der;
    const auto found = library.certificates.find(handle);
    if (found != library.certificates.end())
        der = &found->second.der;
    if (length)
        *length = der ? static_cast<uint32_t>(der->size()) : 0;
    return der ? der->data() : nullptr;
}

// Only the desktop's own certificate has a key here, so a peer's handle gives null and a length of
// 0.
const uint8_t *GetCertificatePrivateKey(TkCertificate handle, uint32_t *length)
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    const bool own = handle == kSelfCertificate && EnsureSelfCertificate(library);
    if (length)
        *length = own ? static_cast<uint32_t>(library.selfKey.size()) : 0;
    return own ? library.selfKey.data() : nullptr;
}

int ConnectTunnelWan(const uint8_t *peer, TkUserContext user, TkWanCompletion completion,
                     void *argument, TkWanHandle *pending)
{
    // Cleared before anything can fail, so the caller does not see an old handle after an early
    // return.
    if (pending)
        *pending = 0;
    tetherkit::WanTunnels *wan = Wan();
    if (!wan) {
        Fail("ConnectTunnelWan: the library is not initialised");
        return 1;
    }
    const int result = wan->Connect(peer, user, completion, argument, pending);
    if (result != 0)
        Fail("ConnectTunnelWan: no WAN channel");
    return result;
}

void WanSetContext(TkWanHandle handle, void *context)
{
    if (tetherkit::WanTunnels *wan = Wan())
        wan->SetContext(handle, context);
}

int WanSend(TkWanHandle handle, const void *bytes, uint32_t length)
{
    tetherkit::WanTunnels *wan = Wan();
    // No channels yet and null bytes count as -1, like an unknown handle. Any other result but 0
    // also reaches the caller as -1, but without the notice.
    const int result = wan && bytes ? wan->Send(handle, bytes, length) : -1;
    if (result == -1)
        Fail("WanSend: no such WAN channel");
    return result == 0 ? 0 : -1;
}

void WanClose(TkWanHandle handle)
{
    tetherkit::WanTunnels *wan = Wan();
    if (!wan || !wan->Close(handle))
        Fail("WanClose: no such WAN channel");
}

void WanThrottleNotification(const uint8_t *peer, uint32_t interval, uint32_t credits,
                             uint8_t active)
{
    if (tetherkit::WanTunnels *wan = Wan())
        wan->Throttle(peer, interval, credits, active != 0);
}

void IncomingConnectionFailed(void) {}

void DebugAddCert(const uint8_t *bytes, uint32_t length)
{
    Library &library = TheLibrary();
    std::vector<TrustChange> changes;
    const TetherkitCallbacks *callbacks;
    {
        std::lock_guard<std::mutex> guard(library.lock);
        // Checked before the bytes are looked at. The flag comes from the latest InitializeDll
        // call.
        if (!library.debug) {
            Log("DebugAddCert: refused outside debug mode");
            return;
        }
        const unsigned char *cursor = bytes;
        X509 *certificate = bytes ? d2i_X509(nullptr, &cursor, length) : nullptr;
        Digest digest;
        if (!certificate || !DigestOf(certificate, digest)) {
            X509_free(certificate);
            Log("DebugAddCert: not a DER certificate");
            return;
        }
        // The certificate is not entered in a user's files, so a rescan of a folder that does not
        // hold it will not untrust it. Users who appear later are not told of it.
        const TkCertificate handle = HandleForDigest(library, DerOf(certificate), digest);
        X509_free(certificate);
        // The debug interface has no user: every known user trusts it.
        for (const auto &entry : library.users)
            changes.push_back(
                {true, handle, digest, reinterpret_cast<TkUserContext>(entry.second.get())});
        callbacks = library.callbacks;
    }
    Deliver(callbacks, changes);
}

const uint8_t *DebugGetRootCert(uint32_t *length)
{
    return GetCertificateData(kSelfCertificate, length);
}

void Win32RegisterDll(uint8_t registerFlag, uint8_t)
{
    Log("%s: nothing to register on this platform",
        registerFlag ? "registertetherkit" : "unregistertetherkit");
}

} // extern "C"

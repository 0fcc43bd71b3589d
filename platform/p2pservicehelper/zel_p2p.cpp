// ZelP2PServiceHelper over Meshkeeper's session-bus interface (generated proxies).

#include "zel_p2p.h"

#include "BusLoopThread.h"
#include "DiagnosticInfo.h"
#include "MeshkeeperBus.h"
#include "com.vantor.MeshkeeperClient_adaptor.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "com.vantor.PeerDevice_proxy.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "com.vantor.VEXIDPrincipal_proxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

// Offers a C interface to Meshkeeper, a service on the D-Bus session bus, for peer devices,
// certificates, service registration and browsing, and VEXID sign-in. Functions that need the bus
// run a lambda through withLibrary, which keeps the shared Library object in use and turns an
// sdbus error into a result code. In the other direction Meshkeeper calls ClientObject on an
// event-loop thread, which queues a job, and the library's own thread then runs the user's
// callback. The bus functions need a successful zel_p2p_initialize first, and zel_p2p_uninitialize
// takes the link down in a fixed order.
static_assert(sizeof(zel_p2p_peer_device) == 812, "peer device record");
static_assert(offsetof(zel_p2p_peer_device, pin) == 40 &&
                  offsetof(zel_p2p_peer_device, name) == 168 &&
                  offsetof(zel_p2p_peer_device, os_version) == 296 &&
                  offsetof(zel_p2p_peer_device, vexid_ecoidhash) == 680 &&
                  offsetof(zel_p2p_peer_device, hardware_id) == 808,
              "peer device record layout");
static_assert(offsetof(zel_p2p_vexid_event, reason) == 128, "account event layout");
// The three integers follow a device record of 812 bytes, so a change to zel_p2p_peer_device moves
// them too and breaks this check as well as the one on the record itself.
static_assert(offsetof(zel_p2p_connection_status, connection_type) == 812 &&
                  offsetof(zel_p2p_connection_status, state) == 816 &&
                  offsetof(zel_p2p_connection_status, error) == 820,
              "connection status layout");
static_assert(offsetof(zel_p2p_diagnostic_info, time) == 28 &&
                  offsetof(zel_p2p_diagnostic_info, packet_count) == 64 &&
                  offsetof(zel_p2p_diagnostic_info, peer_count) == 68 &&
                  offsetof(zel_p2p_diagnostic_info, peers) == 72,
              "diagnostic record layout");
static_assert(offsetof(zel_p2p_peer_diagnostic, counter) == 132 &&
                  offsetof(zel_p2p_peer_diagnostic, transport_state) == 136,
              "peer diagnostic layout");
// The fields lie end to end: 512 bytes, then 128 up to offset 640, then 128 more up to the size of
// 768.
static_assert(sizeof(zel_vexid_principal) == 768 &&
                  offsetof(zel_vexid_principal, ecoidhash) == 512 &&
                  offsetof(zel_vexid_principal, display_name) == 640,
              "principal record layout");
static_assert(sizeof(internal_zel_vexid_login_session) == 10288 &&
                  offsetof(internal_zel_vexid_login_session, handle) == 10280,
              "session record layout");

// The object behind a zel_p2p_certificate handle. The caller owns it from the moment a function
// stores it in the out parameter until zel_p2p_free_certificate.
struct zel_p2p_certificate_s
{
    std::string pem;
    // Filled only by zel_p2p_generate_certificate. It stays empty for the workstation's and a
    // device's certificate, and zel_p2p_certificate_key_pem refuses those.
    std::string key;
};

// The object behind a zel_p2p_txt_record handle. It holds the entries already in wire form, so
// registering a service just copies the bytes.
struct zel_p2p_txt_record_s
{
    std::vector<uint8_t> data;
};

namespace {

using namespace com::vantor::Meshkeeper;
namespace mb = meshkeeper_bus;

// The library's logout reasons are the interface's, value for value.
static_assert(int(zel_vexid_logout_reason_unknown) == mb::VexidLogout_Reason_Unknown &&
                  int(zel_vexid_logout_reason_timeout) == mb::VexidLogout_Reason_Timeout &&
                  int(zel_vexid_logout_reason_peer_registration_denied) ==
                      mb::VexidLogout_Reason_PeerRegistrationDenied &&
                  int(zel_vexid_logout_reason_peer_device_count_exceeded) ==
                      mb::VexidLogout_Reason_PeerDeviceCountExceeded &&
                  int(zel_vexid_logout_reason_user_requested) ==
                      mb::VexidLogout_Reason_UserRequested &&
                  int(zel_vexid_logout_reason_new_login_detected) ==
                      mb::VexidLogout_Reason_NewLoginDetected &&
                  int(zel_vexid_logout_reason_vexid_error) == mb::VexidLogout_Reason_VexidError &&
                  int(zel_vexid_logout_reason_password_changed) ==
                      mb::VexidLogout_Reason_PasswordChanged,
              "logout reasons");
// Service flags: LAN and WAN, as bits.
constexpr int kServiceFlags = mb::eSF_LanRegister | mb::eSF_WanRegister;

// Where ClientObject is exported on the callback connection. Advise passes this same path to
// Meshkeeper, so the two must stay equal.
constexpr const char *kClientPath = "/com/vantor/ZelP2PServiceHelper/Client";

// Both callbacks live outside Library, so they can be set before zel_p2p_initialize and stay set
// across zel_p2p_uninitialize. They are atomic because other threads read them while the
// application may be replacing them.
std::atomic<zel_p2p_log_callback> g_logCallback{nullptr};
std::atomic<zel_p2p_event_callback> g_eventCallback{nullptr};

void logLine(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logLine(int level, const char *format, ...)
{
    // Loaded once into a local, so a callback cleared by another thread between the test and the
    // call cannot turn the call into one through null.
    zel_p2p_log_callback callback = g_logCallback.load();
    if (!callback)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 bytes is cut, and the result is terminated either way.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    callback(level, text);
}

// The pid in a service lock's name, "p2psvc-<pid>-<n>.lock"; 0 for any
// other name.
pid_t serviceLockOwner(const char *name)
{
    const char *at = name;
    // Reads a run of digits at the cursor and fails when there is none. It stops after ten, which
    // keeps the value far from overflow; an eleventh digit stays unread and makes the next
    // comparison in the caller fail.
    const auto digits = [&at](unsigned long long &value) {
        const char *start = at;
        value = 0;
        while (*at >= '0' && *at <= '9' && at - start < 10)
            value = value * 10 + unsigned(*at++ - '0');
        return at != start;
    };
    unsigned long long pid = 0, number = 0;
    if (std::strncmp(at, "p2psvc-", 7) != 0)
        return 0;
    at += 7;
    // The parts are tested strictly left to right, since each one moves the cursor for the next.
    // "p2psvc-4242-3.lock" gives 4242, while "p2psvc-4242-.lock" and "p2psvc-0-1.lock" give 0. The
    // upper bound, 1073741823, keeps the cast to pid_t positive.
    if (!digits(pid) || *at++ != '-' || !digits(number) || std::strcmp(at, ".lock") != 0 ||
        pid == 0 || pid > 0x3fffffff)
        return 0;
    return pid_t(pid);
}

// Whether the process runs: it exists and is not a zombie, whose files
// (and locks) are gone already.
bool processRuns(pid_t pid)
{
    // Signal 0 delivers nothing and only tests for the process. Another error, such as a missing
    // permission, still means that it exists, so only ESRCH counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // When the state cannot be read the process counts as running. The caller deletes files on a
    // false answer, so doubt has to end in true.
    if (fd < 0)
        return true;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return true;
    text[got] = '\0';
    // "pid (name) state ...": the name may hold anything but ends at the last ')'.
    const char *end = std::strrchr(text, ')');
    // A state of 'Z' directly after the closing parenthesis marks a zombie, as in "4242 (app) Z
    // 1". Text in another shape counts as running.
    return !(end && end[1] == ' ' && end[2] == 'Z');
}

// Lock files that a client killed before it withdrew its services left: a
// plain file of this user under a service lock's name, whose process is gone
// and whose lock nobody holds. Anything else in the folder stays.
void clearStaleServiceLocks()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return;
    const std::string folder = std::string(runtime) + "/vantor";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    // The listing takes ownership of a duplicate descriptor and closes it in closedir, while dir
    // stays open for the openat, fstatat and unlinkat calls below. Working relative to dir keeps
    // them in the same folder even if its path is renamed meanwhile.
    DIR *listing = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        ::close(dir);
        return;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const pid_t owner = serviceLockOwner(entry->d_name);
        // Locks under this process's own pid are left alone, as is a file whose pid now belongs to
        // some other running process.
        if (owner == 0 || owner == ::getpid() || processRuns(owner))
            continue;
        // The name may belong to something other than a plain file. O_NOFOLLOW refuses a symbolic
        // link, O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY
        // keeps a terminal from becoming the controlling one.
        const int fd =
            ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened, named;
        // Unlinked while its lock is ours, and only when the name still is
        // that file.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
            ::unlinkat(dir, entry->d_name, 0) == 0)
            logLine(1, "zel_p2p_initialize: cleared the lock %s of the ended process %d",
                    entry->d_name, int(owner));
        ::close(fd);
    }
    ::closedir(listing);
    ::close(dir);
}

// Copies at most size - 1 bytes and zeroes the rest, so the field is terminated and carries no old
// bytes. The size must be at least 1, or the subtraction wraps. A text of 130 bytes in a 128-byte
// field keeps its first 127.
void copyText(char *field, size_t size, const std::string &text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

// Takes the size from the array type. A plain pointer does not match this overload and has to use
// the one with an explicit size.
template <size_t N> void copyText(char (&field)[N], const std::string &text)
{
    copyText(field, N, text);
}

// A text as a record's fixed-width field carries it: zero-padded, and without
// a terminator when it is as long as the field.
void fillField(char *field, size_t size, const std::string &text)
{
    // Here the whole field may be used: a text of 128 bytes fills a 128-byte field with no zero
    // after it, so a reader must bound its read by the field's width.
    const size_t n = std::min(text.size(), size);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

// One peer device's texts as Meshkeeper gives them.
struct DeviceText
{
    std::string pin, name, osVersion, type, certificateSha1, hash, ipv6;
    uint32_t hardwareId = 0;

    // fieldWide: texts fill their fields (fillField), else they are cut to
    // leave room for a terminator (copyText).
    void toRecord(zel_p2p_peer_device &record, bool fieldWide) const
    {
        // The pointer's type picks the three-argument copyText out of its overloads. Both
        // functions zero the unused tail of a field.
        void (*copy)(char *, size_t, const std::string &) = fillField;
        if (!fieldWide)
            copy = copyText;
        std::memset(&record, 0, sizeof record);
        copy(record.ipv6_address, sizeof record.ipv6_address, ipv6);
        copy(record.pin, sizeof record.pin, pin);
        copy(record.name, sizeof record.name, name);
        copy(record.os_version, sizeof record.os_version, osVersion);
        copy(record.type, sizeof record.type, type);
        copy(record.certificate_sha1, sizeof record.certificate_sha1, certificateSha1);
        copy(record.vexid_ecoidhash, sizeof record.vexid_ecoidhash, hash);
        record.hardware_id = hardwareId;
    }
};

// Joins the successive Meshkeeper interfaces in one proxy. The Library keeps one on the calling
// connection for its lifetime and makes a short-lived one on the callback connection for Advise.
class MeshkeeperProxy
    : public sdbus::ProxyInterfaces<IMeshkeeper_proxy, IMeshkeeper2_proxy, IMeshkeeper3_proxy,
                                    IMeshkeeper4_proxy, IMeshkeeper5_proxy, IMeshkeeper6_proxy>
{
public:
    MeshkeeperProxy(sdbus::IConnection &connection, const std::string &destination)
        : ProxyInterfaces(connection, destination, mb::kMeshkeeperPath)
    {
        registerProxy();
    }
    // Unregistering belongs in the most derived destructor, so that no signal is dispatched into
    // the generated base classes while they are being destroyed. The other proxies and
    // ClientObject follow the same rule.
    ~MeshkeeperProxy() { unregisterProxy(); }
};

class VexidManagerProxy
    : public sdbus::ProxyInterfaces<IVEXIDManager_proxy, IVEXIDManager2_proxy, IVEXIDManager3_proxy>
{
public:
    VexidManagerProxy(sdbus::IConnection &connection, const std::string &destination)
        : ProxyInterfaces(connection, destination, mb::kVexidManagerPath)
    {
        registerProxy();
    }
    ~VexidManagerProxy() { unregisterProxy(); }
};

// Bound to the object path of one device and built for each read. The device's object can
// disappear at any time, which shows up as an sdbus::Error from a property read.
class PeerDeviceProxy
    : public sdbus::ProxyInterfaces<IPeerDevice_proxy, IPeerDevice2_proxy, IPeerDevice3_proxy>
{
public:
    PeerDeviceProxy(sdbus::IConnection &connection, const std::string &destination,
                    const std::string &path)
        : ProxyInterfaces(connection, destination, path)
    {
        registerProxy();
    }
    ~PeerDeviceProxy() { unregisterProxy(); }
};

class PrincipalProxy : public sdbus::ProxyInterfaces<IVEXIDPrincipal_proxy>
{
public:
    PrincipalProxy(sdbus::IConnection &connection, const std::string &destination,
                   const std::string &path)
        : ProxyInterfaces(connection, destination, path)
    {
        registerProxy();
    }
    ~PrincipalProxy() { unregisterProxy(); }
};

// The library's own thread and its queue of jobs. The queue outlives the
// library object when the library is let go from one of its own callbacks.
class JobQueue
{
public:
    // Can be called from any thread, a running job included, because run() does not hold the mutex
    // while it executes a job. After stop() the job is silently discarded.
    void post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            m_jobs.push_back(std::move(job));
        }
        m_condition.notify_one();
    }

    // Jobs still queued are dropped: they belong to a link that is gone.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_condition.notify_all();
    }

    void run()
    {
        for (;;) {
            // Declared inside the loop so that a finished job and what it captured are destroyed
            // before the next wait. The job is moved out of the queue, so its captures stay valid
            // even if it lets the library go.
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                // Tested before the queue is looked at, so a stop wins over waiting jobs. It also
                // ends the loop once a job that called stop() returns.
                if (m_stopping)
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
};

class Library;

// The callback object Meshkeeper calls; it only hands the work to the
// library's thread, so the bus loop never waits for a user callback.
class ClientObject
    : public sdbus::AdaptorInterfaces<IMeshkeeperClient_adaptor, IMeshkeeperClient2_adaptor,
                                      IMeshkeeperClient3_adaptor, IMeshkeeperClient4_adaptor,
                                      IMeshkeeperClient5_adaptor>
{
public:
    // The library must outlive this object. Registration comes last, when the members that the
    // handlers use are set.
    ClientObject(sdbus::IConnection &connection, Library &library)
        : AdaptorInterfaces(connection, kClientPath), m_library(library)
    {
        registerAdaptor();
    }
    ~ClientObject() { unregisterAdaptor(); }

private:
    // The handlers below run on the loop thread. They copy their arguments into the job, because
    // the references end with the handler, and capture this, which holds because stop() ends the
    // worker before it destroys the client object.
    void HandleMeshkeeperUpdate(const int32_t &evt) override;
    // Answered directly with 0, as there is nothing to look up and no user callback involved.
    int32_t HandleHwndRequest() override { return 0; }
    void HandleServiceAvailable(const std::string &service, const std::string &protocol,
                                const int16_t &port, const std::vector<uint8_t> &txt,
                                const sdbus::ObjectPath &device, const int32_t &flags) override;
    void HandleVexidLoginEvent(const std::string &hash) override;
    void HandleVexidLogoutEvent(const std::string &hash, const int32_t &reason) override;
    void HandleConnectionStatusEvent(const sdbus::ObjectPath &device, const int32_t &type,
                                     const int32_t &status, const int32_t &error,
                                     const int32_t &errorDetailed) override;

    Library &m_library;
};

// What a caller of zel_p2p_start_service_browse wants to hear back through. The context is handed
// back untouched and is not owned here.
struct Browse
{
    void *context = nullptr;
    zel_p2p_browse_callback callback = nullptr;
};

// One link to Meshkeeper, from start() to stop(), and not restartable: m_stopped and m_closing are
// never cleared, so a new link needs a new object. The lambdas of the C functions and the
// ClientObject handlers use its members directly.
class Library
{
public:
    Library() : m_destination(mb::serviceName()) {}
    // A library still initialised when the process ends: Meshkeeper sees the
    // client leave the bus, so there is no need to call it.
    ~Library() { stop(false); }

    // Two connections: calls go out on one, while the other only serves
    // Meshkeeper's callbacks and the bus's signals on its own loop thread. A
    // call in progress holds its connection, so a callback arriving meanwhile
    // is still answered.
    int start()
    {
        clearStaleServiceLocks();
        // The thread holds its own reference to the queue. If a callback lets the library go,
        // run() still has a valid mutex and queue to return to. The thread exists from here on, so
        // stop() has to follow even when start() fails.
        m_worker = std::thread([queue = m_queue] { queue->run(); });
        try {
            m_calls = sdbus::createSessionBusConnection();
            m_events = sdbus::createSessionBusConnection();
        } catch (const sdbus::Error &e) {
            logLine(3, "zel_p2p_initialize: no session bus: %s", e.getMessage().c_str());
            return ZEL_P2P_UNREACHABLE;
        }
        try {
            // Exported before Advise is called, so the object is already there when Meshkeeper
            // first calls back.
            m_client = std::make_unique<ClientObject>(*m_events, *this);
            m_busProxy =
                sdbus::createProxy(*m_events, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            m_busProxy->registerSignalHandler("org.freedesktop.DBus", "NameOwnerChanged",
                                              [this](sdbus::Signal &signal) {
                                                  std::string name, oldOwner, newOwner;
                                                  signal >> name >> oldOwner >> newOwner;
                                                  // NameOwnerChanged reports every name on the bus,
                                                  // hence the comparison. An empty new owner means the
                                                  // name is now unowned; when Meshkeeper starts up the
                                                  // new owner is filled in and nothing happens.
                                                  if (name == m_destination && newOwner.empty())
                                                      connectionLost();
                                              });
            m_busProxy->finishRegistration();
            m_meshkeeper = std::make_unique<MeshkeeperProxy>(*m_calls, m_destination);
            m_vexid = std::make_unique<VexidManagerProxy>(*m_calls, m_destination);
            // The first call starts Meshkeeper when it does not run yet.
            m_meshkeeper->VerifyStatus();
            // Advised from the callback connection, which Meshkeeper then calls.
            m_cookie =
                MeshkeeperProxy(*m_events, m_destination).Advise(sdbus::ObjectPath(kClientPath));
            // Set only after Advise returned a cookie. stop() relies on it to know that
            // m_meshkeeper exists and that there is something to give back.
            m_advised = true;
            // The bus going away ends the loop as Meshkeeper leaving would.
            m_eventLoop.start(*m_events, [this](const sdbus::Error &) { connectionLost(); });
        } catch (const sdbus::Error &e) {
            logLine(3, "zel_p2p_initialize: %s unavailable: %s %s", m_destination.c_str(),
                    e.getName().c_str(), e.getMessage().c_str());
            return failure(e);
        }
        logLine(1, "zel_p2p_initialize: connected to %s, cookie %d", m_destination.c_str(),
                m_cookie);
        return ZEL_P2P_OK;
    }

    // Safe to repeat, since a second call returns at once; the destructor counts on this after an
    // explicit stop. The order is: turn away new calls, wait for running ones, end the worker,
    // unadvise, free the service locks, stop the loop, then destroy proxies before connections.
    void stop(bool unadvise = true)
    {
        if (m_stopped)
            return;
        m_stopped = true;
        // Calls still running finish first; new ones are turned away.
        m_closing = true;
        // Waits until each withLibrary call that holds m_use shared has returned. It is kept to
        // the end of the function, so no operation can see a half-dismantled object.
        std::unique_lock<std::shared_mutex> use(m_use);
        // The library's thread ends first, so no job runs into a link that is
        // being taken down.
        m_queue->stop();
        if (m_worker.joinable()) {
            // A thread cannot join itself. This branch is taken when a user callback on the worker
            // calls zel_p2p_uninitialize. The job that is still running must not touch the library
            // after that callback returns.
            if (m_worker.get_id() == std::this_thread::get_id())
                m_worker.detach(); // let go from a callback: the thread ends after it
            else
                m_worker.join();
        }
        // Skipped when the link is already lost, as Meshkeeper is no longer there to answer.
        if (unadvise && m_advised && !m_lost.load()) {
            try {
                m_meshkeeper->Unadvise(m_cookie);
            } catch (const sdbus::Error &e) {
                logLine(2, "zel_p2p_uninitialize: Unadvise failed: %s", e.getName().c_str());
            }
        }
        // Needs no m_stateMutex: calls are shut out by m_use, the worker runs no further job, and
        // the loop's handlers only post. Each file is unlinked while its lock is still held, so
        // its name is gone before the lock becomes free.
        for (auto &lock : m_serviceLocks) {
            ::unlink(lock.second.c_str());
            ::close(lock.first);
        }
        m_serviceLocks.clear();
        // The loop ends before the client object and bus proxy that it dispatches to are
        // destroyed. Those in turn go before the connections they refer to.
        m_eventLoop.stop();
        m_client.reset();
        m_busProxy.reset();
        m_meshkeeper.reset();
        m_vexid.reset();
        m_events.reset();
        m_calls.reset();
    }

    // Runs a job on the library's thread, in order.
    void post(std::function<void()> job) { m_queue->post(std::move(job)); }

    // Sorts an error by its D-Bus name. Meshkeeper's own errors become the HRESULT they stand for,
    // errors that show a mismatch in interface or message become BAD_REPLY, and the rest, such as
    // a timeout or a missing service, becomes UNREACHABLE.
    int failure(const sdbus::Error &e)
    {
        const std::string &name = e.getName();
        if (name.compare(0, std::strlen(mb::kErrorPrefix), mb::kErrorPrefix) == 0)
            return int(mb::hresultOf(name));
        if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
            name == "org.freedesktop.DBus.Error.UnknownInterface" ||
            name == "org.freedesktop.DBus.Error.UnknownObject" ||
            name == "org.freedesktop.DBus.Error.InvalidArgs" ||
            name == "org.freedesktop.DBus.Error.InvalidSignature" ||
            name == "org.freedesktop.DBus.Error.InconsistentMessage")
            return ZEL_P2P_BAD_REPLY;
        return ZEL_P2P_UNREACHABLE;
    }

    // Reads one device object. Remembers it, so that a device whose object is
    // already gone (a service that left) is still reported.
    bool readDevice(const std::string &path, DeviceText &device)
    {
        try {
            // Each property is a separate call on the bus, so this blocks and belongs on a
            // caller's thread or the worker, not on the event loop. m_stateMutex is not held
            // meanwhile.
            PeerDeviceProxy proxy(*m_calls, m_destination, path);
            device.pin = proxy.pin();
            device.name = proxy.FriendlyName();
            device.osVersion = proxy.OsVersion();
            device.type = proxy.type();
            device.certificateSha1 = proxy.CertificateHashSha1();
            device.hash = proxy.VEXIDPrincipalEcoIDHash();
            device.ipv6 = proxy.Ipv6();
            device.hardwareId = uint32_t(proxy.HardwareId());
        } catch (const sdbus::Error &e) {
            // Any bus error ends up here, not just a vanished object, so the answer can be an
            // older reading. Without one the result is false, and device may then be partly filled
            // and must not be used.
            std::lock_guard<std::mutex> lock(m_stateMutex);
            auto known = m_knownDevices.find(path);
            if (known == m_knownDevices.end()) {
                logLine(2, "unable to read peer device %s: %s", path.c_str(), e.getName().c_str());
                return false;
            }
            // Replaces the whole value, so fields read before the failure are not mixed with
            // remembered ones.
            device = known->second;
            return true;
        }
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // An entry is overwritten by the next successful read of the same path and is not removed
        // until the library goes.
        m_knownDevices[path] = device;
        return true;
    }

    bool readDevice(const std::string &path, zel_p2p_peer_device &record)
    {
        DeviceText device;
        if (!readDevice(path, device)) {
            // Zeroed so that a caller that ignores the result, as the connection status event
            // does, passes on an empty device and not stack contents.
            std::memset(&record, 0, sizeof record);
            return false;
        }
        device.toRecord(record, false);
        return true;
    }

    // Reports failure by throwing sdbus::Error, not through its result. Callers ignore the return
    // value and leave the exception to withLibrary. The record may be only partly filled by then.
    bool readPrincipal(const std::string &path, zel_vexid_principal &record)
    {
        std::memset(&record, 0, sizeof record);
        PrincipalProxy principal(*m_calls, m_destination, path);
        copyText(record.email, principal.EmailAddress());
        copyText(record.ecoidhash, principal.EcoIDHash());
        copyText(record.display_name, principal.DisplayName());
        return true;
    }

    // Runs on the library's thread. The data lives on the job's stack or is null, so a callback
    // that wants to keep it must copy it before it returns.
    void deliverEvent(int type, const void *data)
    {
        if (zel_p2p_event_callback callback = g_eventCallback.load())
            callback(type, data);
    }

    void serviceAvailable(const std::string &service, uint16_t port, int txtLength,
                          const std::string &devicePath, int flags)
    {
        Browse browse;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            auto it = m_browses.find(service);
            if (it == m_browses.end()) {
                logLine(0, "service %s reported without a browse", service.c_str());
                return;
            }
            // Copied so that the callback runs without m_stateMutex held. It can then start or
            // stop a browse, which takes the same mutex, or let the whole library go.
            browse = it->second;
        }
        DeviceText device;
        // A service whose device can neither be read nor remembered is dropped without a callback.
        if (!readDevice(devicePath, device))
            return;
        zel_p2p_peer_device record;
        device.toRecord(record, true);
        // Only the LAN and WAN bits are passed on. With neither set, sighting is 0 and the last
        // argument of the callback is false.
        const int sighting = flags & kServiceFlags;
        // Uses only locals and the job's own captures, and nothing of the library is touched
        // afterwards. The record is field-wide, so its texts may lack a terminator.
        browse.callback(service.c_str(), browse.context, sighting, port, txtLength, &record,
                        sighting != 0);
    }

    void connectionLost()
    {
        // Both the NameOwnerChanged signal and the end of the event loop can report the same loss.
        // The exchange lets only the first through, so the application gets one event per link.
        if (m_lost.exchange(true))
            return;
        logLine(3, "connection to %s lost", m_destination.c_str());
        // Posted rather than called, as this runs on the loop thread, which must not wait for a
        // user callback.
        post([this] { deliverEvent(ZEL_P2P_EVENT_CONNECTION_LOST, nullptr); });
    }

    std::string m_destination;
    std::unique_ptr<sdbus::IConnection> m_calls;  // outgoing calls
    std::unique_ptr<sdbus::IConnection> m_events; // callbacks and signals, on its loop thread
    busloop::BusLoopThread m_eventLoop;           // m_events' loop thread
    std::unique_ptr<ClientObject> m_client;
    std::unique_ptr<sdbus::IProxy> m_busProxy;
    std::unique_ptr<MeshkeeperProxy> m_meshkeeper;
    std::unique_ptr<VexidManagerProxy> m_vexid;
    // Given out by Advise. It identifies this client to Meshkeeper in Unadvise and in the calls
    // that start and stop a browse.
    int32_t m_cookie = 0;
    bool m_advised = false;
    bool m_stopped = false;
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_closing{false};
    std::shared_mutex m_use; // shared by calls, taken whole by stop()

    std::mutex m_stateMutex; // browses, known devices, service locks
    std::map<std::string, Browse> m_browses;
    std::map<std::string, DeviceText> m_knownDevices;
    std::vector<std::pair<int, std::string>> m_serviceLocks; // descriptor, lock file
    // Numbers the lock files of this process so that two services never share one. It starts at 0
    // and is raised before use, so the first file ends in "-1.lock".
    unsigned m_serviceCounter = 0;

private:
    std::shared_ptr<JobQueue> m_queue = std::make_shared<JobQueue>();
    std::thread m_worker;
};

void ClientObject::HandleMeshkeeperUpdate(const int32_t &evt)
{
    int type;
    switch (evt) {
    case mb::MeshkeeperEvent_PeerDeviceUpdate:
        type = ZEL_P2P_EVENT_PEER_UPDATE;
        break;
    case mb::MeshkeeperEvent_DevedazName_Changed:
        type = ZEL_P2P_EVENT_WORKSTATION_NAME;
        break;
    default:
        // Updates without a counterpart in the C interface are only logged.
        logLine(0, "Meshkeeper update %d", int(evt));
        return;
    }
    m_library.post([this, type] { m_library.deliverEvent(type, nullptr); });
}

void ClientObject::HandleServiceAvailable(const std::string &service, const std::string &,
                                          const int16_t &port, const std::vector<uint8_t> &txt,
                                          const sdbus::ObjectPath &device, const int32_t &flags)
{
    // Only the length of the TXT data travels further; the bytes themselves are not copied into
    // the job.
    const int txtLength = int(txt.size());
    m_library.post([this, service, port, txtLength, path = std::string(device), flags] {
        // The bus carries the port as a signed 16-bit number. Port 40000 arrives as -25536, and
        // this cast makes it 40000 again.
        m_library.serviceAvailable(service, uint16_t(port), txtLength, path, flags);
    });
}

void ClientObject::HandleVexidLoginEvent(const std::string &hash)
{
    m_library.post([this, hash] {
        zel_p2p_vexid_event data;
        // The event is built inside the job, so its storage belongs to the library's thread for
        // exactly as long as the callback runs.
        std::memset(&data, 0, sizeof data);
        copyText(data.ecoidhash, hash);
        m_library.deliverEvent(ZEL_P2P_EVENT_VEXID_LOGIN, &data);
    });
}

void ClientObject::HandleVexidLogoutEvent(const std::string &hash, const int32_t &reason)
{
    m_library.post([this, hash, reason] {
        zel_p2p_vexid_event data;
        std::memset(&data, 0, sizeof data);
        copyText(data.ecoidhash, hash);
        // Passed on without translation, which holds because the assertions at the top tie the two
        // sets of logout reasons together.
        data.reason = reason;
        m_library.deliverEvent(ZEL_P2P_EVENT_VEXID_LOGOUT, &data);
    });
}

void ClientObject::HandleConnectionStatusEvent(const sdbus::ObjectPath &device, const int32_t &type,
                                               const int32_t &status, const int32_t &error,
                                               const int32_t &errorDetailed)
{
    m_library.post([this, path = std::string(device), type, status, error, errorDetailed] {
        zel_p2p_connection_status data;
        std::memset(&data, 0, sizeof data);
        // Makes bus calls, which is one reason this is done in the job and not in the handler. If
        // the device cannot be read its record stays zeroed and the event is delivered all the
        // same.
        m_library.readDevice(path, data.device);
        data.connection_type = type;
        data.state = status;
        data.error = error;
        data.error_detailed = errorDetailed;
        m_library.deliverEvent(ZEL_P2P_EVENT_CONNECTION_STATUS, &data);
    });
}

// Guards only the pointer g_library, not the use of the object. Whoever takes a copy keeps the
// Library alive until that copy is dropped.
std::mutex g_libraryMutex;
std::shared_ptr<Library> g_library;

std::shared_ptr<Library> currentLibrary()
{
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    return g_library;
}

// Runs one operation against the initialised library and turns a failed
// call into a result code.
template <typename F> int withLibrary(const char *what, F &&operation)
{
    std::shared_ptr<Library> library = currentLibrary();
    if (!library || library->m_closing)
        return ZEL_P2P_NOT_INITIALIZED;
    // Never waits: a call made while the library is being let go (from one
    // of its own callbacks, say) must not hold that up.
    std::shared_lock<std::shared_mutex> use(library->m_use, std::try_to_lock);
    // The second look at m_closing matters. A call that passed the first test may get the lock
    // only after stop() has finished and released it, when the proxies are already null.
    if (!use.owns_lock() || library->m_closing)
        return ZEL_P2P_NOT_INITIALIZED;
    try {
        // The operation returns int, which is why the lambdas cast their result codes: it gives
        // their return statements one common type.
        return operation(*library);
    } catch (const sdbus::Error &e) {
        const int result = library->failure(e);
        logLine(2, "%s failed: %s (%d)", what, e.getName().c_str(), result);
        return result;
    }
}

// On entry length is the buffer's capacity. If that is too small, or buffer is null, it becomes
// the size needed with the terminator; on success it becomes the length without it. For "abcd" a
// capacity of 4 yields 5 and BUFFER_TOO_SMALL, and a capacity of 5 yields 4 and OK.
int copyOut(const std::string &text, char *buffer, int *length)
{
    if (!length || *length < 0)
        return ZEL_P2P_INVALID_ARGUMENT;
    const int needed = int(text.size()) + 1;
    if (!buffer || *length < needed) {
        *length = needed;
        return ZEL_P2P_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), size_t(needed));
    *length = needed - 1;
    return ZEL_P2P_OK;
}

// Turns an optional C string into a value, since constructing a std::string from null is not
// allowed. Null and "" become the same thing.
std::string text(const char *value)
{
    return value ? std::string(value) : std::string();
}

} // namespace

extern "C" {

void zel_p2p_set_log_callback(zel_p2p_log_callback callback)
{
    g_logCallback.store(callback);
}

void zel_p2p_set_event_callback(zel_p2p_event_callback callback)
{
    g_eventCallback.store(callback);
}

int zel_p2p_initialize(void)
{
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    // Repeated calls succeed without counting, so a single zel_p2p_uninitialize ends the link.
    // After a lost connection this still returns OK with the old object; a new link needs
    // zel_p2p_uninitialize first.
    if (g_library)
        return ZEL_P2P_OK;
    auto library = std::make_shared<Library>();
    const int result = library->start();
    if (result != ZEL_P2P_OK) {
        // The worker is already running and a cookie may have been taken, so a failed start is
        // undone like a finished one.
        library->stop();
        return result;
    }
    // Published only once start() has succeeded, so other threads never get hold of a library
    // without a connection.
    g_library = library;
    return ZEL_P2P_OK;
}

int zel_p2p_uninitialize(void)
{
    std::shared_ptr<Library> library;
    {
        std::lock_guard<std::mutex> lock(g_libraryMutex);
        // The pointer is taken out under the mutex but stopped outside it. stop() may wait for a
        // callback on the worker, and that callback can itself call in and need g_libraryMutex;
        // holding it here would deadlock the two.
        library.swap(g_library);
    }
    if (library)
        library->stop();
    return ZEL_P2P_OK;
}

int zel_p2p_get_peer_devices(zel_p2p_peer_device *buffer, int *count)
{
    if (!count || *count < 0)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_get_peer_devices", [&](Library &lib) {
        const std::vector<sdbus::ObjectPath> paths = lib.m_meshkeeper->PeerDevices();
        const int available = int(paths.size());
        // Compared with the number of paths before any device is read. A null buffer always ends
        // here, even with no devices, so it serves as the size query.
        if (!buffer || *count < available) {
            *count = available;
            return int(ZEL_P2P_BUFFER_TOO_SMALL);
        }
        int filled = 0;
        for (const auto &path : paths) {
            // An unreadable device does not use up a slot; the next one overwrites it. With five
            // paths and one of them unreadable, the caller gets four records in a row and a count
            // of 4.
            if (lib.readDevice(path, buffer[filled]))
                ++filled;
        }
        *count = filled;
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_get_peerdevice_uid_by_ipv6(const unsigned char address[16], char uid[128])
{
    if (!address || !uid)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_get_peerdevice_uid_by_ipv6", [&](Library &lib) {
        // GetPeerDeviceByIpV6 returns nothing to another process, so the
        // device is found in the list.
        for (const auto &path : lib.m_meshkeeper->PeerDevices()) {
            zel_p2p_peer_device record;
            if (!lib.readDevice(path, record))
                continue;
            unsigned char bytes[16];
            // Compares the binary form, so different spellings of one address, such as "fe80::1"
            // and "fe80:0:0:0:0:0:0:1", match. A device with an empty or malformed address fails
            // to parse and is passed over.
            if (inet_pton(AF_INET6, record.ipv6_address, bytes) == 1 &&
                std::memcmp(bytes, address, 16) == 0) {
                // record.pin is terminated here, because readDevice fills the record with
                // copyText. uid must have room for 128 bytes, all of which are written.
                copyText(uid, 128, record.pin);
                return int(ZEL_P2P_OK);
            }
        }
        return int(mb::kEFail);
    });
}

int zel_p2p_is_peerdevice_vexid_peer(const char *pin, int *count)
{
    if (!pin || !count)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_is_peerdevice_vexid_peer", [&](Library &lib) {
        const std::string path = lib.m_meshkeeper->GetPeerDeviceByPin(pin);
        PeerDeviceProxy device(*lib.m_calls, lib.m_destination, path);
        const std::string hash = device.VEXIDPrincipalEcoIDHash();
        int linked = 0;
        // A device without a principal gives 0 and spares the second call. Otherwise the hashes
        // are compared without regard to case, so "AB12" matches an enabled "ab12".
        if (!hash.empty()) {
            for (const auto &enabled : lib.m_meshkeeper->EnabledPeerToPeerLinkVEXIDs())
                if (strcasecmp(enabled.c_str(), hash.c_str()) == 0)
                    ++linked;
        }
        *count = linked;
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_add_manual_pairing(const char *device_id, const char *type, const char *certificate_pem)
{
    if (!device_id || !certificate_pem)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_add_manual_pairing", [&](Library &lib) {
        // The type is optional and null is sent as an empty string, whereas the other two
        // arguments were required above.
        lib.m_meshkeeper->AddManualPairing(device_id, text(type), certificate_pem);
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_remove_manual_pairing(const char *pin)
{
    if (!pin)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_remove_manual_pairing", [&](Library &lib) {
        lib.m_meshkeeper->RemoveManualPairing(pin);
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_blacklist_device(const char *pin, int blacklist)
{
    if (!pin)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_blacklist_device", [&](Library &lib) {
        // Any nonzero value counts as true and is mapped to the interface's own constant rather
        // than passed as it is.
        lib.m_meshkeeper->BlacklistDevice(pin, blacklist ? mb::kVariantTrue : mb::kVariantFalse);
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_request_vexid_peer_device_refresh(const char *ecoidhash)
{
    return withLibrary("zel_p2p_request_vexid_peer_device_refresh", [&](Library &lib) {
        // Null is accepted here, unlike in most functions that take a hash, and reaches Meshkeeper
        // as an empty string.
        lib.m_meshkeeper->RequestPeerDeviceRefresh(text(ecoidhash));
        return int(ZEL_P2P_OK);
    });
}

// On success the caller owns the structure and returns it through zel_p2p_free_diagnostic_info.
// The pointer is cleared before the call, so it is null after a failure.
int zel_p2p_get_diagnostic_info(zel_p2p_diagnostic_info **info)
{
    if (!info)
        return ZEL_P2P_INVALID_ARGUMENT;
    *info = nullptr;
    return withLibrary("zel_p2p_get_diagnostic_info", [&](Library &lib) {
        const std::string xml = lib.m_meshkeeper->GetP2pDiagnosticInfo();
        *info = zel_p2p_internal::buildDiagnosticInfo(xml);
        if (!*info) {
            logLine(2, "zel_p2p_get_diagnostic_info: unreadable diagnostics document");
            return int(ZEL_P2P_BAD_REPLY);
        }
        return int(ZEL_P2P_OK);
    });
}

void zel_p2p_free_diagnostic_info(zel_p2p_diagnostic_info *info)
{
    zel_p2p_internal::freeDiagnosticInfo(info);
}

int zel_p2p_get_workstation_uid(char *buffer, int *length)
{
    if (!length)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_get_workstation_uid", [&](Library &lib) {
        return copyOut(lib.m_meshkeeper->WorkstationEcoID(), buffer, length);
    });
}

int zel_p2p_get_workstation_certificate(zel_p2p_certificate *certificate)
{
    if (!certificate)
        return ZEL_P2P_INVALID_ARGUMENT;
    *certificate = nullptr;
    return withLibrary("zel_p2p_get_workstation_certificate", [&](Library &lib) {
        // Held by a unique_ptr until the bus call has succeeded, so an exception frees it and the
        // caller's handle stays null. The other certificate functions do the same.
        auto result = std::make_unique<zel_p2p_certificate_s>();
        result->pem = lib.m_meshkeeper->WorkstationRootCertificate();
        *certificate = result.release();
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_get_device_certificate(const char *pin, zel_p2p_certificate *certificate)
{
    if (!pin || !certificate)
        return ZEL_P2P_INVALID_ARGUMENT;
    *certificate = nullptr;
    return withLibrary("zel_p2p_get_device_certificate", [&](Library &lib) {
        const std::string path = lib.m_meshkeeper->GetPeerDeviceByPin(pin);
        PeerDeviceProxy device(*lib.m_calls, lib.m_destination, path);
        auto result = std::make_unique<zel_p2p_certificate_s>();
        result->pem = device.Certificate();
        // A device known to Meshkeeper may have no certificate text. That is reported as a failure
        // instead of handing out an empty object.
        if (result->pem.empty())
            return int(mb::kEFail);
        *certificate = result.release();
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_generate_certificate(const char *common_name, zel_p2p_certificate *certificate)
{
    if (!common_name || !certificate)
        return ZEL_P2P_INVALID_ARGUMENT;
    *certificate = nullptr;
    return withLibrary("zel_p2p_generate_certificate", [&](Library &lib) {
        auto result = std::make_unique<zel_p2p_certificate_s>();
        // The reply carries the key first and the certificate second, so the order inside tie
        // matters: both are strings, and swapping them would compile.
        std::tie(result->key, result->pem) = lib.m_meshkeeper->GenerateP2PCertificate(common_name);
        *certificate = result.release();
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_certificate_pem(zel_p2p_certificate certificate, char *buffer, int *length)
{
    if (!certificate)
        return ZEL_P2P_INVALID_ARGUMENT;
    return copyOut(certificate->pem, buffer, length);
}

int zel_p2p_certificate_key_pem(zel_p2p_certificate certificate, char *buffer, int *length)
{
    // An empty key is refused instead of being copied as an empty string, so a caller can tell a
    // certificate without a key from a result.
    if (!certificate || certificate->key.empty())
        return ZEL_P2P_INVALID_ARGUMENT;
    return copyOut(certificate->key, buffer, length);
}

void zel_p2p_free_certificate(zel_p2p_certificate certificate)
{
    if (certificate) {
        // The key is secret: do not leave it in freed memory.
        std::fill(certificate->key.begin(), certificate->key.end(), '\0');
        delete certificate;
    }
}

int zel_p2p_get_enabled_vexid_principal(zel_vexid_principal *principal)
{
    if (!principal)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_get_enabled_vexid_principal", [&](Library &lib) {
        const std::vector<std::string> enabled = lib.m_meshkeeper->EnabledPeerToPeerLinkVEXIDs();
        // Checked before front(), which must not be called on an empty list. The caller's record
        // is left as it was.
        if (enabled.empty())
            return int(mb::kEFail);
        // When several principals are enabled, only the first in Meshkeeper's list is returned.
        lib.readPrincipal(lib.m_vexid->GetPrincipal(enabled.front()), *principal);
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_enable_vexid_principal(const char *ecoidhash, int enable)
{
    if (!ecoidhash)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_enable_vexid_principal", [&](Library &lib) {
        lib.m_meshkeeper->EnableVEXIDPeerToPeerLink(ecoidhash,
                                                    enable ? mb::kVariantTrue : mb::kVariantFalse);
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_txt_record_create(zel_p2p_txt_record *record)
{
    if (!record)
        return ZEL_P2P_INVALID_ARGUMENT;
    *record = new zel_p2p_txt_record_s;
    return ZEL_P2P_OK;
}

// Appends one "key=value" entry with a length byte in front, the DNS TXT format. Key "id" with a
// 3-byte value makes 2 + 1 + 3 = 6, stored as the byte 6, "id=" and the three bytes. Duplicate
// keys are not looked for.
int zel_p2p_txt_record_add_value(zel_p2p_txt_record record, const char *key, const void *value,
                                 int length)
{
    // An '=' in the key would move the point where a reader splits the entry. A null value is fine
    // with length 0 and gives "key=".
    if (!record || !key || !*key || std::strchr(key, '=') || length < 0 || (length > 0 && !value))
        return ZEL_P2P_INVALID_ARGUMENT;
    const size_t keyLength = std::strlen(key);
    const size_t entry = keyLength + 1 + size_t(length);
    // The length has to fit in the single byte in front. This is tested before the first
    // push_back, so a refused entry leaves the record unchanged.
    if (entry > 255)
        return ZEL_P2P_INVALID_ARGUMENT;
    auto &data = record->data;
    data.push_back(uint8_t(entry));
    data.insert(data.end(), key, key + keyLength);
    data.push_back('=');
    const auto *bytes = static_cast<const uint8_t *>(value);
    data.insert(data.end(), bytes, bytes + length);
    return ZEL_P2P_OK;
}

void zel_p2p_txt_record_release(zel_p2p_txt_record record)
{
    delete record;
}

int zel_p2p_register_existing_service(const char *name, int flags, const char *protocol,
                                      uint16_t port, zel_p2p_txt_record txt)
{
    // Bits other than LAN and WAN are refused, but 0 passes.
    if (!name || !protocol || (flags & ~kServiceFlags) != 0)
        return ZEL_P2P_INVALID_ARGUMENT;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        logLine(3, "zel_p2p_register_existing_service: XDG_RUNTIME_DIR is not set");
        return ZEL_P2P_INVALID_ARGUMENT;
    }
    return withLibrary("zel_p2p_register_existing_service", [&](Library &lib) {
        // The service lives as long as this lock: Meshkeeper withdraws it
        // once the lock is free.
        const std::string folder = std::string(runtime) + "/vantor";
        ::mkdir(folder.c_str(), 0700);
        std::string lockName;
        {
            // Held just for the counter, not for the file and bus work that follows.
            std::lock_guard<std::mutex> lock(lib.m_stateMutex);
            lockName = "p2psvc-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++lib.m_serviceCounter) + ".lock";
        }
        const std::string lockPath = folder + "/" + lockName;
        // O_CLOEXEC matters for the lock: an flock belongs to the open file, so a program started
        // with an inherited descriptor would keep the service alive after this process ended. A
        // missing folder, whose mkdir result is not checked above, also shows up here.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            logLine(3, "zel_p2p_register_existing_service: cannot lock %s: %s", lockPath.c_str(),
                    std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
            return int(ZEL_P2P_INVALID_ARGUMENT);
        }
        try {
            // Only the file's name is sent, not its path. The TXT data is copied for the call, so
            // the caller may release the record afterwards. The port is cast to the signed type of
            // the interface and keeps its bits.
            lib.m_meshkeeper->RegisterP2PService(name, protocol, int16_t(port),
                                                 txt ? txt->data : std::vector<uint8_t>(), flags,
                                                 "win32_mutex::" + lockName);
        } catch (...) {
            ::unlink(lockPath.c_str());
            ::close(fd);
            // Rethrown so that withLibrary logs the error and picks the result code, now that the
            // lock file is gone.
            throw;
        }
        std::lock_guard<std::mutex> lock(lib.m_stateMutex);
        // From here the library owns the descriptor and the file, and stop() releases both.
        // Closing the descriptor earlier would free the lock and so end the service.
        lib.m_serviceLocks.emplace_back(fd, lockPath);
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_start_service_browse(const char *type, void *context, zel_p2p_browse_callback callback)
{
    if (!type || !*type || !callback)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_start_service_browse", [&](Library &lib) {
        {
            std::lock_guard<std::mutex> lock(lib.m_stateMutex);
            auto existing = lib.m_browses.find(type);
            if (existing != lib.m_browses.end()) {
                // A second start for the same type only swaps the context and callback. Meshkeeper
                // is already browsing, so it is not asked again.
                existing->second = Browse{context, callback};
                return int(ZEL_P2P_OK);
            }
            // Entered before the bus call, because the first sightings may arrive before that call
            // returns and would be dropped without an entry. The mutex is released first, so the
            // worker can look the entry up meanwhile.
            lib.m_browses[type] = Browse{context, callback};
        }
        try {
            lib.m_meshkeeper->StartBrowseP2PService(type, lib.m_cookie);
        } catch (...) {
            std::lock_guard<std::mutex> lock(lib.m_stateMutex);
            // Takes the entry back, or the next start for this type would find it and report
            // success without asking Meshkeeper.
            lib.m_browses.erase(type);
            throw;
        }
        return int(ZEL_P2P_OK);
    });
}

int zel_p2p_stop_service_browse(const char *type)
{
    if (!type)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_p2p_stop_service_browse", [&](Library &lib) {
        {
            std::lock_guard<std::mutex> lock(lib.m_stateMutex);
            // Removed first, so sightings still queued find no entry and are dropped. A callback
            // that already has its copy may still be running when this function returns, so the
            // context must not be freed on the strength of the return alone.
            lib.m_browses.erase(type);
        }
        lib.m_meshkeeper->StopBrowseP2PService(type, lib.m_cookie);
        return int(ZEL_P2P_OK);
    });
}

int zel_vexid_start_oauth_login_session(const char *client_id, const char *language,
                                        internal_zel_vexid_login_session *session)
{
    if (!session)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_vexid_start_oauth_login_session", [&](Library &lib) {
        // The names follow the order of the reply. The handle is what the verify and cancel
        // functions expect later.
        auto [returnUrl, loginUrl, header, postData, appid, handle] =
            lib.m_vexid->CreateOAuthVEXIDLoginSession(text(client_id), text(language));
        // reply_kind is the one field the caller sets beforehand, so it is saved across the memset
        // and put back. The session is written only after the call succeeded; a failure leaves it
        // untouched.
        const int32_t replyKind = session->reply_kind;
        std::memset(session, 0, sizeof *session);
        copyText(session->return_url, returnUrl);
        copyText(session->login_url, loginUrl);
        copyText(session->login_header, header);
        copyText(session->login_post_data, postData);
        copyText(session->appid_token, appid);
        session->handle = handle;
        session->reply_kind = replyKind;
        return int(ZEL_P2P_OK);
    });
}

int zel_vexid_verify_login_session_ex(int32_t handle, const char *response, uint32_t *error,
                                      zel_vexid_principal *principal)
{
    if (!response || !principal)
        return ZEL_P2P_INVALID_ARGUMENT;
    if (error)
        *error = 0;
    return withLibrary("zel_vexid_verify_login_session_ex", [&](Library &lib) {
        // Caught here only to get at the error number, then rethrown so that withLibrary turns the
        // error's name into the result. strtoul gives 0 for a message that does not begin with a
        // number.
        try {
            auto [loginError, path] =
                lib.m_vexid->VerifyVEXIDLoginSessionResponseEx(handle, response);
            if (error)
                *error = loginError;
            lib.readPrincipal(path, *principal);
        } catch (const sdbus::Error &e) {
            // A rejected reply carries the sign-in error number as the message.
            if (error)
                *error = uint32_t(std::strtoul(e.getMessage().c_str(), nullptr, 10));
            throw;
        }
        return int(ZEL_P2P_OK);
    });
}

int zel_vexid_cancel_login_session(int32_t handle)
{
    return withLibrary("zel_vexid_cancel_login_session", [&](Library &lib) {
        lib.m_vexid->CancelVEXIDLoginSession(handle);
        return int(ZEL_P2P_OK);
    });
}

int zel_vexid_logout_principal(const char *ecoidhash)
{
    if (!ecoidhash)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_vexid_logout_principal", [&](Library &lib) {
        lib.m_vexid->LogoutPrincipal(ecoidhash);
        return int(ZEL_P2P_OK);
    });
}

int zel_vexid_get_principal(const char *ecoidhash, zel_vexid_principal *principal)
{
    if (!ecoidhash || !principal)
        return ZEL_P2P_INVALID_ARGUMENT;
    return withLibrary("zel_vexid_get_principal", [&](Library &lib) {
        lib.readPrincipal(lib.m_vexid->GetPrincipal(ecoidhash), *principal);
        return int(ZEL_P2P_OK);
    });
}

} // extern "C"

// Services that clients register with Meshkeeper live as long as the client
// holds the lock file it named: the real program on a private bus withdraws a
// service once its lock is let go or its holder is killed, and leaves a
// service unwatched when its monitor names anything but a plain lock file of
// this user in the runtime folder.

#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_proxies.h"
#include "zel_p2p.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;

namespace {

// Tests append name, protocol and port, as in "svc-a:tcp:4000". Meshkeeper's log is the only
// evidence these tests have of a withdrawal, so a change to its wording breaks them.
const std::string kRemoved = "ThreadMonitorService Removing service: ";

size_t occurrences(const std::string &text, const std::string &line)
{
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// Waits until the log holds line (followed by a line end) count times.
bool logged(const std::string &line, size_t count = 1)
{
    // The line end makes the match exact at its tail: "Cookie: 1" is not satisfied by "Cookie:
    // 12". The whole log is counted, earlier lines included, so a repeated event needs a higher
    // count, and more matches than asked for also pass.
    return testsupport::waitUntil(
        [&] { return occurrences(meshkeeper_log(), line + "\r\n") >= count; });
}

// Looks once, without waiting, so it proves something only after the caller has waited for a line
// that would come later. It matches without a line end, so the start of a line is enough to fail
// it.
bool logHasNot(const std::string &line)
{
    return meshkeeper_log().find(line) == std::string::npos;
}

std::string lockFolder()
{
    // XDG_RUNTIME_DIR must be set. The result of mkdir is ignored because the folder usually
    // exists already; if it could not be made, opening a lock file in it fails visibly.
    const std::string folder = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/vantor";
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

// A lock file in the runtime folder, held as a client holds it.
class HeldLock
{
public:
    explicit HeldLock(const std::string &name, const std::string &folder = lockFolder())
        : name_(name), path_(folder + "/" + name)
    {
        lock();
    }
    ~HeldLock() { release(); }

    void lock()
    {
        // A flock belongs to the open file, not to the process: a program started from the test
        // that inherited this descriptor would keep the lock after release(), hence O_CLOEXEC.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << path_;
        // With LOCK_NB a lock still held elsewhere fails the test at once instead of hanging it.
        // Calling lock() again after a withdrawal thus also checks that Meshkeeper let go of the
        // file.
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path_;
    }
    void release()
    {
        // Closing the only descriptor drops the lock but leaves the file on disk. Setting fd_ to
        // -1 lets the destructor follow an explicit release without closing a reused descriptor.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Gives the bare file name even when the lock was made in another folder; such a lock has to
    // be named through path() or a relative path.
    std::string monitor() const { return "win32_mutex::" + name_; }
    const std::string &path() const { return path_; }

private:
    std::string name_, path_;
    int fd_ = -1;
};

class MonitorTest : public ::testing::Test
{
protected:
    // Protocol and port are fixed, which is why the expected log lines end in ":tcp:4000". A
    // refused registration surfaces as sdbus::Error.
    void registerService(const std::string &name, int32_t flags, const std::string &monitor,
                         const std::vector<uint8_t> &txt = {})
    {
        meshkeeper.RegisterP2PService(name, "tcp", 4000, txt, flags, monitor);
    }

    // Declared before the proxy, which is built on it and must be destroyed first.
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper{*connection};
};

} // namespace

TEST_F(MonitorTest, ReleasingTheLockWithdrawsTheServiceAndTheFileServesAgain)
{
    HeldLock held("client-a.lock");
    registerService("svc-a", 1, held.monitor());
    EXPECT_TRUE(logged("Monitor service: svc-a:tcp:4000"));
    EXPECT_TRUE(logHasNot(kRemoved + "svc-a:tcp:4000"));

    held.release();
    EXPECT_TRUE(logged(kRemoved + "svc-a:tcp:4000"));
    EXPECT_TRUE(logged("Unregister service: svc-a Cookie: 1"));

    // Meshkeeper gave the lock back with the service: the client takes it
    // again and registers anew.
    held.lock();
    registerService("svc-a", 1, held.monitor());
    // The first registration already left one such line, so only a count of 2 shows that the
    // second one is watched.
    EXPECT_TRUE(logged("Monitor service: svc-a:tcp:4000", 2));
    held.release();
    EXPECT_TRUE(logged(kRemoved + "svc-a:tcp:4000", 2));
}

TEST_F(MonitorTest, AKilledClientsServiceIsWithdrawn)
{
    const std::string path = lockFolder() + "/killed.lock";
    // The pipe holds the parent back until the child has the lock; registering earlier could find
    // the file missing or not yet locked.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        // The child must never run on into the test body, and pause() returns after a handled
        // signal, so it is called in a loop.
        for (;;)
            ::pause();
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    registerService("svc-killed", 0, "win32_mutex::killed.lock");
    EXPECT_TRUE(logged("Monitor service: svc-killed:tcp:4000"));

    // SIGKILL leaves the child no chance to clean up: the kernel closes its descriptor, and that
    // alone frees the lock.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(logged(kRemoved + "svc-killed:tcp:4000"));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(MonitorTest, TwoHundredWatchedServicesAreEachWithdrawn)
{
    // Held by pointer because a growing vector would copy HeldLock objects and destroy the old
    // ones, closing the descriptors the copies still use.
    std::vector<std::unique_ptr<HeldLock>> locks;
    for (int n = 0; n < 200; ++n) {
        locks.push_back(std::make_unique<HeldLock>("many-" + std::to_string(n) + ".lock"));
        registerService("many-" + std::to_string(n), 0, locks.back()->monitor());
    }
    EXPECT_TRUE(logged("Monitor service: many-199:tcp:4000"));
    for (const auto &lock : locks)
        lock->release();
    for (int n = 0; n < 200; ++n)
        EXPECT_TRUE(logged(kRemoved + "many-" + std::to_string(n) + ":tcp:4000")) << n;
    // Released together, they go in the order they were registered.
    const std::string log = meshkeeper_log();
    size_t previous = 0;
    for (int n = 0; n < 200; ++n) {
        // The colon after the number keeps "many-1" from matching "many-10". Every line was waited
        // for before the log was copied, so find() cannot return npos here, which would pass the
        // comparison below.
        const size_t at = log.find(kRemoved + "many-" + std::to_string(n) + ":tcp:4000\r\n");
        EXPECT_GT(at, previous) << n;
        previous = at;
    }
}

TEST_F(MonitorTest, MonitorsThatAreNoPlainLockFileOfThisUserStayUnwatched)
{
    // Each target is locked by this test and let go below: were any of them
    // watched, its service would be withdrawn.
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    // Lies one level above the lock folder, so "../x" reaches a file that exists and is locked;
    // only its place can be the reason to refuse it.
    HeldLock outside("x", runtime);
    HeldLock target("target.lock");
    // symlink and mkfifo fail on a name that exists, so these cases need a runtime folder without
    // leftovers from an earlier run.
    ASSERT_EQ(::symlink(target.path().c_str(), (lockFolder() + "/link.lock").c_str()), 0);
    ASSERT_EQ(::mkfifo((lockFolder() + "/fifo.lock").c_str(), 0600), 0);
    const struct
    {
        const char *service;
        std::string monitor;
    } unwatched[] = {
        {"svc-parent", "win32_mutex::../x"},
        {"svc-absolute", "win32_mutex::" + outside.path()},
        {"svc-link", "win32_mutex::link.lock"},
        {"svc-fifo", "win32_mutex::fifo.lock"},
        {"svc-missing", "win32_mutex::missing.lock"},
        {"svc-empty", "win32_mutex::"},
    };
    for (const auto &entry : unwatched) {
        // An unusable monitor does not fail the call: the service is registered all the same, as
        // the second log line below confirms.
        EXPECT_NO_THROW(registerService(entry.service, 0, entry.monitor)) << entry.service;
        // "win32_mutex::" is 13 characters long, so "win32_mutex::../x" leaves "../x", and the
        // bare prefix of svc-empty leaves an empty string, which substr still allows.
        EXPECT_TRUE(logHas("OpenMutexA failed.  Event: " + entry.monitor.substr(13) +
                           " Error: [OpenMutexA] [0x"))
            << entry.service;
        EXPECT_TRUE(
            logHas("Register new p2p service. Service: " + std::string(entry.service) + " "))
            << entry.service;
    }
    outside.release();
    target.release();

    // A watched service withdrawn after the release shows a full cycle passed.
    HeldLock sentinel("sentinel.lock");
    registerService("svc-sentinel", 0, sentinel.monitor());
    EXPECT_TRUE(logged("Monitor service: svc-sentinel:tcp:4000"));
    sentinel.release();
    EXPECT_TRUE(logged(kRemoved + "svc-sentinel:tcp:4000"));
    for (const auto &entry : unwatched)
        EXPECT_TRUE(logHasNot(kRemoved + entry.service)) << entry.service;
}

TEST_F(MonitorTest, FlagsMonitorKindsAndTxtData)
{
    HeldLock held("flags.lock");
    // Flags 3 turns on both Lan and Wan and 0 neither; the refused rows below show that 4 and -1
    // are not accepted. One held lock can serve as monitor for several services.
    registerService("svc-both", 3, held.monitor());
    EXPECT_TRUE(logged("register_p2p_service. Service: svc-both Protocol: tcp Port: 4000 Lan "
                       "Enabled: true Wan Enabled: true"));
    registerService("svc-neither", 0, held.monitor());
    EXPECT_TRUE(logged("register_p2p_service. Service: svc-neither Protocol: tcp Port: 4000 Lan "
                       "Enabled: false Wan Enabled: false"));

    // Each string is preceded by its length: 3 covers "b=2", the next 3 covers "a=1". Key b is
    // sent first so that the order in the log shows sorting and not arrival.
    const std::vector<uint8_t> txt{3, 'b', '=', '2', 3, 'a', '=', '1'};
    registerService("svc-txt", 0, held.monitor(), txt);
    // Read without waiting, so the txt lines must be in the log by the time the registration call
    // returns.
    const std::string log = meshkeeper_log();
    const auto a = log.find("[handle_register_p2p_service] found txt value:a\r\n");
    const auto b = log.find("[handle_register_p2p_service] found txt value:b\r\n");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b) << "keys in key order";

    // Empty strings are no fault; an empty TXT record is one of them.
    registerService("svc-empty-strings", 0, held.monitor(), {0, 3, 'c', '=', '3', 0});
    EXPECT_TRUE(logged("[handle_register_p2p_service] found txt value:c"));

    // In the first bad record below, "a=1" is well formed but the 4 after it promises four bytes
    // where two are left; one bad string refuses the whole record.
    const std::string badTxt = "[handle_register_p2p_service] Invalid txt data.";
    const struct
    {
        const char *line;
        int32_t flags;
        std::string monitor;
        std::vector<uint8_t> txt;
    } refused[] = {
        {"Unsupported flag.", 4, held.monitor(), {}},
        {"Unsupported flag.", -1, held.monitor(), {}},
        {"Unknown monitor.", 0, "", {}},
        {"Unknown monitor.", 0, "win32_mutex:flags.lock", {}},
        // A string running past the end, one without a key, one without "=".
        {badTxt.c_str(), 0, held.monitor(), {3, 'a', '=', '1', 4, 'b', '='}},
        {badTxt.c_str(), 0, held.monitor(), {3, 'a', '=', '1', 2, '=', 'x'}},
        {badTxt.c_str(), 0, held.monitor(), {1, 'a'}},
    };
    for (const auto &entry : refused) {
        // Several rows expect the same line, so each must add one of its own: if "Unsupported
        // flag." was there once before the -1 row, two are needed after it.
        const size_t before = occurrences(meshkeeper_log(), std::string(entry.line) + "\r\n");
        EXPECT_THROW(registerService("svc-refused", entry.flags, entry.monitor, entry.txt),
                     sdbus::Error)
            << entry.line;
        EXPECT_TRUE(logged(entry.line, before + 1)) << entry.line;
    }
    // Covers both registration lines, which contain "Service: " and the name: a refused call must
    // stop before either is written.
    EXPECT_TRUE(logHasNot("Service: svc-refused"));
}

TEST_F(MonitorTest, TheClientLibrarysServicesGoWithTheLibrary)
{
    ASSERT_EQ(zel_p2p_initialize(), ZEL_P2P_OK);
    zel_p2p_txt_record txt = nullptr;
    ASSERT_EQ(zel_p2p_txt_record_create(&txt), ZEL_P2P_OK);
    ASSERT_EQ(zel_p2p_txt_record_add_value(txt, "b", "2", 1), ZEL_P2P_OK);
    ASSERT_EQ(zel_p2p_txt_record_add_value(txt, "a", "1", 1), ZEL_P2P_OK);
    ASSERT_EQ(zel_p2p_register_existing_service("svc-lib", 0, "tcp", 4100, txt), ZEL_P2P_OK);
    // Released straight after the call, so the registration must not depend on the caller's record
    // any longer. The next one passes no record at all.
    zel_p2p_txt_record_release(txt);
    ASSERT_EQ(zel_p2p_register_existing_service("svc-lib2", 0, "udp", 4101, nullptr), ZEL_P2P_OK);
    EXPECT_TRUE(logged("Monitor service: svc-lib:tcp:4100"));
    EXPECT_TRUE(logged("Monitor service: svc-lib2:udp:4101"));

    // Neither service is unregistered by hand; the removal lines below come from Meshkeeper's
    // monitor, so ending the library has to let go of what it named as monitor.
    EXPECT_EQ(zel_p2p_uninitialize(), ZEL_P2P_OK);
    EXPECT_TRUE(logged(kRemoved + "svc-lib:tcp:4100"));
    EXPECT_TRUE(logged(kRemoved + "svc-lib2:udp:4101"));
}

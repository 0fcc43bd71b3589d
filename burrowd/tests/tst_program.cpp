// The burrowd program without its tunnel engine ("notunnel"): its command line, the
// start-up failures of its run sequence, the rendezvous file, the systemd unit and the
// stop; on the scripted DNS-SD world, driven through its setup file and control socket.
// What needs the engine (and so a network namespace of its own) is in tst_netns.

#include "BaseTraces.h"
#include "BurrowdRun.h"
#include "DataFolder.h"
#include "DiscoveryTraces.h"
#include "LocalApiTraces.h"
#include "ServiceOptions.h"
#include "ServiceTraces.h"
#include "TunnelAddress.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <zeldnssd/scripted.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

const std::string kOwnName(30, '0');

std::vector<uint32_t> FailedAttemptSteps(const std::vector<DecodedTraceRecord> &records)
{
    std::vector<uint32_t> steps;
    for (const auto &record : RecordsOf(records, traces::kStartupAttemptFailed))
        steps.push_back(record.values.at(1));
    return steps;
}

} // namespace

TEST(Options, FlagsAndDebugDependentSkips)
{
    struct Case
    {
        std::vector<std::string> words;
        ServiceOptions expected;
    };
    const auto with = [](auto change) {
        ServiceOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {{"nodns"}, ServiceOptions()},
        {{"debug", "nodns"}, with([](ServiceOptions &o) { o.debug = o.nodnsin = o.nodnsout = 1; })},
        {{"nodns", "debug"}, with([](ServiceOptions &o) { o.debug = 1; })},
        {{"debug", "nodnsout"}, with([](ServiceOptions &o) { o.debug = o.nodnsout = 1; })},
        {{"dbgsock", "5000", "debug"}, with([](ServiceOptions &o) {
             o.dbgsock = 5000;
             o.debug = 1;
         })},
        {{"notunnel", "service", "installservice", "removeservice", "registertetherkit",
          "unregistertetherkit"},
         with([](ServiceOptions &o) {
             o.notunnel = o.service = o.installservice = o.removeservice = 1;
             o.registertetherkit = o.unregistertetherkit = 1;
         })},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"burrowd"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        ServiceOptions options;
        ParseServiceOptions(argv.data(), static_cast<int>(argv.size()), options);
        EXPECT_EQ(std::memcmp(&options, &c.expected, sizeof options), 0) << c.words[0];
    }
}

TEST(Program, BadCommandLines)
{
    const BurrowdRun run;
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"Service"}, "Unknown arg 'Service'\n"},
        {{"notunnel", "dbgsock"}, "'dbgsock' needs parameter\n"},
        {{"notunnel", "--help"}, "Unknown arg '--help'\n"},
    };
    for (const auto &[args, message] : bad) {
        std::string output;
        EXPECT_EQ(RunToEnd(run, args, &output), 1) << args[0];
        EXPECT_EQ(output, message);
    }
    // "service" from a console (no service manager): the dispatcher cannot start.
    EXPECT_EQ(RunToEnd(run, {"service"}), 1);
}

TEST(Program, TenFailedAttemptsOfEachStartStepEndTheStart)
{
    struct Case
    {
        std::string setup;
        uint32_t step;
    };
    const Case cases[] = {
        {"fail call=browse error=-65563 count=-1\n", 1},
        {"conflict name=" + kOwnName + "\n", 2},
        {"fail call=registerrecord error=-65563 count=-1\n", 3},
    };
    std::vector<std::future<void>> runs;
    for (const Case &c : cases) {
        const std::string setup = c.setup;
        const uint32_t step = c.step;
        runs.push_back(std::async(std::launch::async, [setup, step] {
            const BurrowdRun run(setup);
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(RunToEnd(run, {"notunnel"}), 255) << step;
            // Ten attempts, 500 ms apart.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
            EXPECT_EQ(FailedAttemptSteps(run.Trace()), std::vector<uint32_t>(10, step));
        }));
    }
    // A step that succeeds within its ten attempts lets the start go on.
    const BurrowdRun run("fail call=browse error=-65563 count=3\n");
    auto child = run.Start({"notunnel"});
    ASSERT_TRUE(run.WaitForRendezvous());
    EXPECT_EQ(Stop(*child), 0);
    EXPECT_EQ(FailedAttemptSteps(run.Trace()), std::vector<uint32_t>(3, 1));
    for (auto &pending : runs)
        pending.get();
}

TEST(Program, NodnsSkipsBrowseAndRegistrationOnlyAfterDebug)
{
    {
        const BurrowdRun run;
        auto child = run.Start({"debug", "nodns", "notunnel"});
        ASSERT_TRUE(run.WaitForRendezvous());
        EXPECT_EQ(Stop(*child), 0);
        // No DNS-SD operation was started at all (the scripted world was never made).
        EXPECT_NE(access(run.control.c_str(), F_OK), 0);
        const auto records = run.Trace();
        EXPECT_TRUE(RecordsOf(records, traces::kBrowse).empty());
        EXPECT_TRUE(RecordsOf(records, traces::kRegister).empty());
    }
    {
        const BurrowdRun run;
        auto child = run.Start({"nodns", "debug", "notunnel"});
        ASSERT_TRUE(run.WaitForRendezvous());
        zeldnssd::scripted::ControlClient control(run.control);
        const auto lines = control.Send("registrations");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("name=" + kOwnName + " type=_tunnel._tcp"), std::string::npos);
        EXPECT_NE(lines[0].find(" host= port=0 "), std::string::npos); // the default host
        const auto records = control.Send("records");
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], "record name=" + kOwnName +
                                  ".local type=28 rdata=fd000000000000000000000000000000 "
                                  "if=0 flags=32 established=1");
        EXPECT_EQ(Stop(*child), 0);
    }
}

TEST(Program, RendezvousFileIsBurrowdsOwnAndLeadsToTheApi)
{
    const BurrowdRun run;
    // A stale file anyone may write is replaced; a folder others may write is tightened.
    mkdir((run.runtime + "/burrowd").c_str(), 0777);
    chmod((run.runtime + "/burrowd").c_str(), 0777);
    std::ofstream(run.Rendezvous()) << "stale";
    chmod(run.Rendezvous().c_str(), 0666);

    auto child = run.Start({"notunnel"});
    ASSERT_TRUE(testsupport::waitUntil([&] {
        struct stat st;
        return stat(run.Rendezvous().c_str(), &st) == 0 && st.st_size == 28;
    }));
    struct stat file, folder;
    ASSERT_EQ(stat(run.Rendezvous().c_str(), &file), 0);
    ASSERT_EQ(stat((run.runtime + "/burrowd").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_uid, geteuid());
    const std::string bytes = ReadWholeFile(run.Rendezvous());
    ASSERT_EQ(bytes.size(), sizeof(sockaddr_in6));
    EXPECT_EQ(bytes.substr(0, 2), std::string("\x0a\x00", 2));      // AF_INET6, little-endian
    EXPECT_EQ(bytes.substr(8, 16), std::string(15, '\0') + "\x01"); // ::1

    ApiClient client;
    ASSERT_TRUE(client.ConnectByRendezvous(run.Rendezvous()));
    ASSERT_TRUE(client.Greeting());
    ASSERT_TRUE(client.Send(2, Payload().String("Ext")));
    Frame frame;
    ASSERT_TRUE(client.Send(26) && client.WaitFor(27, frame));

    // A service put in through the control socket reaches the client unasked.
    zeldnssd::scripted::ControlClient control(run.control);
    Ipv6Address peer{};
    peer[0] = 0xfd;
    peer[15] = 9;
    const std::string host = MakeTunnelHostName(peer);
    ASSERT_TRUE(control.Ok("add-address host=" + host + " address=192.0.2.9"));
    ASSERT_TRUE(
        control.Ok("add-instance name=ext type=_kp2p._tcp subtypes=_Ext host=" + host + " port=7"));
    ASSERT_TRUE(client.WaitFor(4, frame));
    EXPECT_EQ(frame.payload.substr(0, host.size() + 5), host + '\0' + "ext" + '\0');

    // The stop ends the process with 0, flushes the trace and withdraws the file.
    EXPECT_EQ(Stop(*child), 0);
    EXPECT_NE(access(run.Rendezvous().c_str(), F_OK), 0);
    EXPECT_EQ(RecordsOf(run.Trace(), traces::kStopRequested).size(), 1u);
}

// One run at a time: a second start ends at once and leaves the first alone;
// a run killed as a crash would end it leaves its rendezvous file, which the
// next run clears at its start and replaces with its own.
TEST(Program, OneRunAtATimeAndAKilledRunsRendezvousIsCleared)
{
    const BurrowdRun run;
    auto first = run.Start({"notunnel"});
    ASSERT_TRUE(run.WaitForRendezvous());
    const std::string published = ReadWholeFile(run.Rendezvous());
    EXPECT_EQ(RunToEnd(run, {"notunnel"}), 255);
    EXPECT_EQ(RecordsOf(run.Trace(), traces::kRunLockHeld).size(), 1u);
    EXPECT_EQ(ReadWholeFile(run.Rendezvous()), published);
    ApiClient client;
    ASSERT_TRUE(client.ConnectByRendezvous(run.Rendezvous()));
    ASSERT_TRUE(client.Greeting());

    first->Signal(SIGKILL);
    int code = 0;
    ASSERT_TRUE(first->Wait(code));
    EXPECT_EQ(ReadWholeFile(run.Rendezvous()), published) << "left by the killed run";
    auto next = run.Start({"notunnel"});
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string bytes = ReadWholeFile(run.Rendezvous());
        return bytes.size() == sizeof(sockaddr_in6) && bytes != published;
    }));
    ApiClient again;
    ASSERT_TRUE(again.ConnectByRendezvous(run.Rendezvous()));
    ASSERT_TRUE(again.Greeting());
    EXPECT_EQ(Stop(*next), 0);
    EXPECT_EQ(RecordsOf(run.Trace(), traces::kStaleFileCleared).size(), 1u);
}

TEST(Program, ClientsWaitingWhileDescriptorsRunOutAreServedLater)
{
    const BurrowdRun run;
    auto env = run.Environment();
    ChildProcess child({"/usr/bin/prlimit", "--nofile=48:48", BURROWD, "notunnel"}, env, run.home);
    ASSERT_TRUE(run.WaitForRendezvous());
    std::vector<std::unique_ptr<ApiClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<ApiClient>());
        ASSERT_TRUE(clients.back()->ConnectByRendezvous(run.Rendezvous()));
    }
    // More clients than descriptors: the last ones wait in the listener's queue until
    // the others go.
    for (size_t i = 0; i + 1 < clients.size(); ++i)
        clients[i]->Close();
    EXPECT_TRUE(clients.back()->Greeting());
    child.Signal(SIGTERM);
    int code = -2;
    ASSERT_TRUE(child.Wait(code));
    EXPECT_FALSE(RecordsOf(run.Trace(), traces::kAcceptFailed).empty());
}

TEST(Program, AFolderSomeoneElseOwnsIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    const BurrowdRun run;
    const std::string folder = run.runtime + "/burrowd";
    mkdir(folder.c_str(), 0755);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    // Without a listener the client loop has nothing to serve: the run ends.
    EXPECT_EQ(RunToEnd(run, {"notunnel"}), 0);
    EXPECT_NE(access(run.Rendezvous().c_str(), F_OK), 0);
    const auto failures = RecordsOf(run.Trace(), traces::kRendezvousFailed);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(LongArguments(failures[0], "vvvs").at(1), "2"); // not Burrowd's folder
}

TEST(Program, InstallAndRemoveTheUnit)
{
    const BurrowdRun run;
    const std::string unit = run.units + "/burrowd.service";
    EXPECT_EQ(RunToEnd(run, {"installservice", "removeservice"}), 0); // only installs
    const std::string text = ReadWholeFile(unit);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    // A crash is no stop: the service manager starts it again a second later.
    EXPECT_NE(text.find("Restart=on-failure\nRestartSec=1\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"" + std::string(BURROWD) + "\" service\n"), std::string::npos);
    EXPECT_NE(text.find("WorkingDirectory=" + run.programData + "/Zelwerk/Tunnel Manager\n"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Installing again fails (traced) and leaves the unit as it was.
    EXPECT_EQ(RunToEnd(run, {"installservice"}), 0);
    EXPECT_EQ(ReadWholeFile(unit), text);
    EXPECT_EQ(RecordsOf(run.Trace(), traces::kInstallFailed).size(), 1u);

    // Removing: the stop fails without a service manager, the unit goes all the same.
    EXPECT_EQ(RunToEnd(run, {"removeservice"}), 0);
    EXPECT_NE(access(unit.c_str(), F_OK), 0);
    EXPECT_EQ(RunToEnd(run, {"removeservice"}), 0);
    EXPECT_EQ(RecordsOf(run.Trace(), traces::kRemoveFailed).size(), 1u);

    // A program path that leaves no room for " service" in 512 bytes installs nothing.
    std::string deep = run.home;
    while (deep.size() < 520)
        deep += "/" + std::string(60, 'd');
    ASSERT_TRUE(MakeFolders(deep));
    const std::string copy = deep + "/burrowd";
    ASSERT_EQ(link(BURROWD, copy.c_str()), 0);
    ChildProcess longPath({copy, "installservice"}, run.Environment(), run.home);
    int code = -2;
    ASSERT_TRUE(longPath.Wait(code));
    EXPECT_EQ(code, 0);
    EXPECT_NE(access(unit.c_str(), F_OK), 0);
    EXPECT_EQ(RecordsOf(run.Trace(), traces::kInstallPathTooLong).size(), 1u);
}

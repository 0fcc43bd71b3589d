// Trace flush on SIGTERM and crash dumps, with real child processes.

#include "CrashHandler.h"
#include "TraceDecoder.h"
#include "burrowd/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts helper programs with a chosen environment, lets them stop or crash, and checks the wait
// status and the files they leave. Spawn connects the helper's standard output to a pipe; the
// first line read from it is the path of the helper's trace file, which is decoded after the
// helper has ended. ReadLine therefore has to come before Wait, which closes the pipe. RunCrash
// wraps this sequence for the crash tests and adds the list of dumps.
extern char **environ;

using namespace burrowd;
using burrowd::test::ListFiles;
using burrowd::test::MakeTempFolder;
using burrowd::test::ReadWholeFile;

namespace {

// There is no destructor: Wait has to be called once, to reap the process and close the pipe.
// Copies share both, so only one of them may be waited on.
struct Child
{
    pid_t pid = -1;
    FILE *out = nullptr;

    // Blocks until a line or the end of output. An empty result means either a blank line or that
    // the child closed its output without writing more.
    std::string ReadLine()
    {
        char line[4096] = {};
        if (!fgets(line, sizeof line, out))
            return std::string();
        std::string text = line;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Returns the raw status for the WIFEXITED family of macros. Nothing reads the pipe while this
    // waits, so a child that fills it would block and never end.
    int Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        if (out)
            fclose(out);
        return status;
    }
};

Child Spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Inherited variables that the caller overrides are left out, because a name listed twice
        // would leave it open which value the child sees.
        if (env.count(name) == 0)
            environment.push_back(text);
    }
    for (const auto &[name, value] : env)
        environment.push_back(name + "=" + value);
    // These arrays point into args and environment, so environment must be complete first: growing
    // it later could move the strings.
    std::vector<char *> argv, envp;
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const auto &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end open, ReadLine would never see the end of output
    // after the child died.
    close(pipeFds[1]);
    child.out = fdopen(pipeFds[0], "r");
    return child;
}

} // namespace

TEST(StopSignal, SigtermFlushesEveryQueuedRecord)
{
    const uint32_t perThread = 30000;
    for (const char *mode : {"exit", "return"}) {
        const std::string programData = MakeTempFolder("programdata");
        Child child = Spawn({STOP_CHILD, std::to_string(perThread), mode},
                            {{"VANTOR_PROGRAMDATA", programData}});
        const std::string path = child.ReadLine();
        ASSERT_FALSE(path.empty()) << mode;
        kill(child.pid, SIGTERM);
        const int status = child.Wait();
        // A SIGTERM that the child did not handle would show as WIFSIGNALED instead.
        ASSERT_TRUE(WIFEXITED(status)) << mode;
        EXPECT_EQ(WEXITSTATUS(status), 0) << mode;

        const DecodedTrace trace = DecodeTraceFile(path);
        // Without clean-up at exit the stream is not finished, but every record the
        // program wrote before the stop was flushed by it.
        EXPECT_EQ(trace.streamEnded, std::string(mode) == "return") << mode;
        std::map<uint32_t, uint32_t> next;
        size_t count = 0;
        for (const auto &record : trace.records) {
            if (record.messageId != 0x097101)
                continue;
            // Each first value has its own sequence starting at 0, so a lost, repeated or
            // reordered record fails here: after 0 and 1, a 3 arrives where 2 is expected.
            ASSERT_EQ(record.values[1], next[record.values[0]]);
            next[record.values[0]]++;
            ++count;
        }
        // 4 * 30000 = 120000. The sequence check cannot notice records missing from the end; this
        // count does.
        EXPECT_EQ(count, 4 * perThread) << mode;
    }
}

namespace {

struct CrashRun
{
    int status;
    pid_t pid;
    std::string folder;
    std::string tracePath;
    std::vector<std::string> dumps;
};

CrashRun RunCrash(const std::string &mode, const std::string &programData,
                  const std::map<std::string, std::string> &extraEnv = {})
{
    std::map<std::string, std::string> env = extraEnv;
    // Set after the copy, so extraEnv cannot send the child to another folder than the one
    // searched below.
    env["VANTOR_PROGRAMDATA"] = programData;
    Child child = Spawn({CRASH_CHILD, mode, "500"}, env);
    CrashRun run;
    run.tracePath = child.ReadLine();
    run.pid = child.pid;
    run.status = child.Wait();
    run.folder = programData + "/Zelwerk/Tunnel Manager";
    run.dumps = ListFiles(run.folder, "burrowd-crash-");
    return run;
}

} // namespace

TEST(CrashDumps, ACrashLeavesANamedDumpAndTheTraceBeforeIt)
{
    const struct
    {
        const char *mode;
        int signal;
    } cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}, {"purevirtual", SIGABRT}};
    for (const auto &c : cases) {
        const time_t before = time(nullptr);
        const CrashRun run = RunCrash(c.mode, MakeTempFolder("programdata"));
        const time_t after = time(nullptr);
        ASSERT_TRUE(WIFSIGNALED(run.status)) << c.mode;
        EXPECT_EQ(WTERMSIG(run.status), c.signal) << c.mode;
        ASSERT_EQ(run.dumps.size(), 1u) << c.mode;

        // burrowd-crash-Y-M-D-h-m-s.PID.dmp, local time without leading zeros.
        bool nameMatches = false;
        // The name holds the second of the crash, known only to lie between before and after, so
        // each second in that range is tried.
        for (time_t t = before; t <= after; ++t) {
            struct tm local;
            localtime_r(&t, &local);
            nameMatches |=
                run.folder + "/" + run.dumps[0] == CrashDumpFileName(run.folder, local, run.pid);
        }
        EXPECT_TRUE(nameMatches) << run.dumps[0];
        // Checks the format without relying on CrashDumpFileName: five fields follow the year,
        // each either 0 or without a leading zero, as in 2021-3-5-0-7-9.
        EXPECT_TRUE(std::regex_match(
            run.dumps[0], std::regex(R"(burrowd-crash-\d{4}(-[1-9]\d?|-0){5}\.\d+\.dmp)")))
            << run.dumps[0];

        const std::string dump = ReadWholeFile(run.folder + "/" + run.dumps[0]);
        EXPECT_NE(dump.find("type: 260"), std::string::npos) << c.mode;
        EXPECT_NE(dump.find("signal: " + std::to_string(c.signal)), std::string::npos) << c.mode;
        EXPECT_NE(dump.find("rip"), std::string::npos);
        EXPECT_NE(dump.find("backtrace:"), std::string::npos);
        EXPECT_NE(dump.find("threads:"), std::string::npos);
        EXPECT_NE(dump.find("maps:"), std::string::npos);

        // The records queued before the fault reached the trace file first.
        const DecodedTrace trace = DecodeTraceFile(run.tracePath);
        size_t before_crash = 0;
        for (const auto &record : trace.records)
            before_crash += record.messageId == 0x097201;
        EXPECT_EQ(before_crash, 500u) << c.mode;
    }
}

TEST(CrashDumps, DumpDebugVariableChoosesTheFirstType)
{
    // Only the exact words 1, 2 and 3 change the type. Out-of-range numbers, text and trailing
    // characters ("1x") give the same 260 as an unset variable.
    const struct
    {
        const char *value;
        unsigned type;
    } cases[] = {{"1", 839}, {"2", 837}, {"3", 261},    {"4", 260},
                 {"0", 260}, {"5", 260}, {"word", 260}, {"1x", 260}};
    for (const auto &c : cases)
        EXPECT_EQ(CrashDumpType(CrashDumpStartIndex(c.value)), c.type) << c.value;
    EXPECT_EQ(CrashDumpType(CrashDumpStartIndex(nullptr)), 260u);

    const CrashRun run =
        RunCrash("segv", MakeTempFolder("programdata"), {{"BURROWD_DUMP_DEBUG", "1"}});
    ASSERT_EQ(run.dumps.size(), 1u);
    const std::string dump = ReadWholeFile(run.folder + "/" + run.dumps[0]);
    EXPECT_NE(dump.find("type: 839\n"), std::string::npos);
    EXPECT_NE(dump.find("descriptors:"), std::string::npos);
}

TEST(CrashDumps, OnlyTheNewestDumpsAreKept)
{
    const std::string programData = MakeTempFolder("programdata");
    const std::string folder = programData + "/Zelwerk/Tunnel Manager";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    // Twelve older dumps; their names do not sort by age, their times do.
    for (int i = 0; i < 12; ++i) {
        // Month and age run in opposite directions: i = 0 is month 12 with the oldest time, i = 11
        // is month 1 with the newest. Pruning by name would keep the wrong files.
        const std::string path =
            folder + "/burrowd-crash-2020-" + std::to_string(12 - i) + "-1-0-0-0.1.dmp";
        std::ofstream(path) << "old";
        const timespec times[2] = {{1600000000 + i * 60, 0}, {1600000000 + i * 60, 0}};
        // Done after the temporary stream has closed, since its write would set the modification
        // time to now.
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    const CrashRun run = RunCrash("segv", programData);
    // Twelve old dumps and the new one make 13; with the three oldest gone, nine old ones and the
    // new one remain, so the loops below rely on kKeptDumps being 10.
    ASSERT_EQ(run.dumps.size(), kKeptDumps);
    const auto kept = [&](int i) {
        return std::count(run.dumps.begin(), run.dumps.end(),
                          "burrowd-crash-2020-" + std::to_string(12 - i) + "-1-0-0-0.1.dmp") == 1;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(kept(i)) << i; // the three oldest went
    for (int i = 3; i < 12; ++i)
        EXPECT_TRUE(kept(i)) << i;
}

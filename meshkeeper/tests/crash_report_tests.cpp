/*
 * Runs a small helper program that dies of a real signal, then checks the report and dump it left.
 * The process tests copy the helper into a fresh folder, start it with pipes on its standard input
 * and output and its own TMPDIR, and collect its status with wait_for before reading files,
 * because the writing is over only once the child has ended. The last test starts no child and
 * checks the formatting functions directly.
 */
#include "devedaz_utility/devedaz_utility.h"
#include "system/exception_report.h"
#include "test_folders.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;

extern char **environ;

namespace {

// A copy of the helper in folder, so that its executable folder is the test's.
std::string copy_helper(const std::string &folder)
{
    // The name is appended as is, so folder has to end in a slash.
    const std::string target = folder + "meshkeeper_crash_helper";
    fs::copy_file(std::getenv("MESHKEEPER_CRASH_HELPER"), target);
    return target;
}

// UTF-16LE without its byte-order mark -> narrow text (the report is ASCII here).
std::string report_text_of(const std::string &path)
{
    const std::string raw = du::read_file(path);
    // Returning a message instead of an empty text lets a failed comparison show the cause.
    if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0xFF ||
        static_cast<unsigned char>(raw[1]) != 0xFE)
        return "no byte-order mark";
    std::string text;
    // Starts after the two mark bytes and drops an odd last byte. The bytes 41 00 give 'A'; 41 01
    // has a non-zero high byte and gives '?'.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
        text += raw[i + 1] ? '?' : raw[i];
    return text;
}

struct child
{
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
};

child start(const std::string &program, const std::string &mode, const std::string &temp)
{
    int in[2], out[2];
    EXPECT_EQ(0, ::pipe(in));
    EXPECT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order added. Its copies of the parent's ends are closed,
    // or the child would hold the write end of its own input and never see end of file there.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        // An inherited TMPDIR is left out so that the one added below is the only one. Comparing
        // seven characters includes the equals sign, so a name such as TMPDIRS is kept.
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            env_text.push_back(*e);
    }
    env_text.push_back("TMPDIR=" + temp);
    // Pointers are taken only when env_text is complete, since a later push_back could move the
    // strings. Both vectors must live until the spawn call returns.
    std::vector<char *> env;
    for (auto &e : env_text)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    std::string arg0 = program, arg1 = mode;
    char *argv[] = {&arg0[0], &arg1[0], nullptr};
    child c;
    EXPECT_EQ(0, posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv, env.data()));
    // The child has its own descriptors now. The parent closes the ends it handed over, as an open
    // out[1] here would keep c.out from ever reaching end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Blocks until the child ends and returns the raw wait status. The input pipe closes only
// afterwards, so a child waiting for a line must get it before this call.
int wait_for(child &c)
{
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.in);
    ::close(c.out);
    return status;
}

} // namespace

TEST(CrashReport, CrashingChildLeavesReportAndDump)
{
    const std::string folder = fresh_folder("crash-exe");
    const std::string temp = fresh_folder("crash-temp");
    child c = start(copy_helper(folder), "segv", temp);
    const int status = wait_for(c);
    // A helper that survives its bad write returns 5, so this also shows that the handler still
    // lets the signal end the process.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));

    const std::string text = report_text_of(folder + "Meshkeeper_ERRORLOG.TXT");
    EXPECT_EQ(0u, text.find("meshkeeper_crash_helper caused an Access Violation (0xc0000005) \r\n"
                            "in module meshkeeper_crash_helper at "))
        << text.substr(0, 300);
    for (const char *part :
         {"Exception handler called in Meshkeeper.\r\n", "Error occurred at ",
          "Operating system:  ", "Write to location 00000010 caused an access violation.\r\n",
          "\r\nContext:\r\n", "\r\nBytes at CS:EIP:\r\n", "\r\n\r\nStack:\r\n0x", "Module 1\r\n",
          "Version Information:\r\n"})
        EXPECT_NE(std::string::npos, text.find(part)) << part;
    const std::string end = "\r\n===== [end of ERRORLOG.TXT] =====\r\n";
    // Without this stop, a report shorter than the ending would make the unsigned subtraction
    // below wrap, and substr would throw.
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(end, text.substr(text.size() - end.size()));

    const std::string dump = du::read_file(folder + "Meshkeeper_CRASH.DMP");
    EXPECT_NE(std::string::npos, dump.find("signal: 11"));
    EXPECT_NE(std::string::npos, dump.find("backtrace:\n"));
    EXPECT_NE(std::string::npos, dump.find("maps:\n"));
    EXPECT_FALSE(fs::exists(temp + "Meshkeeper_ERRORLOG.TXT"));
}

TEST(CrashReport, GoesToTheTemporaryFolderWhenTheExecutableFolderFails)
{
    const std::string folder = fresh_folder("crash-gone");
    const std::string temp = fresh_folder("crash-temp2");
    child c = start(copy_helper(folder), "wait-segv", temp);
    char ready[6] = {};
    // The helper prints "ready" and a newline, six bytes, only after installing its handler, so
    // the folder is not removed too early.
    ASSERT_EQ(6, ::read(c.out, ready, 6));
    fs::remove_all(folder); // the executable's folder is gone
    ASSERT_EQ(1, ::write(c.in, "\n", 1));
    const int status = wait_for(c);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(std::string::npos,
              report_text_of(temp + "Meshkeeper_ERRORLOG.TXT").find("an Access Violation"));
    EXPECT_TRUE(fs::exists(temp + "Meshkeeper_CRASH.DMP"));
}

TEST(CrashReport, OnlyTheFirstCallReports)
{
    const std::string folder = fresh_folder("crash-twice");
    child c = start(copy_helper(folder), "twice", fresh_folder("crash-temp3"));
    const int status = wait_for(c);
    ASSERT_TRUE(WIFEXITED(status));
    // The helper exits with 3 if the first report cannot be renamed, so 0 means that it was
    // written. The second call must then leave the original name unused.
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(fs::exists(folder + "first_ERRORLOG.TXT"));
    EXPECT_FALSE(fs::exists(folder + "Meshkeeper_ERRORLOG.TXT"));
}

TEST(CrashReport, Formatting)
{
    report_text out(-1);
    write_access_violation(out, 1, 0x10);
    write_access_violation(out, 0, 0xdeadbeef);
    // The words print as numbers, but the text column follows memory order: 0x64636261 is stored
    // as 61 62 63 64, "abcd", and 0x00414243 gives "CBA" and a dot for the zero byte.
    const std::uint32_t words[] = {0x64636261, 0x00414243};
    write_stack_dump(out, words, 2, 0x1000);
    out.flush();
    EXPECT_EQ("Write to location 00000010 caused an access violation.\r\n"
              "Read from location deadbeef caused an access violation.\r\n"
              "\r\n\r\nStack:\r\n"
              "0x00001000: 64636261 00414243                   abcdCBA.\r\n"
              "\r\n",
              out.captured());

    // For SIGFPE the signal number is not enough: the code tells integer from float division.
    // SIGABRT stands for signals without a description of their own.
    const struct
    {
        int signal;
        int code;
        const char *text;
    } cases[] = {{SIGSEGV, SEGV_MAPERR, "an Access Violation"},
                 {SIGFPE, FPE_INTDIV, "an Integer Divide by Zero"},
                 {SIGFPE, FPE_FLTDIV, "a Float Divide by Zero"},
                 {SIGILL, ILL_ILLOPC, "an Illegal Instruction"},
                 {SIGBUS, BUS_ADRALN, "a Datatype Misalignment"},
                 {SIGTRAP, 0, "a Breakpoint"},
                 {SIGABRT, 0, "an Unknown exception type"}};
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, exception_description(exception_code_for(c.signal, c.code)))
            << c.signal;
}

/*
 * Starts programs with posix_spawn and gathers their standard output through a pipe, which is read
 * when Output is called or Wait succeeds. Once reaped_ is set, pid_ no longer names the child, so
 * signalling and waiting check it first. Command and PhoneNamespace build on ChildProcess; Create
 * has to succeed before In gives a usable command. The remaining functions read trace files back
 * and pick records from them.
 */
#include "ProcessSupport.h"

#include "TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace burrowd::test {

// args must not be empty, and args[0] has to be a path, since posix_spawn does not search PATH.
// Throws when the pipe or the program cannot be started.
ChildProcess::ChildProcess(const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env, const std::string &folder)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Inherited variables that env names are left out here and added below only with a
        // non-empty value: with A=1 inherited, {A: ""} removes A and {A: "2"} leaves just A=2.
        if (env.count(text.substr(0, text.find('='))) == 0)
            environment.push_back(text);
    }
    for (const auto &[name, value] : env)
        if (!value.empty())
            environment.push_back(name + "=" + value);
    // These arrays point into the strings of args and environment, which must stay unchanged until
    // the spawn. Both need a closing null pointer.
    std::vector<char *> argv, envp;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of started programs; the copy that dup2 puts on
    // standard output does not inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the pipe reports its end once the last writer in the
    // child's processes is gone.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (result != 0)
        throw std::runtime_error("cannot start " + args[0]);
}

ChildProcess::~ChildProcess()
{
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends, and no zombie is left.
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

std::string ChildProcess::Output()
{
    for (;;) {
        pollfd fd{out_, POLLIN, 0};
        // A zero timeout makes this a check without waiting. output_ keeps growing, so a call
        // returns everything since the start, not just the new part.
        if (poll(&fd, 1, 0) <= 0)
            break;
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0)
            break;
        output_.append(chunk, static_cast<size_t>(got));
    }
    return output_;
}

// Checks every 20 ms. On a timeout the child keeps running and code is left untouched.
bool ChildProcess::Wait(int &code, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Fetches what the child left in the pipe before it ended.
    Output();
    code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return true;
}

// May reap the child itself; the status is kept, so a later Wait still gets the exit code.
bool ChildProcess::Running()
{
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

void ChildProcess::Signal(int signal)
{
    // After reaping, the system may give the number to another process.
    if (!reaped_)
        kill(pid_, signal);
}

bool PhoneNamespace::Create(const std::string &deskIp, const std::string &phoneIp, bool ownRun)
{
    // unshare and the shell both exec in place, so the holder's pid stays that of the process
    // inside the new namespaces.
    holder = std::make_unique<ChildProcess>(
        ownRun ? std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation",
                                          "private", "/bin/sh", "-c",
                                          "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                                          "echo ready && exec sleep 3600"}
               : std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                                          "echo ready && exec sleep 3600"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The word comes only after the namespaces, and with ownRun the mounts, are set up; entering
    // earlier could reach the old ones.
    while (holder->Output() != "ready\n") {
        if (std::chrono::steady_clock::now() > deadline || !holder->Running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string pid = std::to_string(holder->Pid());
    enter = {"/usr/bin/nsenter", "-t", pid, "-n"};
    if (ownRun)
        enter.push_back("-m");
    enter.push_back("--");
    // The order matters: the pair must exist before p0 can move, and p0 must have moved before the
    // phone's commands can find it there.
    const std::vector<std::vector<std::string>> desk{
        {"/sbin/ip", "link", "set", "lo", "up"},
        {"/sbin/ip", "link", "add", "d0", "type", "veth", "peer", "name", "p0"},
        {"/sbin/ip", "link", "set", "p0", "netns", pid},
        {"/sbin/ip", "addr", "add", deskIp + "/24", "dev", "d0"},
        {"/sbin/ip", "link", "set", "d0", "up"}};
    const std::vector<std::vector<std::string>> phone{
        {"/sbin/ip", "link", "set", "lo", "up"},
        {"/sbin/ip", "addr", "add", phoneIp + "/24", "dev", "p0"},
        {"/sbin/ip", "link", "set", "p0", "up"}};
    for (const auto &args : desk)
        if (Command(args) != 0)
            return false;
    for (const auto &args : phone)
        if (Command(In(args)) != 0)
            return false;
    return true;
}

std::vector<std::string> PhoneNamespace::In(std::vector<std::string> args) const
{
    // {"ip", "link"} becomes nsenter -t PID -n -- ip link; the "--" keeps the command's own
    // options from nsenter.
    args.insert(args.begin(), enter.begin(), enter.end());
    return args;
}

int Command(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
            std::string *output)
{
    ChildProcess child(args, env);
    int code = -2;
    // On a timeout the child's destructor kills it, and output is not written. A death by signal
    // gives -1 instead.
    if (!child.Wait(code, std::chrono::seconds(30)))
        return -2;
    if (output)
        *output = child.Output();
    return code;
}

std::vector<DecodedTraceRecord> ReadTrace(const std::string &programData)
{
    const std::string folder = programData + "/Zelwerk/Tunnel Manager";
    std::vector<DecodedTraceRecord> records;
    // Records follow the sorted file names, and within a file their decoded order.
    for (const std::string &file : ListFiles(folder, "zeltun-")) {
        const DecodedTrace trace = DecodeTraceFile(folder + "/" + file);
        records.insert(records.end(), trace.records.begin(), trace.records.end());
    }
    return records;
}

std::vector<DecodedTraceRecord> RecordsOf(const std::vector<DecodedTraceRecord> &records,
                                          const TraceDescriptor &descriptor)
{
    std::vector<DecodedTraceRecord> found;
    for (const DecodedTraceRecord &record : records)
        if (record.messageId == descriptor.MessageId())
            found.push_back(record);
    return found;
}

std::vector<std::string> LongArguments(const DecodedTraceRecord &record, const char *kinds)
{
    std::vector<std::string> arguments;
    SplitLargePayload(record.payload, kinds, arguments);
    return arguments;
}

} // namespace burrowd::test

/*
 * Starts a child with posix_spawn, keeps the read end of a pipe joined to its standard output, and
 * polls for its end. Wait() and Running() both may collect the exit status. They share reaped_ and
 * status_, so whichever sees the end first keeps the result for the other.
 */
#include "base/ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env, const std::string &folder)
{
    std::vector<std::string> environment;
    // Inherited variables that env names are left out here and the non-empty ones added below:
    // with A=1 inherited, {A: "2"} gives A=2 and {A: ""} gives no A.
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (env.count(text.substr(0, text.find('='))) == 0)
            environment.push_back(text);
    }
    for (const auto &[name, value] : env)
        if (!value.empty())
            environment.push_back(name + "=" + value);
    // These pointers refer into args and environment, so neither may change before the spawn.
    std::vector<char *> argv, envp;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on its standard
    // output lacks the flag and survives.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // There is no PATH search: args[0] must be the program's path.
    const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this write end stayed open, read() could never report end of file.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (result != 0)
        throw std::runtime_error("cannot start " + args[0]);
}

ChildProcess::~ChildProcess()
{
    // An unreaped child still owns its pid, so the kill cannot hit another process.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

std::string ChildProcess::Output()
{
    for (;;) {
        // A zero timeout makes this take only what is there now. The text adds up over calls, and
        // each call returns all of it.
        pollfd fd{out_, POLLIN, 0};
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

bool ChildProcess::Wait(int &code, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        // The child is checked before the clock, so a zero timeout still notices one that has
        // ended.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Output();
    code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return true;
}

bool ChildProcess::Running()
{
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

void ChildProcess::Signal(int signal)
{
    // After reaping, the system may give the pid to another process.
    if (!reaped_)
        kill(pid_, signal);
}

int Command(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
            std::string *output)
{
    ChildProcess child(args, env);
    int code = -2;
    // On a timeout *output stays untouched, and leaving the function destroys child, which kills
    // the process.
    if (!child.Wait(code, std::chrono::seconds(30)))
        return -2;
    if (output)
        *output = child.Output();
    return code;
}

} // namespace testsupport

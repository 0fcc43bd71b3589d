// A network namespace of the test process's own, made at start: as root
// directly, otherwise inside a user namespace of its own (where the process is
// root). It vanishes with the process.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Runs "ip" with the arguments; its exit status, -1 when it could not run.
inline int ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool write_proc_text(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Call before any thread starts.
inline bool enter_private_network()
{
    if (::geteuid() == 0)
        return ::unshare(CLONE_NEWNET) == 0;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    write_proc_text("/proc/self/setgroups", "deny");
    return write_proc_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Enters the namespace and sets it up with "ip" commands; false, after a line
// on the standard error, when any of it fails.
inline bool make_private_network(const std::vector<std::vector<std::string>> &setup)
{
    if (!enter_private_network()) {
        std::perror("unable to make a network namespace");
        return false;
    }
    for (const auto &step : setup) {
        if (ip(step) != 0) {
            std::fprintf(stderr, "network set-up failed at: ip %s %s\n", step[0].c_str(),
                         step[1].c_str());
            return false;
        }
    }
    return true;
}

// The simulated phone as a child of a test: started with the test's arguments,
// signalled (SIGUSR1 unplugs it from USB, SIGUSR2 plugs it in again) and killed
// with this object. Its output goes to the test's output.
#pragma once

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

class phonesim_process
{
public:
    phonesim_process() = default;
    ~phonesim_process() { stop(); }
    phonesim_process(const phonesim_process &) = delete;
    phonesim_process &operator=(const phonesim_process &) = delete;

    bool start(std::vector<std::string> arguments)
    {
        stop();
        arguments.insert(arguments.begin(), PHONESIM_PROGRAM);
        std::vector<char *> argv;
        for (auto &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PHONESIM_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void signal(int number)
    {
        if (pid_ > 0)
            ::kill(pid_, number);
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

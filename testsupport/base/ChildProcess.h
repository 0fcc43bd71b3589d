#pragma once

// Child processes for tests: started with an argument vector and extra environment,
// their standard output captured, waited for with a deadline.

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ChildProcess
{
public:
    // env: variables to set (an empty value removes one); folder: the working folder.
    ChildProcess(const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env = {},
                 const std::string &folder = std::string());
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }
    // The exit code (-1 when it was killed by a signal), or nothing when it is still
    // running at the deadline.
    bool Wait(int &code, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool Running();
    void Signal(int signal);
    // What the child wrote to its standard output so far.
    std::string Output();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs a command to its end (30 s at most): its exit code, -2 when it did not end.
int Command(const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env = {}, std::string *output = nullptr);

} // namespace testsupport

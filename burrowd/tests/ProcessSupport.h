#pragma once

// Child processes for tests: started with an argument vector and extra environment,
// their standard output captured, waited for with a deadline; and Burrowd's trace
// file read back.

#include "TraceDecoder.h"
#include "TraceFormat.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace burrowd::test {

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

// The configuration of a private system bus (dbus-daemon --config-file) that lets
// anyone own any name.
inline constexpr const char *kPrivateSystemBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs a command to its end (30 s at most): its exit code, -2 when it did not end.
int Command(const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env = {}, std::string *output = nullptr);

// "The phone": a network namespace of its own, kept by a holder process, joined to the
// test's namespace by veth (d0 here with deskIp/24, p0 there with phoneIp/24), loopback
// up on both sides. With ownRun the phone also has a mount namespace with an empty /run
// (for a daemon of its own there, such as avahi-daemon).
struct PhoneNamespace
{
    bool Create(const std::string &deskIp, const std::string &phoneIp, bool ownRun = false);
    // The command run inside the namespace.
    std::vector<std::string> In(std::vector<std::string> args) const;

    std::unique_ptr<ChildProcess> holder;
    std::vector<std::string> enter;
};

// The records of every trace file in Burrowd's data folder under programData.
std::vector<DecodedTraceRecord> ReadTrace(const std::string &programData);
// Records of one message.
std::vector<DecodedTraceRecord> RecordsOf(const std::vector<DecodedTraceRecord> &records,
                                          const TraceDescriptor &descriptor);
// The arguments of a long record as text, by the descriptor's kinds.
std::vector<std::string> LongArguments(const DecodedTraceRecord &record, const char *kinds);

} // namespace burrowd::test

/*
 * Builds a second network namespace held open by a sleeping child process, then links it to the
 * current one with a veth pair. Create() fills enter, the nsenter prefix that In() puts before a
 * command, so In() is useful only after it. Destroying holder kills the sleeper.
 */
#include "base/Netns.h"

#include <thread>

namespace testsupport {

bool PhoneNamespace::Create(const std::string &deskIp, const std::string &phoneIp, bool ownRun)
{
    holder = std::make_unique<ChildProcess>(
        ownRun ? std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation",
                                          "private", "/bin/sh", "-c",
                                          "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                                          "echo ready && exec sleep 3600"}
               : std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                                          "echo ready && exec sleep 3600"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // "ready" is printed after unshare has done its work. Entering earlier could reach the old
    // namespace.
    while (holder->Output() != "ready\n") {
        if (std::chrono::steady_clock::now() > deadline || !holder->Running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // unshare and the shell each replace themselves through exec, so this pid is the sleeper
    // inside the namespace.
    const std::string pid = std::to_string(holder->Pid());
    enter = {"/usr/bin/nsenter", "-t", pid, "-n"};
    if (ownRun)
        enter.push_back("-m");
    enter.push_back("--");
    // Order matters: the pair must exist before p0 can move, and p0 must have moved before the
    // phone commands configure it.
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
    args.insert(args.begin(), enter.begin(), enter.end());
    return args;
}

} // namespace testsupport

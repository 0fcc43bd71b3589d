#pragma once

// One namespace's DNS-SD: a system bus of its own and an avahi-daemon on it that
// speaks mDNS on one interface. The namespace needs a /run of its own (avahi-daemon
// keeps its pid file and socket in /run/avahi-daemon).

#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace burrowd::test {

struct AvahiSide
{
    std::vector<std::string> prefix; // nsenter into the namespace, or nothing
    std::string home;                // a folder for the configuration files
    std::string bus;                 // the system bus's address, once started
    std::string hostName;
    std::unique_ptr<ChildProcess> busDaemon;
    std::unique_ptr<ChildProcess> avahi;

    std::vector<std::string> In(std::vector<std::string> args) const
    {
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return args;
    }
    std::map<std::string, std::string> Env() const { return {{"DBUS_SYSTEM_BUS_ADDRESS", bus}}; }

    // The bus, then avahi-daemon answering for host on interface.
    bool Start(const std::string &host, const std::string &interface)
    {
        std::ofstream(home + "/bus.conf") << kPrivateSystemBusConfig;
        std::ofstream(home + "/avahi.conf")
            << "[server]\nhost-name=" << host << "\nallow-interfaces=" << interface
            << "\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\n"
               "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
        busDaemon = std::make_unique<ChildProcess>(
            In({"/usr/bin/dbus-daemon", "--config-file=" + home + "/bus.conf", "--nofork",
                "--print-address=1"}));
        if (!testsupport::waitUntil([&] {
                const std::string out = busDaemon->Output();
                if (out.find('\n') != std::string::npos)
                    bus = out.substr(0, out.find('\n'));
                return !bus.empty();
            }))
            return false;
        hostName = host;
        return StartAvahi();
    }
    // The daemon alone (again, after it was killed).
    bool StartAvahi()
    {
        avahi =
            std::make_unique<ChildProcess>(In({"/usr/sbin/avahi-daemon", "-f", home + "/avahi.conf",
                                               "--no-drop-root", "--no-chroot", "--no-rlimits"}),
                                           Env());
        // Running once it answers for its own host name.
        return testsupport::waitUntil(
            [&] {
                return Command(In({"/usr/bin/avahi-resolve", "-4", "-n", hostName + ".local"}),
                               Env()) == 0;
            },
            std::chrono::seconds(60));
    }
    // avahi-publish with these arguments, running until the returned process ends.
    std::unique_ptr<ChildProcess> Publish(const std::vector<std::string> &args) const
    {
        std::vector<std::string> command{"/usr/bin/avahi-publish"};
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(In(command), Env());
    }
};

} // namespace burrowd::test

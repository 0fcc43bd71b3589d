#pragma once

// One run of the burrowd program (the test target defines BURROWD, its path) with
// folders of its own and the scripted DNS-SD world, and the ways tests end it.
// Its sockets are in a short folder of their own (a socket's path holds 108
// bytes at most, and the test's home is below the build tree).

#include "base/Folders.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef BURROWD
#error "BURROWD names the program under test"
#endif

namespace burrowd::test {

// One burrowd run with folders of its own and the scripted DNS-SD world.
struct BurrowdRun
{
    std::string home = MakeTempFolder("burrowd");
    std::string programData = home + "/programdata";
    std::string runtime = home + "/run";
    std::string units = home + "/units";
    std::string sockets = testsupport::MakeSocketFolder("burrowd");
    std::string control = sockets + "/dnssd.sock";
    std::string setup = home + "/dnssd.setup";

    BurrowdRun(const std::string &setupLines = std::string())
    {
        mkdir(runtime.c_str(), 0755);
        mkdir(units.c_str(), 0755);
        std::ofstream(setup) << setupLines;
    }
    std::map<std::string, std::string> Environment() const
    {
        return {{"VANTOR_PROGRAMDATA", programData},
                {"VANTOR_RUNDIR", runtime},
                {"VANTOR_SYSTEMD_UNIT_DIR", units},
                {"ZELDNSSD_SCRIPTED", control},
                {"ZELDNSSD_SCRIPTED_SETUP", setup},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/no-bus"},
                {"NOTIFY_SOCKET", ""}};
    }
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string> &args,
                                        std::map<std::string, std::string> extra = {}) const
    {
        std::vector<std::string> argv{BURROWD};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = Environment();
        for (const auto &[name, value] : extra)
            env[name] = value;
        return std::make_unique<ChildProcess>(argv, env, home);
    }
    std::string Rendezvous() const { return runtime + "/burrowd/_zel_vtlib"; }
    bool WaitForRendezvous() const
    {
        struct stat st;
        return testsupport::waitUntil([&] { return stat(Rendezvous().c_str(), &st) == 0; });
    }
    std::vector<DecodedTraceRecord> Trace() const { return ReadTrace(programData); }
};

inline int RunToEnd(const BurrowdRun &run, const std::vector<std::string> &args,
                    std::string *output = nullptr)
{
    auto child = run.Start(args);
    int code = -2;
    EXPECT_TRUE(child->Wait(code));
    if (output)
        *output = child->Output();
    return code;
}

// Stops a running burrowd as the service manager would and returns its exit code.
inline int Stop(ChildProcess &child)
{
    child.Signal(SIGTERM);
    int code = -2;
    EXPECT_TRUE(child.Wait(code));
    return code;
}

} // namespace burrowd::test

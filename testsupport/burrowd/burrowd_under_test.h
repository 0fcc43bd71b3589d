// A burrowd run for the client library's tests: folders of its own, the scripted DNS-SD
// world behind a control socket (in a short folder of its own: a socket's path
// holds 108 bytes at most), and VANTOR_RUNDIR set so that the library finds it.
#pragma once

#include "base/Folders.h"
#include "base/Wait.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct BurrowdUnderTest
{
    std::string home = burrowd::test::MakeTempFolder("vttun");
    std::string runtime = home + "/run";
    std::string control = testsupport::MakeSocketFolder("vttun") + "/dnssd.sock";
    std::unique_ptr<burrowd::test::ChildProcess> child;

    BurrowdUnderTest()
    {
        // As Burrowd's own runtime folder: open to every user, whose client library
        // reads the rendezvous file there.
        mkdir(runtime.c_str(), 0755);
        std::ofstream(home + "/dnssd.setup") << "";
        setenv("VANTOR_RUNDIR", runtime.c_str(), 1);
    }
    std::string Rendezvous() const { return runtime + "/burrowd/_zel_vtlib"; }
    // Starts burrowd and waits for its rendezvous file.
    bool Start()
    {
        unlink(Rendezvous().c_str());
        child = std::make_unique<burrowd::test::ChildProcess>(
            std::vector<std::string>{BURROWD, "notunnel"},
            std::map<std::string, std::string>{
                {"VANTOR_PROGRAMDATA", home + "/programdata"},
                {"VANTOR_RUNDIR", runtime},
                {"VANTOR_SYSTEMD_UNIT_DIR", home},
                {"ZELDNSSD_SCRIPTED", control},
                {"ZELDNSSD_SCRIPTED_SETUP", home + "/dnssd.setup"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/none"},
                {"NOTIFY_SOCKET", ""}},
            home);
        struct stat st;
        return testsupport::waitUntil([&] { return stat(Rendezvous().c_str(), &st) == 0; });
    }
};

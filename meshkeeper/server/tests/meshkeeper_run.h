// The Meshkeeper program for the tests that run it: started as a child on a
// given bus, and what it has logged so far.
#pragma once

#include "MeshkeeperBus.h"
#include "wait_until.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Every line of Meshkeeper's log files under $XDG_DATA_HOME so far.
inline std::string meshkeeperLog()
{
    std::string text;
    const char *data = std::getenv("XDG_DATA_HOME");
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(data ? data : "/nonexistent", error), end;
         it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("Meshkeeper_", 0) == 0 && it->path().extension() == ".log") {
            std::ifstream in(it->path());
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
    }
    return text;
}

inline bool logHas(const std::string &line)
{
    return wait_until([&] { return meshkeeperLog().find(line) != std::string::npos; });
}

// Starts Meshkeeper on the session bus at address, with the system bus at
// systemBus; returns once it serves calls.
inline pid_t startMeshkeeper(const std::string &address, const std::string &systemBus)
{
    const std::string program = std::string(std::getenv("VANTOR_BIN_DIR")) + "/meshkeeper";
    const pid_t pid = fork();
    if (pid == 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    // Owned before the program starts its core; asked first, so that the ping
    // below does not start another instance through activation.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    wait_until([&] {
        bool owned = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(meshkeeper_bus::kServiceName))
            .storeResultsTo(owned);
        return owned;
    });
    auto peer = sdbus::createProxy(*connection, meshkeeper_bus::kServiceName, "/");
    // A ping is answered once the program's loop runs, after its start.
    wait_until([&] {
        try {
            peer->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
            return true;
        } catch (const sdbus::Error &) {
            return false;
        }
    });
    return pid;
}

inline int exitStatus(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

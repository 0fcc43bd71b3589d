// Starting the real Meshkeeper program from a test and waiting for it.
#pragma once

#include "MeshkeeperBus.h"
#include "base/Wait.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts $VANTOR_BIN_DIR/meshkeeper with arguments and this process's
// environment; its process id.
inline pid_t startMeshkeeper(const std::vector<std::string> &arguments)
{
    const std::string program = std::string(std::getenv("VANTOR_BIN_DIR")) + "/meshkeeper";
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the process to end; its exit code, -1 when a signal ended it.
inline int exitCodeOf(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program to its end; its exit code.
inline int runMeshkeeper(const std::vector<std::string> &arguments)
{
    return exitCodeOf(startMeshkeeper(arguments));
}

// Waits until Meshkeeper's bus name has an owner.
inline bool meshkeeperOnBus(sdbus::IConnection &connection)
{
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return testsupport::waitUntil([&] {
        bool owned = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(meshkeeper_bus::kServiceName))
            .storeResultsTo(owned);
        return owned;
    });
}

// Starts Meshkeeper on the session bus at address, with the system bus at
// systemBus; returns once it serves calls.
inline pid_t startMeshkeeperOn(const std::string &address, const std::string &systemBus)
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
    meshkeeperOnBus(*connection);
    auto peer = sdbus::createProxy(*connection, meshkeeper_bus::kServiceName, "/");
    // A ping is answered once the program's loop runs, after its start.
    testsupport::waitUntil([&] {
        try {
            peer->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
            return true;
        } catch (const sdbus::Error &) {
            return false;
        }
    });
    return pid;
}

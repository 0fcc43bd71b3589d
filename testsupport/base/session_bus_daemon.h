// A session bus daemon of a test's own that starts the build's services
// ($VANTOR_DBUS_SERVICE_DIR) as the session's does, for tests that end the
// bus under the programs on it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Starts the daemon; its address, empty when it did not start. daemon is its
// process id.
inline std::string startSessionBusDaemon(pid_t &daemon)
{
    daemon = -1;
    const auto env = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    std::ifstream in(env("VANTOR_SOURCE_DIR") + "/scripts/dbus-session.conf.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    const std::string mark = "@SERVICE_DIR@";
    if (body.find(mark) == std::string::npos)
        return std::string();
    body.replace(body.find(mark), mark.size(), env("VANTOR_DBUS_SERVICE_DIR"));
    const std::string config = env("TMPDIR") + "/own-session-bus." + std::to_string(getpid());
    std::ofstream(config) << body;

    const std::string configArgument = "--config-file=" + config;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::string();
    daemon = fork();
    if (daemon == 0) {
        dup2(out[1], 1);
        execlp("dbus-daemon", "dbus-daemon", configArgument.c_str(), "--nofork",
               "--print-address=1", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(out[0]);
    return address;
}

// Ends the daemon and waits for it.
inline void endSessionBusDaemon(pid_t daemon)
{
    if (daemon <= 0)
        return;
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
}

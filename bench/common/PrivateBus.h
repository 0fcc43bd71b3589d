// Running a benchmark again inside a private session bus of its own.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs argv again under dbus-run-session, on a bus whose services come from
// serviceDir, with marker set to a folder of the run's own (the run writes its
// figures to "figures" there). What the bus and its services say goes to a
// log, shown only when the run failed; the figures are printed after the bus
// has ended, so that nothing follows them. prepareChild runs in the child
// before the bus starts (for example to give it folders of its own under the
// run's folder). The folder is removed afterwards.
inline int runUnderPrivateBus(char **argv, const char *name, const char *marker,
                              const char *serviceDir,
                              const std::function<void(const std::string &)> &prepareChild = {})
{
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    if (!::mkdtemp(&pattern[0]))
        return 2;
    const std::string folder = pattern;
    const std::string config = folder + "/session.conf";
    const std::string log = folder + "/bus.log";
    const std::string figures = folder + "/figures";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<auth>EXTERNAL</auth><servicedir>"
        << serviceDir
        << "</servicedir>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(2);
        if (prepareChild)
            prepareChild(folder);
        ::setenv(marker, folder.c_str(), 1);
        std::vector<const char *> args = {"dbus-run-session", nullptr, "--"};
        const std::string configArg = "--config-file=" + config;
        args[1] = configArg.c_str();
        for (char **a = argv; *a; ++a)
            args.push_back(*a);
        args.push_back(nullptr);
        ::execvp("dbus-run-session", const_cast<char *const *>(args.data()));
        std::perror("dbus-run-session");
        ::_exit(2);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    const std::string busLog = readFile(log);
    const std::string text = readFile(figures);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (code != 0)
        std::fputs(busLog.c_str(), stderr);
    std::fputs(text.c_str(), stdout);
    return code;
}

} // namespace bench

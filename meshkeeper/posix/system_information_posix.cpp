/*
 * Answers questions about the running system from uname, /etc/os-release and /proc, and turns
 * errno values into message texts. Nothing is cached, so a result holds for the moment of the
 * call. A lookup that fails gives an empty string or false. Searching for a process walks the
 * numbered folders of /proc and names each process by its exe link or, failing that, by its
 * command line. The version formatter at the end works only from fields already filled in.
 */
#include "system/system_information.h"

#include "devedaz_utility/devedaz_utility.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zel {
namespace devedaz_utility {

// For example, operation "open" with code 2 gives "[open] [0x2] - No such file or directory".
std::string format_error_message(const std::string &operation, unsigned long code)
{
    char prefix[2056];
    std::snprintf(prefix, sizeof prefix, "[%s] [0x%lX] - ", operation.c_str(), code);
    char buffer[512];
    // This form of strerror_r returns the text and may leave buffer untouched, so the returned
    // pointer is what counts.
    const char *text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    std::string message = text ? text : "";
    // The C library puts the number behind "Unknown error"; comparing just those 13 characters
    // catches every such code.
    if (message.empty() || message.compare(0, 13, "Unknown error") == 0)
        message = "Unknown Error.";
    while (!message.empty() &&
           (message.back() == ' ' || message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return prefix + message;
}

std::string get_os_version_number()
{
    utsname name;
    if (::uname(&name) != 0)
        return std::string();
    int major = 0, minor = 0, build = 0;
    // Two numbers are enough: "6.8.0-45-generic" gives 6.8.0, and "6.8-rc1" gives 6.8.0 too,
    // because build stays 0.
    if (std::sscanf(name.release, "%d.%d.%d", &major, &minor, &build) < 2)
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, build);
    return text;
}

std::string get_os_version_name()
{
    utsname name;
    if (::uname(&name) != 0)
        return std::string();
    std::string pretty;
    std::istringstream release(devedaz_utility::read_file("/etc/os-release"));
    for (std::string line; std::getline(release, line);) {
        if (line.compare(0, 12, "PRETTY_NAME=") == 0) {
            pretty = line.substr(12);
            // Takes off the first and last character of a quoted value; the size check keeps the
            // length from going below zero.
            if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\''))
                pretty = pretty.substr(1, pretty.size() - 2);
        }
    }
    if (pretty.empty())
        pretty = name.sysname;
    std::string text = pretty + " (build " + name.release + ")";
    const std::string machine = name.machine;
    // Matches i386 to i686 in the branch below; other machine names get no suffix.
    if (machine == "x86_64" || machine == "aarch64")
        text += ", 64-bit";
    else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        text += ", 32-bit";
    return text;
}

bool is_vista_or_later()
{
    return true;
}

std::string get_executable_path(const std::string &process)
{
    char buffer[4096];
    // process is a pid in digits or "self". readlink adds no end mark, so the path is built from
    // the returned length.
    const ssize_t n = ::readlink(("/proc/" + process + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    std::string path(buffer, static_cast<std::size_t>(n));
    // The kernel appends this once the file of a running program was removed or replaced, and the
    // name would no longer match.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

namespace {

std::string base_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The exe link of another user's process is often unreadable, so argv[0] stands in. Kernel threads
// have neither and give an empty name.
std::string executable_name_of(const std::string &pid)
{
    const std::string path = get_executable_path(pid);
    if (!path.empty())
        return base_name(path);
    std::istringstream cmdline(devedaz_utility::read_file("/proc/" + pid + "/cmdline"));
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return base_name(argv0);
}

} // namespace

// Compares file names without their folder, ignoring case, and stops at the first match;
// process_id is left alone when there is none.
bool is_process_running(const char *executable_name, std::uint32_t &process_id)
{
    if (!executable_name)
        return false;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string name = executable_name_of(pid);
        if (!name.empty() && ::strcasecmp(name.c_str(), executable_name) == 0) {
            process_id = static_cast<std::uint32_t>(std::stoul(pid));
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace devedaz_utility
} // namespace zel

file_version_info::file_version_info(const std::string &file_path) : path(file_path.substr(0, 519))
{
}

bool file_version_info::format_file_version(char *buffer, std::size_t size) const
{
    if (!has_version_ || !buffer || size == 0)
        return false;
    const int n = std::snprintf(buffer, size, "%d.%d.%d.%d", file_version[0], file_version[1],
                                file_version[2], file_version[3]);
    return n > 0;
}

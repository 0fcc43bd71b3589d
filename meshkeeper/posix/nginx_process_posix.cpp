// The nginx processes found through /proc.
#include "remote_access/nginx_process.h"

#include <boost/filesystem.hpp>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compares device and inode after following links, so different paths to one file match. A path
// that cannot be looked up matches nothing.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The process group of a process from /proc/<pid>/stat, 0 when unknown. The
// command name in parentheses may hold anything, so the fields are read after
// its last ")".
std::uint32_t process_group_of(const std::string &pid)
{
    const std::string text = read_small_file("/proc/" + pid + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    long parent = 0, group = 0;
    // For "12 (a) b) S 1 10" the scan starts after the second ")" and reads S, 1 and 10, so the
    // group is 10.
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3 ||
        group <= 0)
        return 0;
    return static_cast<std::uint32_t>(group);
}

// Calls found with each process of the group that is one of ours, until it
// returns false.
void for_each_member(std::uint32_t group, const std::string &executable, const std::string &folder,
                     const std::function<bool(std::uint32_t)> &found)
{
    // 0 stands for an unknown group; without this test it would match the processes whose group
    // could not be read.
    if (group == 0)
        return;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        if (process_group_of(name) != group)
            continue;
        const auto pid = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
        if (is_our_nginx(pid, executable, folder) && !found(pid))
            return;
    }
}

} // namespace

// Both the executable and the working folder must match, so the same nginx program running in
// another folder is not ours. When /proc does not let us look at either, the answer is false.
bool is_our_nginx(std::uint32_t pid, const std::string &executable, const std::string &folder)
{
    const std::string process = "/proc/" + std::to_string(pid);
    return pid != 0 && !executable.empty() && !folder.empty() &&
           same_file(process + "/exe", executable) && same_file(process + "/cwd", folder);
}

// Kills the members one by one after the check instead of signalling the whole group, so other
// programs in that group are left alone. The result counts signals accepted, not processes already
// gone.
int end_process_group(std::uint32_t group, const std::string &executable, const std::string &folder)
{
    int ended = 0;
    for_each_member(group, executable, folder, [&](std::uint32_t pid) {
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++ended;
        return true;
    });
    return ended;
}

bool process_group_alive(std::uint32_t group, const std::string &executable,
                         const std::string &folder)
{
    bool alive = false;
    for_each_member(group, executable, folder, [&](std::uint32_t) {
        alive = true;
        // One member is enough, so the scan stops here.
        return false;
    });
    return alive;
}

// Files in /proc report no useful size, so the buffer starts at the limit and is cut to what
// arrived. Longer content is cut off, and an error midway keeps the bytes read so far.
std::string read_small_file(const std::string &path, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, &text[got], limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// Folders: XDG base folders stand for the application data folders.
#include "devedaz_utility/devedaz_utility.h"
#include "system/system_information.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace devedaz_utility {

namespace {

std::string env_folder(const char *variable, const char *home_relative)
{
    if (const char *value = std::getenv(variable); value && *value == '/')
        return value;
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + home_relative;
    return std::string();
}

std::string local_data_folder()
{
    return env_folder("XDG_DATA_HOME", "/.local/share");
}

std::string strip_trailing_separator(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

std::string get_temp_folder()
{
    std::string temp = "/tmp";
    if (const char *value = std::getenv("TMPDIR"); value && *value == '/')
        temp = value;
    if (temp.back() != '/')
        temp += '/';
    return temp;
}

std::string get_log_folder(int kind)
{
    std::string base = kind == 2 ? std::string("/var/lib") : local_data_folder();
    if (base.empty())
        base = get_temp_folder();
    if (base.empty())
        return std::string();
    if (base.back() != '/')
        base += '/';
    base += "Zelwerk/Vantor 10 Devedaz/Logs";
    if (kind == 1 || kind == 2)
        base += "/PeerToPeer";
    return base;
}

std::string get_module_folder()
{
    const std::string path = get_executable_path();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string get_user_data_folder()
{
    std::string base = local_data_folder();
    if (base.empty())
        base = strip_trailing_separator(get_temp_folder());
    if (base.empty())
        return std::string();
    return join_path(base, "Vantor");
}

bool create_private_folders(const std::string &folder)
{
    struct stat st;
    // Mostly the folder is there already: one look instead of a mkdir per level.
    if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    for (std::string::size_type pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/')
            ::mkdir(folder.substr(0, pos).c_str(), 0700);
    }
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
} // namespace

bool write_file_atomically(const std::string &path, const std::string &bytes, unsigned mode,
                           file_sync sync)
{
    const auto slash = path.rfind('/');
    std::string temp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fchmod(fd, static_cast<mode_t>(mode));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    const bool ok = written == bytes.size() && (sync == file_sync::no_wait || ::fsync(fd) == 0);
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool remove_folder_tree(const std::string &folder)
{
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT;
    return ::nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string get_app_data_folder(bool local)
{
    std::string folder = local ? local_data_folder() : env_folder("XDG_CONFIG_HOME", "/.config");
    if (folder.empty())
        folder = get_temp_folder();
    if (folder.empty())
        return std::string();
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace devedaz_utility
} // namespace zel

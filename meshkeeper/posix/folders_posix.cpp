// Folders: XDG base folders stand for the application data folders.
#include "devedaz_utility/devedaz_utility.h"
#include "system/system_information.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace devedaz_utility {

namespace {

// Only absolute paths count: an unset, empty or relative variable falls back to HOME, which is
// tested the same way. With HOME=/home/u and "/.local/share" the result is /home/u/.local/share.
// With neither usable it is empty, and the callers then turn to the temp folder.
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

// The result ends in "/": TMPDIR=/var/tmp gives /var/tmp/, and an unset or relative TMPDIR gives
// /tmp/.
std::string get_temp_folder()
{
    std::string temp = "/tmp";
    if (const char *value = std::getenv("TMPDIR"); value && *value == '/')
        temp = value;
    if (temp.back() != '/')
        temp += '/';
    return temp;
}

// Kind 2 goes below /var/lib whatever the user's environment; other kinds use the user's data
// folder or, without one, the temp folder. Kinds 1 and 2 get the extra PeerToPeer level. Only the
// path is built, no folder is created.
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
    // Creates each level in turn: /a/b tries /a at position 2 and /a/b at position 4. The mkdir
    // results are ignored because levels already there fail too; the stat below decides. Such
    // levels keep their mode.
    for (std::string::size_type pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/')
            ::mkdir(folder.substr(0, pos).c_str(), 0700);
    }
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// nftw stops at the first nonzero result, so one entry that cannot be removed ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

// Group and others lose what they had; the owner keeps what it had.
int make_entry_private(const char *path, const struct stat *st, int kind, struct FTW *)
{
    const bool folder = kind == FTW_D || kind == FTW_DNR;
    if (!folder && !(kind == FTW_F && S_ISREG(st->st_mode)))
        return 0; // links, sockets and the like stay as they are
    // The mask also covers the set-user-id, set-group-id and sticky bits: 02755 becomes 0700, 0640
    // becomes 0600, and 0600 needs no call.
    if ((st->st_mode & 07077) != 0)
        ::fchmodat(AT_FDCWD, path, st->st_mode & 0700, AT_SYMLINK_NOFOLLOW);
    return 0;
}

bool write_all(int fd, const std::string &bytes)
{
    std::size_t written = 0;
    // write may take only part of the bytes, so each round continues after the last one taken.
    // Zero counts as failure, since retrying it could loop forever.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void make_tree_private(const std::string &path)
{
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    ::nftw(path.c_str(), make_entry_private, 16, FTW_PHYS);
}

// Marks the descriptors already open on this file, matched by device and inode, so that programs
// started by exec do not inherit them. Later opens are not covered.
void set_close_on_exec_for(const std::string &path)
{
    struct stat file;
    if (path.empty() || ::stat(path.c_str(), &file) != 0)
        return;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    const int listing = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == listing)
            continue;
        struct stat open;
        if (::fstat(static_cast<int>(fd), &open) == 0 && open.st_dev == file.st_dev &&
            open.st_ino == file.st_ino)
            ::fcntl(static_cast<int>(fd), F_SETFD,
                    ::fcntl(static_cast<int>(fd), F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(dir);
}

std::string read_file(const boost::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::string();
    std::string bytes;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // An error midway drops what was read, so a partial file is not returned. Missing,
        // unreadable and empty files all give an empty string.
        if (n < 0)
            bytes.clear();
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool write_file(const boost::filesystem::path &path, const std::string &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes);
    // close stands first in the test so that it runs even after a failed write.
    return ::close(fd) == 0 && written;
}

bool write_file_atomically(const std::string &path, const std::string &bytes, unsigned mode,
                           file_sync sync)
{
    const auto slash = path.rfind('/');
    // The temporary file sits in the target's folder because rename cannot cross file systems; a
    // path without "/" puts it in the current folder.
    std::string temp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fchmod(fd, static_cast<mode_t>(mode));
    // With a sync requested, the bytes must be on disk before the rename gives them the final
    // name.
    const bool ok = write_all(fd, bytes) && (sync == file_sync::no_wait || ::fsync(fd) == 0);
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
    // FTW_DEPTH visits the contents before their folder, since only empty folders can be removed;
    // FTW_PHYS removes links rather than what they point to.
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

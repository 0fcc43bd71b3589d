/*
 * Works out where the service keeps its data and runtime files, creates folders, and narrows the
 * permissions of what the data folder already holds. Each base path comes from the environment at
 * every call, with a fixed default when the variable is unset or empty. The path functions only
 * compose strings; MakeFolders and TightenDataFolder are the ones that touch the disk.
 */
#include "DataFolder.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace burrowd {

std::string TunnelServiceDataPath()
{
    const char *programData = std::getenv("VANTOR_PROGRAMDATA");
    std::string base = (programData && *programData) ? programData : "/var/lib";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/Zelwerk/Tunnel Manager";
}

std::string TunnelServiceRuntimePath()
{
    const char *runtime = std::getenv("VANTOR_RUNDIR");
    std::string base = (runtime && *runtime) ? runtime : "/run";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/burrowd";
}

std::string LocalApiRendezvousPath()
{
    return TunnelServiceRuntimePath() + "/_zel_vtlib";
}

bool MakeFolders(const std::string &path)
{
    if (path.empty())
        return false;
    // For "/run/burrowd" the cuts fall at 4 and 12: "/run" first, then the whole path. Starting at
    // 1 skips the leading slash.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0711) == 0)
            chmod(part.c_str(), 0711); // whatever the umask
        else if (errno != EEXIST)
            return false;
    }
    // EEXIST also comes for a plain file, so the end result must be checked.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void TightenDataFolder()
{
    const std::string folder = TunnelServiceDataPath();
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0 || st.st_uid != geteuid()) {
        if (dir >= 0)
            close(dir);
        return;
    }
    // Masking only removes bits: 0755 becomes 0711, while 0700 stays as it is.
    if ((st.st_mode & 066) != 0)
        fchmod(dir, st.st_mode & 0711);
    // closedir closes the descriptor it was given; the duplicate keeps dir usable for the calls
    // below.
    const int listing = dup(dir);
    DIR *entries = listing >= 0 ? fdopendir(listing) : nullptr;
    while (const dirent *entry = entries ? readdir(entries) : nullptr) {
        struct stat file;
        if (fstatat(dir, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
            (file.st_mode & 077) != 0)
            fchmodat(dir, entry->d_name, file.st_mode & 0700, 0);
    }
    if (entries)
        closedir(entries);
    else if (listing >= 0)
        close(listing);
    close(dir);
}

} // namespace burrowd

#include "DataFolder.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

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
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace burrowd

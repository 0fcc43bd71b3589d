#include "service_registration.h"

#include "MeshkeeperBus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/filesystem.hpp>

#include <unistd.h>

namespace meshkeeper_program {

namespace {

std::string service_file(const std::string &folder)
{
    return folder + "/" + meshkeeper_bus::kServiceName + ".service";
}

} // namespace

std::string system_service_folder()
{
    return MESHKEEPER_SYSTEM_SERVICE_DIR;
}

std::string user_service_folder()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/')
        return std::string(data) + "/dbus-1/services";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/dbus-1/services";
}

int register_service(const std::string &folder, const std::string &executable)
{
    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error)
        return error.value();
    // Written beside and renamed, so that the bus never reads half a file.
    const std::string target = service_file(folder);
    const std::string temporary = target + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "[D-BUS Service]\nName=" << meshkeeper_bus::kServiceName << "\nExec=" << executable
            << "\n";
        out.close();
        if (!out)
            return errno ? errno : EIO;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        return failure;
    }
    return 0;
}

int unregister_service(const std::string &folder)
{
    if (::unlink(service_file(folder).c_str()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

} // namespace meshkeeper_program

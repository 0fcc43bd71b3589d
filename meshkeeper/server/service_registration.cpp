/*
 * Writes and removes the D-Bus activation file that lets the bus start the program. The two folder
 * functions give the places it can go, and register_service() and unregister_service() build the
 * same file name through service_file(), so what one writes the other finds. Failures come back as
 * errno values.
 */
#include "service_registration.h"

#include "MeshkeeperBus.h"
#include "devedaz_utility/devedaz_utility.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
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
    // A relative or empty value is passed over and HOME is used instead.
    if (data && *data == '/')
        return std::string(data) + "/dbus-1/services";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/dbus-1/services";
}

int register_service(const std::string &folder, const std::string &executable,
                     service_readers readers)
{
    namespace du = zel::devedaz_utility;
    const bool everyone = readers == service_readers::every_user;
    if (everyone) {
        // Makes each level in turn, starting at 1 to skip the leading slash. For "/usr/share" the
        // cuts are at 4 ("/usr") and at 10, the end ("/usr/share"). A level that already exists
        // keeps its mode.
        for (std::string::size_type at = 1; at <= folder.size(); ++at) {
            if (at != folder.size() && folder[at] != '/')
                continue;
            const std::string level = folder.substr(0, at);
            if (::mkdir(level.c_str(), 0755) == 0)
                ::chmod(level.c_str(), 0755); // whatever the umask
            else if (errno != EEXIST)
                return errno;
        }
    } else if (!du::create_private_folders(folder)) {
        // EIO stands in when errno is 0, as returning 0 would report success.
        return errno ? errno : EIO;
    }
    // Written beside and renamed, so that the bus never reads half a file.
    const std::string text = std::string("[D-BUS Service]\nName=") + meshkeeper_bus::kServiceName +
                             "\nExec=" + executable + "\n";
    if (!du::write_file_atomically(service_file(folder), text, everyone ? 0644 : 0600))
        return errno ? errno : EIO;
    return 0;
}

int unregister_service(const std::string &folder)
{
    if (::unlink(service_file(folder).c_str()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

} // namespace meshkeeper_program

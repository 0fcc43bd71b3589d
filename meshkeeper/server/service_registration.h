// Bus activation of Meshkeeper: the session bus starts the program from a
// ".service" file that names its bus name and executable.
#pragma once

#include <string>

namespace meshkeeper_program {

// The folder of the machine-wide file (set when the program is built).
std::string system_service_folder();
// $XDG_DATA_HOME/dbus-1/services, with ~/.local/share when XDG_DATA_HOME is unset.
std::string user_service_folder();

// Who reads the file: the user's own session bus, or every user's (the
// machine-wide folder).
enum class service_readers
{
    the_user,
    every_user
};

// Writes folder/<bus name>.service naming executable, making the folder first;
// 0 or an errno value. For every user the file (mode 0644) and the folders
// made for it (0755) are meant to be read by others; the user's own are
// private.
int register_service(const std::string &folder, const std::string &executable,
                     service_readers readers = service_readers::the_user);
// Removes the file; a file that is not there is no failure. 0 or an errno value.
int unregister_service(const std::string &folder);

} // namespace meshkeeper_program

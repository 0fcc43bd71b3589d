// What Meshkeeper's command line asks for.
#pragma once

#include <string>
#include <vector>

namespace meshkeeper_program {

enum class run_mode
{
    serve,
    uninstall_user,
    uninstall_system,
    register_server,
    unregister_server,
    register_server_per_user,
    unregister_server_per_user,
};

// The uninstall switches are found anywhere in the joined command line (case
// matters); otherwise the first argument that starts with '-' or '/' and whose
// rest is a registration word (any case) decides; else the program serves.
run_mode parse_command_line(const std::vector<std::string> &arguments);

// The arguments joined by single spaces, as they are logged.
std::string join_command_line(const std::vector<std::string> &arguments);

} // namespace meshkeeper_program

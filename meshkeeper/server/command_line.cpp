/*
 * Turns the program's arguments into one run mode. The uninstall switches are searched for in the
 * joined line first, so they win over a registration word wherever they stand.
 */
#include "command_line.h"

#include <strings.h>

namespace meshkeeper_program {

std::string join_command_line(const std::vector<std::string> &arguments)
{
    std::string line;
    for (const std::string &argument : arguments) {
        // Testing the line, not the position, means leading empty arguments add no space; a later
        // empty one leaves two in a row.
        if (!line.empty())
            line += ' ';
        line += argument;
    }
    return line;
}

run_mode parse_command_line(const std::vector<std::string> &arguments)
{
    const std::string line = join_command_line(arguments);
    if (line.find("-uninstalluser") != std::string::npos)
        return run_mode::uninstall_user;
    if (line.find("-uninstallsystem") != std::string::npos)
        return run_mode::uninstall_system;

    static const struct
    {
        const char *word;
        run_mode mode;
    } words[] = {
        {"UnregServer", run_mode::unregister_server},
        {"RegServer", run_mode::register_server},
        {"UnregServerPerUser", run_mode::unregister_server_per_user},
        {"RegServerPerUser", run_mode::register_server_per_user},
    };
    for (const std::string &argument : arguments) {
        if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/'))
            continue;
        const char *token = argument.c_str() + 1;
        // Whole words are compared, so RegServer does not match RegServerPerUser and the table's
        // order is free. With "/RegServer /UnregServer" the earlier argument decides.
        for (const auto &entry : words)
            if (strcasecmp(token, entry.word) == 0)
                return entry.mode;
    }
    return run_mode::serve;
}

} // namespace meshkeeper_program

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace usbdevmgr {

// A file the launch agent runs when a phone arrives. It is written in Lua's
// syntax, and the agent reads two assignments from it:
//
//   program = "tessel"                -- a program in the trigger's own folder
//   arguments = { "--launchagent" }   -- optional
//
// Lines that are empty or begin with "--" are comments; strings are in
// double quotes, with \" and \\ as the only escapes. Nothing else is allowed.
struct Trigger
{
    // The argument vector to start: the program's full path first.
    std::vector<std::string> command;

    // Reads the trigger at path, given as the registry holds it (backslashes
    // stand for slashes when no file has the name as it is).
    static bool read(const std::string &path, Trigger &trigger, std::string &error);
};

// Starts an argument vector, never through a shell: standard input from
// /dev/null, standard output and error ours, no other descriptor, default
// signal handling and an empty signal mask. The process id, or -1 with the
// reason.
pid_t startProgram(const std::vector<std::string> &command, std::string &error);

} // namespace usbdevmgr

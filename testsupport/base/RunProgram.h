// Runs a simulator program to its end for command-line tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace testsupport {

struct ProgramResult
{
    int exitCode;
    std::string output; // standard output and standard error
};

// Runs "program arguments" through the shell; the exit code is -1 when the program
// did not exit normally.
inline ProgramResult runProgram(const std::string &program, const std::string &arguments)
{
    const std::string command = program + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ProgramResult result{-1, {}};
    if (!pipe)
        return result;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        result.output += buffer;
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Writes a file into the test's temporary folder; its path.
inline std::string writeTempFile(const std::string &name, const std::string &text)
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/" + name;
    std::ofstream(path) << text;
    return path;
}

} // namespace testsupport

// What the Meshkeeper program has logged so far, for the tests that run it.
#pragma once

#include "wait_until.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Every line of Meshkeeper's log files under $XDG_DATA_HOME so far.
inline std::string meshkeeperLog()
{
    std::string text;
    const char *data = std::getenv("XDG_DATA_HOME");
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(data ? data : "/nonexistent", error), end;
         it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("Meshkeeper_", 0) == 0 && it->path().extension() == ".log") {
            std::ifstream in(it->path());
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
    }
    return text;
}

inline bool logHas(const std::string &line)
{
    return wait_until([&] { return meshkeeperLog().find(line) != std::string::npos; });
}

// The text of Meshkeeper's log files, read as the tests look for lines.
#pragma once

#include "base/Wait.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Every line so far of the ".log" files under folder whose names start with prefix.
inline std::string logFilesText(const std::string &folder, const std::string &prefix)
{
    std::string text;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && it->path().extension() == ".log") {
            std::ifstream in(it->path());
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
    }
    return text;
}

// Every line so far of the log files of a Meshkeeper started with this test's XDG folders.
inline std::string meshkeeper_log()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    return logFilesText(data ? data : "/nonexistent", "Meshkeeper_");
}

// Waits until Meshkeeper's log holds text anywhere.
inline bool logHas(const std::string &text)
{
    return testsupport::waitUntil([&] { return meshkeeper_log().find(text) != std::string::npos; });
}

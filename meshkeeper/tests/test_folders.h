// Folders for one test below the test's own temporary folder.
#pragma once

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <string>

// An empty folder $TMPDIR/name/, with its trailing slash.
inline std::string fresh_folder(const std::string &name)
{
    const std::string folder = std::string(std::getenv("TMPDIR")) + "/" + name + "/";
    boost::filesystem::remove_all(folder);
    boost::filesystem::create_directories(folder);
    return folder;
}

#pragma once

#include <string>
#include <vector>

namespace burrowd::test {

// A new empty folder under the test's own home.
std::string MakeTempFolder(const std::string &name);

// Files of folder whose names start with prefix, sorted.
std::vector<std::string> ListFiles(const std::string &folder, const std::string &prefix);

std::string ReadWholeFile(const std::string &path);

} // namespace burrowd::test

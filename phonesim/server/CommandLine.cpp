/*
 * Parses numbers and option values from a command line; on failure each function returns false and
 * leaves its target untouched.
 */
#include "CommandLine.h"

#include <cstdlib>

namespace phonesim {

bool parseInt(const std::string &text, long min, long max, int &value)
{
    char *end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the longest or shortest long on overflow, so a huge port fails the range
    // test.
    if (text.empty() || *end != '\0' || n < min || n > max)
        return false;
    value = static_cast<int>(n);
    return true;
}

bool parsePort(const std::string &text, int &port)
{
    return parseInt(text, 0, 65535, port);
}

bool takeValue(int argc, char **argv, int &i, std::string &target, std::string &error)
{
    if (i + 1 >= argc) {
        error = std::string(argv[i]) + " needs a value";
        return false;
    }
    target = argv[++i];
    return true;
}

} // namespace phonesim

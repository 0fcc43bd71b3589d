/*
 * Joins a program's name to VANTOR_BIN_DIR, or to the compiled-in TESTSUPPORT_BIN_DIR when that is
 * unset or empty.
 */
#include "base/Programs.h"

#include <cstdlib>

namespace testsupport {

std::string programPath(const std::string &name)
{
    const char *folder = std::getenv("VANTOR_BIN_DIR");
    return std::string(folder && *folder ? folder : TESTSUPPORT_BIN_DIR) + "/" + name;
}

} // namespace testsupport

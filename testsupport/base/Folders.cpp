#include "base/Folders.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

std::string makeSocketFolder(const std::string &name)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string parent = runtime && *runtime ? runtime : "/tmp";
    std::string pattern = parent + "/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder for sockets in " + parent);
    return pattern;
}

} // namespace testsupport

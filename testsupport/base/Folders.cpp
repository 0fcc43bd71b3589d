/*
 * Makes uniquely named folders for tests and reads back what is in them. Both folder makers choose
 * a parent from the environment and share MakeFolderIn(), which throws on failure, while the
 * reading functions return empty results instead.
 */
#include "base/Folders.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {

std::string TestHome()
{
    for (const char *name : {"VANTOR_TEST_HOME", "TMPDIR"}) {
        const char *value = std::getenv(name);
        // A variable that is set but empty counts as unset.
        if (value && *value)
            return value;
    }
    return "/tmp";
}

std::string MakeFolderIn(const std::string &parent, const std::string &name)
{
    std::string pattern = parent + "/" + name + ".XXXXXX";
    // mkdtemp() fills in the X characters in place and needs an existing parent.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder in " + parent);
    return pattern;
}

} // namespace

std::string MakeTempFolder(const std::string &name)
{
    return MakeFolderIn(TestHome(), name);
}

std::string MakeSocketFolder(const std::string &name)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    return MakeFolderIn(runtime && *runtime ? runtime : "/tmp", name);
}

std::vector<std::string> ListFiles(const std::string &folder, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // rfind() from position 0 can match only at the start. Entry types are not checked, so
            // subfolders are listed too.
            if (name.rfind(prefix, 0) == 0 && name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir() promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace testsupport

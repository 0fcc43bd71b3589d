/*
 * Gives tests temporary folders and simple file access. Linking it in also has an effect before
 * main: a static object makes a new folder and points VANTOR_PROGRAMDATA at it.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace burrowd::test {

namespace {

std::string TestHome()
{
    // The first variable that is set and not empty wins.
    for (const char *name : {"VANTOR_TEST_HOME", "TMPDIR"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return "/tmp";
}

// Everything Burrowd writes under its data folder goes into the test's home.
struct ProgramDataInTestHome
{
    ProgramDataInTestHome()
    {
        const std::string folder = MakeTempFolder("programdata");
        // The 1 replaces a value inherited from the environment.
        setenv("VANTOR_PROGRAMDATA", folder.c_str(), 1);
    }
};

} // namespace

std::string MakeTempFolder(const std::string &name)
{
    std::string pattern = TestHome() + "/" + name + ".XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

// Subfolders are listed too. A folder that cannot be opened gives an empty list.
std::vector<std::string> ListFiles(const std::string &folder, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) == 0 && name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadWholeFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static ProgramDataInTestHome g_programData;

} // namespace burrowd::test

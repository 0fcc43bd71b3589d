#include "burrowd/TestSupport.h"

#include <cstdlib>

namespace burrowd::test {

namespace {

// Everything Burrowd writes under its data folder goes into the test's home.
struct ProgramDataInTestHome
{
    ProgramDataInTestHome()
    {
        const std::string folder = MakeTempFolder("programdata");
        setenv("VANTOR_PROGRAMDATA", folder.c_str(), 1);
    }
};

} // namespace

static ProgramDataInTestHome g_programData;

} // namespace burrowd::test

/*
 * Collects the harnesses that static Registration objects add during start-up, and sets up the
 * process they run in. prepare() points the environment at a fresh scratch folder before it
 * creates the Qt application, whose existence makes later calls return at once.
 */
#include "FuzzHarness.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

namespace {

std::vector<Harness> &registry()
{
    // Local to the function, so it is constructed on first use, whichever source file's
    // Registration runs first.
    static std::vector<Harness> all;
    return all;
}

std::string g_scratch;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    return ::remove(path);
}

void removeScratch()
{
    // Contents come before their folder, as remove() needs it empty; symbolic links are removed,
    // not followed.
    if (!g_scratch.empty())
        ::nftw(g_scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

const std::vector<Harness> &harnesses()
{
    return registry();
}

Registration::Registration(const char *name, Entry entry)
{
    registry().push_back({name, entry});
}

const std::string &scratchFolder()
{
    return g_scratch;
}

void prepare()
{
    if (QCoreApplication::instance())
        return;
    // In memory where the system has /dev/shm, so that what the harnesses write
    // and sync costs little; gone again when the process ends.
    struct stat shm;
    const bool inMemory = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode);
    std::string folder = std::string(inMemory ? "/dev/shm" : "/tmp") + "/vantor-fuzz.XXXXXX";
    if (::mkdtemp(folder.data()))
        g_scratch = folder;
    // Registered before the static application below is constructed, so at exit the application is
    // destroyed first.
    std::atexit(removeScratch);
    for (const char *name :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR",
          "VANTOR_PROGRAMDATA", "VANTOR_RUNDIR", "VANTOR_MACHINE_REGISTRY"})
        ::setenv(name, g_scratch.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    qInstallMessageHandler(quiet);
    // Static because QCoreApplication keeps referring to argc and argv.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static std::unique_ptr<QCoreApplication> application =
        std::make_unique<QCoreApplication>(argc, argv);
}

} // namespace fuzz

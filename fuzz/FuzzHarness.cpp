#include "FuzzHarness.h"

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace fuzz {

namespace {

std::vector<Harness> &registry()
{
    static std::vector<Harness> all;
    return all;
}

std::string g_scratch;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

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
    char folder[] = "/tmp/vantor-fuzz.XXXXXX";
    if (::mkdtemp(folder))
        g_scratch = folder;
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"})
        ::setenv(name, g_scratch.c_str(), 1);
    qInstallMessageHandler(quiet);
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static std::unique_ptr<QCoreApplication> application =
        std::make_unique<QCoreApplication>(argc, argv);
}

} // namespace fuzz

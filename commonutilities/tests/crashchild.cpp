// A program that crashes on purpose, in the way its argument names, after
// installing the crash handlers the way the programs do at start-up.
#include "CrashDump.h"
#include "StandardPaths.h"
#include "Tracebag.h"

#include <QCoreApplication>
#include <QDir>

#include <cstring>
#include <stdexcept>

// Outside an anonymous namespace, so the compiler cannot know every class
// that derives from Base and turn the call into a direct one.
struct Base;
void runIt(Base *object);
// Called through a pointer the compiler cannot follow, so the virtual call
// below really happens while the object is still only a Base.
extern void (*volatile g_run)(Base *);
void (*volatile g_run)(Base *) = &runIt;

struct Base
{
    Base() { g_run(this); }
    virtual ~Base() = default;
    virtual void run() = 0;
};

void runIt(Base *object)
{
    object->run();
}

struct Derived : Base
{
    void run() override {}
};

namespace {

volatile int g_depthLimit = 1 << 30; // never reached: the stack ends first

int recurse(int depth)
{
    if (depth > g_depthLimit)
        return 0;
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    QCoreApplication::setApplicationName(QStringLiteral("Tessel"));
    QDir().mkpath(StandardPaths::logsPath());
    CrashDump::init(QStringLiteral("Tessel"), true);

    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "segv")) {
        volatile int *p = nullptr;
        *p = 1;
    } else if (!strcmp(mode, "throw")) {
        throw std::runtime_error("nobody catches this");
    } else if (!strcmp(mode, "pure")) {
        Derived d;
    } else if (!strcmp(mode, "launch")) {
        Tracebag::launchTracebag(); // as the tray's "Collect logs" does
    } else if (!strcmp(mode, "overflow")) {
        return recurse(0);
    }
    return 0;
}

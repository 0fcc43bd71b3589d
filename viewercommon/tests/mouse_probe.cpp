// Starts the mouse hook and stops it again: exits 0 once the hook's thread
// has ended, 1 when it has not.
#include "X11MouseEvents.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto *hook = qobject_cast<X11MouseEvents *>(MouseEvents::instance());
    MouseEvents::shutdown();
    const bool ended = hook && !hook->isRunning();
    std::printf("mouse hook %s\n", ended ? "ended" : "still running");
    return ended ? 0 : 1;
}

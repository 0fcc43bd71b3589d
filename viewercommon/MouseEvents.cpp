#include "MouseEvents.h"

#include "X11MouseEvents.h"

#include <QMutex>

namespace {

QMutex instanceLock;
MouseEvents *theInstance = nullptr;

} // namespace

MouseEvents::MouseEvents()
{
    qRegisterMetaType<Qt::MouseButton>();
    qRegisterMetaType<Qt::KeyboardModifiers>();
}

MouseEvents *MouseEvents::instance()
{
    QMutexLocker lock(&instanceLock);
    if (!theInstance)
        theInstance = new X11MouseEvents;
    return theInstance;
}

void MouseEvents::shutdown()
{
    QMutexLocker lock(&instanceLock);
    if (theInstance)
        theInstance->stopThread();
}

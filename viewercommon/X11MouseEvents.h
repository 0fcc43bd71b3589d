#pragma once

#include "MouseEvents.h"

class QThread;

// The desktop's mouse on X11. A thread of its own opens a display connection
// and takes XInput 2.1 raw motion and raw button presses of every master
// pointer on each screen's root window, which the server sends whatever
// window or grab holds the pointer; each one reads the pointer's position on
// the root and becomes one signal. The server never waits on this thread, so
// the hook cannot slow the pointer down. Without an X server or XInput 2.1 it
// logs one warning and signals nothing.
class X11MouseEvents : public MouseEvents
{
    Q_OBJECT
public:
    X11MouseEvents();
    ~X11MouseEvents() override;

    // True while the hook thread runs.
    bool isRunning() const;

protected:
    void stopThread() override;

private:
    void run();

    QThread *m_thread;
    int m_wakeFd; // an eventfd: the hook thread ends once it is signalled
};

#pragma once

#include <QObject>

// The whole desktop's mouse, as signals: every move and every left or right
// button press anywhere, whichever program's window the pointer is over.
// Coordinates are screen pixels. One instance per process; the signals come
// from a thread of their own, so receivers get them as queued calls.
class MouseEvents : public QObject
{
    Q_OBJECT
public:
    // The process's instance, created and started on the first call.
    static MouseEvents *instance();
    // Stops the instance's thread, after which nothing more is signalled; the
    // instance stays. Nothing happens when there is none.
    static void shutdown();

signals:
    void mouseMoved(int x, int y);
    void mouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);

protected:
    MouseEvents();
    virtual void stopThread() = 0;
};

// Qt declares the flags type, not the single button, for queued signals.
Q_DECLARE_METATYPE(Qt::MouseButton)

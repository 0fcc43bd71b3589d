#pragma once

// The desktop's pointer in the viewers' pop-up tests: xdotool moves and clicks
// it on the test's own display, the mouse hook must have seen each move, and
// a recorder tells the mouse events the program sent itself.

#include "MouseEvents.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMouseEvent>
#include <QProcess>
#include <QSignalSpy>

// The mouse events the program itself sends a widget (not the window system's).
class SyntheticMouse : public QObject
{
public:
    QList<QPair<QEvent::Type, QPoint>> events; // with global positions

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if ((event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress) &&
            !event->spontaneous())
            events << qMakePair(event->type(), static_cast<QMouseEvent *>(event)->globalPos());
        return false;
    }
};

class DesktopPointer
{
public:
    explicit DesktopPointer(int patienceMs)
        : m_patienceMs(patienceMs), m_hook(MouseEvents::instance(), &MouseEvents::mouseMoved)
    {
    }

    // Moves the pointer there (a device's motion), waits until the hook saw
    // it and lets the program handle what the hook reported so far.
    bool moveTo(int x, int y, int timeoutMs = -1)
    {
        m_hook.clear();
        if (QProcess::execute("xdotool", {"mousemove", QString::number(x - 1), QString::number(y),
                                          "mousemove_relative", "1", "0"}) != 0)
            return false;
        QDeadlineTimer deadline(timeoutMs < 0 ? m_patienceMs : timeoutMs);
        while (!deadline.hasExpired()) {
            for (const QList<QVariant> &move : qAsConst(m_hook)) {
                if (move[0].toInt() == x && move[1].toInt() == y) {
                    QCoreApplication::processEvents();
                    return true;
                }
            }
            m_hook.wait(100);
        }
        return false;
    }

    // The hook starts on its own thread: moves until it reports one.
    bool waitForHook()
    {
        QDeadlineTimer started(m_patienceMs);
        for (int i = 0; !started.hasExpired(); ++i) {
            if (moveTo(100 + i % 2, 100, 500))
                return true;
        }
        return false;
    }

    // Clicks the left button where the pointer is; true once the hook saw it.
    bool click()
    {
        QSignalSpy down(MouseEvents::instance(), &MouseEvents::mouseDown);
        if (QProcess::execute("xdotool", {"click", "1"}) != 0)
            return false;
        QDeadlineTimer deadline(m_patienceMs);
        while (down.isEmpty() && !deadline.hasExpired())
            down.wait(100);
        QCoreApplication::processEvents();
        return !down.isEmpty();
    }

private:
    const int m_patienceMs;
    QSignalSpy m_hook;
};

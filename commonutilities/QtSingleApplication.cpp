/*
 * Joins QApplication to one QtLocalPeer, made by either constructor, and passes its messages on.
 * Whether another instance runs is decided from two signs, the peer's lock and a search of /proc
 * for the same executable. An arriving message is emitted again as a signal and can also bring a
 * chosen window to the front.
 */
#include "QtSingleApplication.h"

#include "ProcessInfo.h"
#include "QtLocalPeer.h"

#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include <unistd.h>

QtSingleApplication::QtSingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv)
{
    createPeer(appId);
}

QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool guiEnabled)
    : QApplication(argc, argv, guiEnabled)
{
    createPeer(QString());
}

void QtSingleApplication::createPeer(const QString &appId)
{
    // The application owns the peer as its child. An empty id makes the peer use the executable's
    // path.
    m_peer = new QtLocalPeer(this, appId);
    connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
}

QList<qint64> QtSingleApplication::processesOfSameExecutable()
{
    QList<qint64> found;
    const QString own = ProcessInfo::executablePath();
    // Unreadable processes also give an empty path, so an empty one of our own would match all of
    // them.
    if (own.isEmpty())
        return found;
    const qint64 self = getpid();
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // Skips entries of /proc that are not processes, and 0, which executablePath() would take
        // to mean this process.
        if (!numeric || pid == 0 || pid == self)
            continue;
        // Processes whose image we may not read are skipped.
        if (ProcessInfo::executablePath(pid) == own)
            found.append(pid);
    }
    return found;
}

bool QtSingleApplication::isRunning()
{
    // Asked first because it has an effect: when the lock is free, this process takes it and
    // becomes the receiver.
    if (!m_peer->isClient())
        return false;
    if (!QFileInfo(QStringLiteral("/proc/self/exe")).exists())
        return true; // no process table to look into: assume the holder runs
    // A copy of the program in another folder holding the lock is another program.
    return !processesOfSameExecutable().isEmpty();
}

QString QtSingleApplication::id() const
{
    return m_peer->applicationId();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}

void QtSingleApplication::setActivationWindow(QWidget *window, bool activateOnMessage)
{
    m_activationWindow = window;
    // The unique connection keeps repeated calls from activating the window several times per
    // message.
    if (activateOnMessage)
        connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow,
                Qt::UniqueConnection);
    else
        disconnect(m_peer, &QtLocalPeer::messageReceived, this,
                   &QtSingleApplication::activateWindow);
}

QWidget *QtSingleApplication::activationWindow() const
{
    return m_activationWindow;
}

void QtSingleApplication::activateWindow()
{
    // The QPointer turns null when the window is destroyed, so a late message does nothing.
    if (!m_activationWindow)
        return;
    // Clears the minimized bit alone, so a window that was also maximized comes back maximized.
    m_activationWindow->setWindowState(m_activationWindow->windowState() & ~Qt::WindowMinimized);
    m_activationWindow->raise();
    m_activationWindow->activateWindow();
}

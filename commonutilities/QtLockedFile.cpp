/*
 * Adds flock locking to QFile and mirrors the held lock in m_lockMode, so asking again for the
 * same mode needs no system call. The file has to be open first, as both locking and unlocking
 * work on its handle.
 */
#include "QtLockedFile.h"

#include <QDebug>

#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace QtLP_Private {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name) : QFile(name) {}

QtLockedFile::~QtLockedFile()
{
    // Has to happen here, while the handle is still open; the QFile part is destroyed afterwards.
    if (isOpen())
        unlock();
}

bool QtLockedFile::open(OpenMode mode)
{
    if (mode & QIODevice::Truncate) {
        qWarning("QtLockedFile::open(): Truncate mode not allowed.");
        return false;
    }
    return QFile::open(mode);
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == m_lockMode)
        return true;
    // flock converts a held lock in place; a failed conversion may have dropped
    // the old one, so the file counts as unlocked until the new one is had.
    m_lockMode = NoLock;

    int op = mode == ReadLock ? LOCK_SH : LOCK_EX;
    if (!block)
        op |= LOCK_NB;
    int rc;
    // A signal can interrupt a blocking wait, which is no refusal, so the call is repeated.
    do {
        rc = ::flock(handle(), op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // With LOCK_NB this error just means that another holder has the lock, an expected answer
        // that is not logged.
        if (errno != EWOULDBLOCK)
            qWarning("QtLockedFile::lock(): flock failed: %s", strerror(errno));
        return false;
    }
    m_lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked())
        return true;
    if (::flock(handle(), LOCK_UN) != 0) {
        qWarning("QtLockedFile::unlock(): flock failed: %s", strerror(errno));
        // m_lockMode is left as it was, so isLocked() still reports the lock.
        return false;
    }
    m_lockMode = NoLock;
    return true;
}

} // namespace QtLP_Private

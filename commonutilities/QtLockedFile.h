#pragma once

#include <QFile>

namespace QtLP_Private {

// A file with an advisory lock shared between processes (flock): many readers
// or one writer. The kernel drops the lock when the holding process ends, so a
// crashed holder never blocks the next one.
class QtLockedFile : public QFile
{
public:
    enum LockMode
    {
        NoLock = 0,
        ReadLock = 1,
        WriteLock = 2
    };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    // Truncate is refused: it would wipe the file under another holder's lock.
    bool open(OpenMode mode) override;

    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const { return m_lockMode != NoLock; }
    LockMode lockMode() const { return m_lockMode; }

private:
    LockMode m_lockMode = NoLock;
};

} // namespace QtLP_Private

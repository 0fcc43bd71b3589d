#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The workspace flag: two bytes ("0" or "1", then a zero byte) in a System V
// shared memory segment that Courierd writes and Springboard reads. The key
// comes from the file "QSharedMemory_Tessel_WorkspaceUnlocked" in the user's
// private runtime folder, so two users never share one. A segment at the key
// that is not this user's own, mode 0600, is refused with an error, never
// used: keys made from different files may still meet.
class WorkspaceFlag
{
public:
    static constexpr char kKeyFileName[] = "QSharedMemory_Tessel_WorkspaceUnlocked";

    // The flag of the runtime folder (StandardPaths::runtimePath() when empty).
    explicit WorkspaceFlag(const QString &runtimeFolder = QString());
    // Detaches; the last one attached removes the segment.
    ~WorkspaceFlag();
    WorkspaceFlag(const WorkspaceFlag &) = delete;
    WorkspaceFlag &operator=(const WorkspaceFlag &) = delete;

    // Courierd's side: makes the segment, or takes over its own one that an
    // earlier run left, with the flag "0".
    bool create();
    // Springboard's side: the segment Courierd made.
    bool attach();
    bool isAttached() const { return m_data != nullptr; }

    bool set(bool unlocked);
    // "0" or "1" as the segment holds it; empty when not attached.
    QByteArray value() const;

    // The key made from the key file, -1 before create or attach.
    key_t key() const { return m_key; }
    QString errorString() const { return m_error; }

private:
    bool open(bool create);
    bool fail(const QString &error);

    QString m_keyFile;
    key_t m_key = -1;
    int m_id = -1;
    char *m_data = nullptr;
    QString m_error;
};

#pragma once

#include <QObject>
#include <QStringList>

#include <sys/types.h>

// Ends stray viewer processes before a viewer starts: every process of this
// user whose executable has one of the given file names (compared without
// regard to case) and lies in Courierd's own folder.
class ProcessKiller : public QObject
{
    Q_OBJECT
public:
    ProcessKiller(const QStringList &names, QObject *parent = nullptr);

    void killAll();

    // True once for a process that a ProcessKiller ended: its end is no crash.
    static bool takeKilled(pid_t pid);
    // Marks a process that Courierd itself ends.
    static void markKilled(pid_t pid);

private:
    QStringList m_names;
};

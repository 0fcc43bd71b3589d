#pragma once

// Whether a process has ended: it is gone, or it is a zombie that its parent
// has not reaped yet. What a bus or a detached start began is an orphan once
// it ends, reaped by init whenever init gets to it (seconds on some machines);
// a zombie holds no socket, file or bus name any more.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>

inline bool processEnded(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // "PID (NAME) STATE ...", where the name may hold spaces and parentheses.
    const QByteArray text = stat.readAll();
    const int at = text.lastIndexOf(')') + 2;
    return at < 2 || at >= text.size() || text.at(at) == 'Z' || text.at(at) == 'X';
}

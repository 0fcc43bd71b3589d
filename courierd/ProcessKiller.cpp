/*
 * Walks /proc and sends SIGKILL to this user's processes whose program lies in our own folder and
 * bears one of the given names. Each pid goes into a set shared by all instances and guarded by a
 * mutex, so whoever later sees the process end can ask whether Courierd ended it.
 */
#include "ProcessKiller.h"

#include "ProcessInfo.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex g_killedMutex;
QSet<pid_t> g_killed;

} // namespace

ProcessKiller::ProcessKiller(const QStringList &names, QObject *parent)
    : QObject(parent), m_names(names)
{
}

void ProcessKiller::markKilled(pid_t pid)
{
    QMutexLocker lock(&g_killedMutex);
    g_killed.insert(pid);
}

bool ProcessKiller::takeKilled(pid_t pid)
{
    QMutexLocker lock(&g_killedMutex);
    // Taking the pid out as well keeps a later process with the same number from passing for a
    // killed one.
    return g_killed.remove(pid);
}

void ProcessKiller::killAll()
{
    const QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) {
        qDebug("Failed to enum processes");
        return;
    }
    const QString ownFolder = QFileInfo(ProcessInfo::executablePath()).path();
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric || pid <= 0 || pid == self)
            continue;
        struct stat info;
        const QByteArray procPath = QFile::encodeName(proc.filePath(entry));
        // A process may end between the listing and this call; it is then skipped.
        if (::stat(procPath.constData(), &info) != 0 || info.st_uid != user)
            continue;
        const QString path = ProcessInfo::executablePath(pid);
        if (path.isEmpty())
            continue;
        const QFileInfo program(path);
        const QString name = program.fileName();
        if (program.path() != ownFolder || !m_names.contains(name, Qt::CaseInsensitive))
            continue;
        qDebug().noquote() << "terminating " + name;
        // Marked before the signal, since the end may be noticed before kill() returns. A failed
        // kill takes the mark back.
        markKilled(pid);
        if (::kill(pid, SIGKILL) != 0)
            takeKilled(pid);
    }
}

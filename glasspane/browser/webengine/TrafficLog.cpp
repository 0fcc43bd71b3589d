/*
 * Formats traffic log lines and appends them to a file that is emptied when the log is made. If
 * the file cannot be prepared or opened, the object stays usable but its writes do nothing. Each
 * entry is built before the lock is taken, so lines from different threads can land slightly out
 * of time order.
 */
#include "TrafficLog.h"

#include "PrivateFiles.h"

#include <QDateTime>
#include <QMutexLocker>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

// A line stays one line, whatever a page's address holds.
QString oneLine(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace

TrafficLog::TrafficLog(const QString &path) : m_file(path)
{
    if (!PrivateFiles::prepare(path) ||
        !m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        qWarning("[%s] cannot write %s: no traffic log", "TrafficLog::TrafficLog",
                 qUtf8Printable(path));
        return;
    }
    qDebug("[%s] the pages' traffic goes to %s", "TrafficLog::TrafficLog", qUtf8Printable(path));
}

void TrafficLog::write(const char *file, int line, const QString &text)
{
    const char *slash = std::strrchr(file, '/');
    const QByteArray entry =
        QByteArrayLiteral("[") + QByteArray::number(qint64(::getpid())) + ':' +
        QByteArray::number(qint64(::syscall(SYS_gettid))) + ':' +
        QDateTime::currentDateTime().toString(QStringLiteral("MMdd/hhmmss.zzz")).toLatin1() +
        ":VERBOSE1:" + (slash ? slash + 1 : file) + '(' + QByteArray::number(line) + ")] " +
        oneLine(text).toUtf8() + '\n';
    // One write call per entry under the lock keeps lines of different threads from mixing.
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen())
        m_file.write(entry);
}

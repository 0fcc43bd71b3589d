/*
 * Finds a process's executable by resolving its exe link under /proc, with Qt's application path
 * as the fallback for this process alone.
 */
#include "ProcessInfo.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace ProcessInfo {

QString executablePath(qint64 pid)
{
    const QString link =
        pid == 0 ? QStringLiteral("/proc/self/exe") : QStringLiteral("/proc/%1/exe").arg(pid);
    const QString path = QFileInfo(link).symLinkTarget();
    if (path.isEmpty() && pid == 0 && QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return path;
}

} // namespace ProcessInfo

#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

bool makeFolder(const QString &folder)
{
    if (!QDir().mkpath(folder)) {
        qWarning("[%s] cannot create %s", "PrivateFiles::makeFolder", qUtf8Printable(folder));
        return false;
    }
    if (::chmod(QFile::encodeName(folder).constData(), S_IRWXU) != 0) {
        qWarning("[%s] cannot make %s private: %s", "PrivateFiles::makeFolder",
                 qUtf8Printable(folder), std::strerror(errno));
        return false;
    }
    return true;
}

bool prepare(const QString &filePath)
{
    if (!makeFolder(QFileInfo(filePath).absolutePath()))
        return false;
    const int fd = ::open(QFile::encodeName(filePath).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        qWarning("[%s] cannot make %s private: %s", "PrivateFiles::prepare",
                 qUtf8Printable(filePath), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace PrivateFiles

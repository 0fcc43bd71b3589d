#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

namespace {

mode_t g_userUmask = 022;
bool g_restricted = false;

// Group and others lose what they had; the owner keeps what it had.
int tightenEntry(const char *path, const struct stat *st, int kind, struct FTW *)
{
    const bool folder = kind == FTW_D || kind == FTW_DNR;
    if (!folder && !(kind == FTW_F && S_ISREG(st->st_mode)))
        return 0; // links, sockets and the like stay as they are
    if ((st->st_mode & 07077) != 0)
        ::fchmodat(AT_FDCWD, path, st->st_mode & S_IRWXU, AT_SYMLINK_NOFOLLOW);
    return 0;
}

} // namespace

void restrictNewFiles()
{
    const mode_t previous = ::umask(077);
    if (g_restricted)
        return;
    g_restricted = true;
    // A program of ours may have started this one with its own umask 077 (a
    // viewer's start cannot set another): the user's comes down in the
    // environment, to every program below.
    bool ok = false;
    const uint handedDown = qEnvironmentVariable(kUserUmaskVariable).toUInt(&ok, 8);
    g_userUmask = ok && handedDown <= 0777 ? mode_t(handedDown) : previous;
    qputenv(kUserUmaskVariable, QByteArray::number(uint(g_userUmask), 8));
}

mode_t userUmask()
{
    if (g_restricted)
        return g_userUmask;
    // Read by setting it: for the moment between, new files are private.
    const mode_t current = ::umask(077);
    ::umask(current);
    return current;
}

bool makeFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    // The levels made here are private from the start, whatever the umask.
    const mode_t previous = ::umask(077);
    const bool made = QDir().mkpath(folder);
    ::umask(previous);
    if (!made) {
        qWarning("[%s] cannot create %s", "PrivateFiles::makeFolder", native.constData());
        return false;
    }
    if (::chmod(native.constData(), S_IRWXU) != 0) {
        qWarning("[%s] cannot make %s private: %s", "PrivateFiles::makeFolder", native.constData(),
                 std::strerror(errno));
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

void tightenTree(const QString &folder)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(folder);
    if (native.isEmpty() || ::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    ::nftw(native.constData(), tightenEntry, 16, FTW_PHYS);
}

QFileDevice::Permissions userDocumentPermissions(bool readOnly)
{
    const mode_t allowed = ~userUmask();
    QFileDevice::Permissions permissions =
        QFileDevice::ReadOwner | QFileDevice::ReadUser |
        ((allowed & S_IRGRP) ? QFileDevice::ReadGroup : QFileDevice::Permissions()) |
        ((allowed & S_IROTH) ? QFileDevice::ReadOther : QFileDevice::Permissions());
    if (!readOnly) {
        permissions |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
        if (allowed & S_IWGRP)
            permissions |= QFileDevice::WriteGroup;
        if (allowed & S_IWOTH)
            permissions |= QFileDevice::WriteOther;
    }
    return permissions;
}

} // namespace PrivateFiles

/*
 * Shares a one-character flag between processes through System V shared memory. create() and
 * attach() both run open(), which checks the key file, derives the key, finds the segment and
 * checks its owner before mapping it. set() and value() then work directly on the mapped bytes. A
 * null m_data means not attached.
 */
#include "WorkspaceFlag.h"

#include "StandardPaths.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kSize = 2;

// Reads errno, so it must be called before anything else can change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

WorkspaceFlag::WorkspaceFlag(const QString &runtimeFolder)
    : m_keyFile((runtimeFolder.isEmpty() ? StandardPaths::runtimePath() : runtimeFolder) +
                QLatin1Char('/') + QLatin1String(kKeyFileName))
{
}

WorkspaceFlag::~WorkspaceFlag()
{
    if (!m_data)
        return;
    ::shmdt(m_data);
    // The count is read after our own detach, so 0 means that nobody else is attached.
    struct shmid_ds state;
    if (::shmctl(m_id, IPC_STAT, &state) == 0 && state.shm_nattch == 0)
        ::shmctl(m_id, IPC_RMID, nullptr);
}

bool WorkspaceFlag::create()
{
    return open(true);
}

bool WorkspaceFlag::attach()
{
    return open(false);
}

bool WorkspaceFlag::fail(const QString &error)
{
    m_error = error;
    return false;
}

bool WorkspaceFlag::open(bool create)
{
    // An object already attached keeps its segment and flag; a second create() does not reset the
    // flag.
    if (m_data)
        return true;
    // The key file: this user's own regular file, private when made here.
    const QByteArray path = QFile::encodeName(m_keyFile);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. Only create() may make the
    // file.
    const int fd =
        ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
        return fail(
            QStringLiteral("cannot open the key file %1: %2").arg(m_keyFile, systemError()));
    struct stat file;
    const bool own = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == ::geteuid();
    ::close(fd);
    if (!own)
        return fail(QStringLiteral("the key file %1 is not this user's own file").arg(m_keyFile));
    m_key = ::ftok(path.constData(), 'Q');
    if (m_key == -1)
        return fail(QStringLiteral("no key from %1: %2").arg(m_keyFile, systemError()));
    const QString key = QStringLiteral("0x%1").arg(quint32(m_key), 8, 16, QLatin1Char('0'));

    // IPC_EXCL makes an existing segment fail with EEXIST, which leads to the plain lookup below.
    // That lookup passes size 0 and no flags, so it accepts any size and creates nothing; the size
    // is checked afterwards.
    int id = create ? ::shmget(m_key, kSize, IPC_CREAT | IPC_EXCL | 0600) : -1;
    if (id < 0 && (!create || errno == EEXIST))
        id = ::shmget(m_key, 0, 0); // Springboard's way, or what an earlier run left
    if (id < 0) {
        if (errno == EACCES)
            return fail(
                QStringLiteral("the workspace key %1 is another user's segment: refused").arg(key));
        return fail(
            QStringLiteral("no segment at the workspace key %1: %2").arg(key, systemError()));
    }
    struct shmid_ds state;
    if (::shmctl(id, IPC_STAT, &state) != 0)
        return fail(QStringLiteral("cannot examine the segment at %1: %2").arg(key, systemError()));
    const uid_t me = ::geteuid();
    // Both owner and creator must match, because the owner of a segment can be changed later while
    // its creator cannot.
    if (state.shm_perm.uid != me || state.shm_perm.cuid != me ||
        (state.shm_perm.mode & 0777) != 0600 || state.shm_segsz < kSize)
        return fail(QStringLiteral("the workspace key %1 is a segment of user %2 (mode %3, %4 "
                                   "bytes), not this user's own: refused")
                        .arg(key)
                        .arg(state.shm_perm.cuid)
                        .arg(state.shm_perm.mode & 0777, 0, 8)
                        .arg(state.shm_segsz));
    void *data = ::shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void *>(-1))
        return fail(QStringLiteral("cannot attach to %1: %2").arg(key, systemError()));
    m_id = id;
    m_data = static_cast<char *>(data);
    m_error.clear();
    // create() also resets a segment left by an earlier run to "0"; attach() leaves the flag as it
    // is.
    return !create || set(false);
}

bool WorkspaceFlag::set(bool unlocked)
{
    if (!m_data)
        return false;
    // The reader looks at the first byte only: one store changes the flag.
    m_data[1] = '\0';
    m_data[0] = unlocked ? '1' : '0';
    return true;
}

QByteArray WorkspaceFlag::value() const
{
    if (!m_data)
        return QByteArray();
    // Works on a copy, so another process's write cannot alter the bytes during the search. The
    // bytes '1', 0 give "1"; a leading zero byte gives an empty result.
    const QByteArray copy(m_data, int(kSize));
    const int end = copy.indexOf('\0');
    return end < 0 ? copy : copy.left(end);
}

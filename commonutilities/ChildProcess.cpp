/*
 * Starts other programs with fork and execve. run waits for a direct child and returns its wait
 * status; startDetached forks twice, so the program becomes a grandchild that the caller never has
 * to reap, and learns the outcome as Report records over a pipe. Both build a Command before
 * forking and call prepareExec just before the exec. Process hooks the same preparation into
 * QProcess.
 */
#include "ChildProcess.h"

#include "PrivateFiles.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ChildProcess {

namespace {

// What the two children of a detached start tell the caller through one pipe:
// the grandchild's process id, or why it could not be executed.
struct Report
{
    char kind; // 'p' process id, 'e' error number
    int value;
};

// A Report is far smaller than PIPE_BUF, so the write is atomic and the records of the two
// children cannot mix in the pipe.
void report(int fd, char kind, int value)
{
    const Report message{kind, value};
    while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
    }
}

// A program's path and argument vector, made before a fork: the child only
// reads them.
struct Command
{
    Command(const QString &program, const QStringList &arguments)
        : path(program.contains(QLatin1Char('/')) ? program
                                                  : QStandardPaths::findExecutable(program))
    {
        encoded.push_back(QFile::encodeName(path));
        for (const QString &argument : arguments)
            encoded.push_back(QFile::encodeName(argument));
        // argv points into the buffers of encoded, so encoded must not change after this loop. The
        // closing null entry is what execve takes as the end of the vector.
        for (QByteArray &argument : encoded)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
    }

    QString path;
    std::vector<QByteArray> encoded;
    std::vector<char *> argv;
};

} // namespace

void prepareExec(Files files)
{
    ::umask(files == Files::Private ? 077 : PrivateFiles::userUmask());
    // The descriptors are marked, not closed, so the report pipe still works if the exec fails.
    // Where close_range or its flag is not supported, the loop below marks them one by one.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

bool startDetached(const QString &program, const QStringList &arguments, const QString &folder,
                   Files files, qint64 *pid)
{
    Command command(program, arguments);
    const QString &path = command.path;
    if (path.isEmpty()) {
        qWarning("[%s] %s is not on PATH", "ChildProcess::startDetached", qUtf8Printable(program));
        return false;
    }
    const QByteArray dir = QFile::encodeName(folder);

    // With O_CLOEXEC a successful exec closes the grandchild's write end, which lets the read loop
    // below reach its end without a success message.
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        qWarning("[%s] cannot start %s: %s", "ChildProcess::startDetached", qUtf8Printable(path),
                 std::strerror(errno));
        return false;
    }
    // Only async-signal-safe calls between fork and exec.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        // This branch also covers a failed fork (-1), sent as 'e' with errno. Leaving at once
        // orphans the grandchild, so the caller is not its parent.
        if (grandchild != 0) {
            report(channel[1], grandchild > 0 ? 'p' : 'e', grandchild > 0 ? grandchild : errno);
            ::_exit(0);
        }
        if (!dir.isEmpty() && ::chdir(dir.constData()) != 0) {
            report(channel[1], 'e', errno);
            ::_exit(127);
        }
        prepareExec(files);
        ::execve(command.argv[0], command.argv.data(), environ);
        report(channel[1], 'e', errno);
        ::_exit(127);
    }
    ::close(channel[1]);
    if (child < 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(channel[0]);
        qWarning("[%s] cannot start %s: %s", "ChildProcess::startDetached", qUtf8Printable(path),
                 std::strerror(error));
        return false;
    }
    // Reaps the middle child, which exits right after its report, so the wait is short.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Both ends close at the latest when the grandchild's exec succeeds.
    pid_t started = -1;
    int error = 0;
    Report message;
    // The records may come in either order, so both are collected until end of file: 'p' 4242 and
    // 'e' 2 leave started at 4242 and error at 2, which counts as a failure.
    for (;;) {
        const ssize_t n = ::read(channel[0], &message, sizeof message);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof message))
            break;
        if (message.kind == 'p')
            started = message.value;
        else
            error = message.value;
    }
    ::close(channel[0]);
    if (started <= 0 || error != 0) {
        qWarning("[%s] cannot start %s: %s", "ChildProcess::startDetached", qUtf8Printable(path),
                 std::strerror(error ? error : ECHILD));
        return false;
    }
    if (pid)
        *pid = started;
    return true;
}

int run(const QString &program, const QStringList &arguments, const QString &folder, Files files)
{
    Command command(program, arguments);
    const QByteArray dir = QFile::encodeName(folder);
    if (command.path.isEmpty()) {
        qWarning("[%s] %s is not on PATH", "ChildProcess::run", qUtf8Printable(program));
        return -1;
    }
    // Only async-signal-safe calls between fork and exec.
    const pid_t child = ::fork();
    if (child < 0) {
        qWarning("[%s] cannot start %s: %s", "ChildProcess::run", qUtf8Printable(command.path),
                 std::strerror(errno));
        return -1;
    }
    if (child == 0) {
        if (!dir.isEmpty() && ::chdir(dir.constData()) != 0)
            ::_exit(127);
        prepareExec(files);
        ::execve(command.argv[0], command.argv.data(), environ);
        ::_exit(127);
    }
    // The raw wait status is returned, not the exit code: an exit with 3 comes back as 768 on
    // Linux. A failed chdir or exec shows as exit code 127.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void Process::setupChildProcess()
{
    prepareExec(m_files);
}

} // namespace ChildProcess

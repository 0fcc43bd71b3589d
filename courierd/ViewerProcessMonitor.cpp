/*
 * Spawns a viewer process, waits for its end and records a crash in the viewer's settings. start()
 * deals with earlier viewers, lays out the child's descriptors and arguments, spawns it and calls
 * watch(), which has handleActivated run through a process descriptor or a timer. handleActivated
 * reaps the child and passes NotRunning to processStateChanged, which stops the watching, sorts
 * crashes from deliberate kills and emits processExited. m_pid may be signalled only while
 * m_reaped is false, because a reaped number can be given to another process.
 */
#include "ViewerProcessMonitor.h"

#include "PrivateFiles.h"
#include "ProcessInfo.h"
#include "ProcessKiller.h"
#include "StandardPaths.h"
#include "debugconfig/TesselConfig.h"
#include "platformintegration/AnonymousSocket.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The pointers lead into the list's own bytes, so the list must stay alive and unchanged while
// they are used. The closing null is the end mark that posix_spawn expects.
std::vector<char *> pointers(QByteArrayList &list)
{
    std::vector<char *> result;
    for (QByteArray &item : list)
        result.push_back(item.data());
    result.push_back(nullptr);
    return result;
}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // The kernel may still answer ENOSYS although the headers know the call; watch() then falls
    // back to polling.
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

ViewerProcessMonitor::ViewerProcessMonitor(int id, const QJsonObject &arguments, TcpServer *owner)
    : m_arguments(arguments), m_id(id), m_owner(owner)
{
}

ViewerProcessMonitor::~ViewerProcessMonitor()
{
    // The notifier goes before its descriptor is closed below, so it never watches a closed or
    // reused number.
    delete m_notifier;
    if (m_pid > 0 && !m_reaped) {
        qDebug("[%s] terminating viewer %d", "ViewerProcessMonitor::~ViewerProcessMonitor",
               int(m_pid));
        // This path reaps the viewer itself and bypasses processStateChanged: no crash flag is
        // raised and processExited is not emitted. That is why takeKilled is called here as well.
        ProcessKiller::markKilled(m_pid);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        ProcessKiller::takeKilled(m_pid);
    }
    if (m_pidFd >= 0)
        ::close(m_pidFd);
}

QString ViewerProcessMonitor::programPath()
{
    return QFileInfo(ProcessInfo::executablePath()).path() + QLatin1Char('/') +
           QLatin1String(ViewerProgramName);
}

void ViewerProcessMonitor::initializeAttachmentsFolder()
{
    // The viewer runs at Courierd's own integrity, so the folder needs no
    // label of its own for it to write there.
    const QString folder = StandardPaths::appDataPath() + QStringLiteral("/low/");
    if (!QDir().mkpath(folder))
        qWarning("[%s] Failed to create folder %s",
                 "ViewerProcessMonitor::initializeAttachmentsFolder", qUtf8Printable(folder));
}

QByteArrayList ViewerProcessMonitor::commandLine(const QJsonObject &arguments,
                                                 const QByteArray &phoneKeySha256)
{
    // Each value is an argument of its own: nothing in the arguments can add
    // a switch.
    QByteArrayList line;
    // Percent-encoding turns {"a":1} into %7B%22a%22%3A1%7D. The text starts with a percent sign,
    // so it cannot be read as a switch.
    line << QJsonDocument(arguments).toJson(QJsonDocument::Compact).toPercentEncoding();
    line << "--enable-ipv6"
         << "--touch-events=enabled";
    line << "--override-spell-check-lang=" +
                arguments.value(QStringLiteral("locale")).toString().toUtf8();
    if (TesselConfig::debugMainWindowInspector() ||
        TesselConfig::debugNotificationWindowInspector() ||
        TesselConfig::debugReminderWindowInspector())
        line << "--remote-debugging-port=1976";
    // The phone's certificate is its own, signed by no one the engine knows:
    // without this the engine fails the first handshake of every connection
    // to the phone ("certificate unknown") before the viewer lets it through.
    if (!phoneKeySha256.isEmpty())
        line << "--ignore-certificate-errors-spki-list=" + phoneKeySha256.toBase64();
    return line;
}

bool ViewerProcessMonitor::start()
{
    {
        // This has to precede the spawn: killing by these program names afterwards could hit the
        // new viewer too.
        ProcessKiller killer(
            QStringList{QLatin1String(ViewerProgramName), QLatin1String(RenderProgramName)}, this);
        processStateChanged(QProcess::Starting);
        killer.killAll();
    }

    initializeAttachmentsFolder();
    // The viewer gets its pipe ends as ChildReadHandle and ChildWriteHandle
    // and no other descriptor of ours, whatever a library left open here.
    QJsonObject childArguments = m_arguments;
    int readHandle = -1;
    int writeHandle = -1;
    // When the text holds no handle pair, the arguments pass through unchanged and the viewer
    // starts without pipes.
    const bool withPipes = AnonymousSocket::parseHandleText(
        m_arguments.value(QStringLiteral("anonymous-client")).toString(), &readHandle,
        &writeHandle);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withPipes) {
        childArguments.insert(QStringLiteral("anonymous-client"),
                              QStringLiteral("%1:%2").arg(ChildReadHandle).arg(ChildWriteHandle));
        // Through spare numbers above both, so that neither end overwrites the
        // other on its way down; dup2 leaves the copies inheritable.
        const int spare = qMax(qMax(readHandle, writeHandle), ChildWriteHandle) + 1;
        // File actions run in the child in the order they were added, so Courierd's own
        // descriptors stay as they are.
        posix_spawn_file_actions_adddup2(&actions, readHandle, spare);
        posix_spawn_file_actions_adddup2(&actions, writeHandle, spare + 1);
        posix_spawn_file_actions_adddup2(&actions, spare, ChildReadHandle);
        posix_spawn_file_actions_adddup2(&actions, spare + 1, ChildWriteHandle);
        // Comes after the copies, because it closes the spares and any originals above
        // ChildWriteHandle.
        posix_spawn_file_actions_addclosefrom_np(&actions, ChildWriteHandle + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }

    const QByteArray program = QFile::encodeName(programPath());
    QByteArrayList argv = QByteArrayList{program} + commandLine(childArguments, m_phoneKeySha256);
    std::vector<char *> argvPointers = pointers(argv);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the signal mask of the thread that spawns it. The empty mask keeps signals
    // blocked here from staying blocked in the viewer, and it takes effect only with the flag set
    // below.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // The viewer runs with Courierd's own environment, and so at its
    // integrity: its logs, data and dumps go where Courierd's and Tessel's do.
    const int error = ::posix_spawn(&pid, program.constData(), &actions, &attributes,
                                    argvPointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    qDebug() << "Done " << error;

    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) {
        qWarning("[%s] cannot start %s: %s", "ViewerProcessMonitor::start", program.constData(),
                 std::strerror(error));
        // m_pid and m_waitStatus are still 0 here, so this reads as exit code 0 and raises no
        // crash flag. processExited is emitted before start() returns false.
        processStateChanged(QProcess::NotRunning);
        return false;
    }
    m_pid = pid;
    processStateChanged(QProcess::Running);
    if (!watch())
        qWarning("[%s] cannot watch viewer %d", "ViewerProcessMonitor::start", int(pid));
    return true;
}

bool ViewerProcessMonitor::watch()
{
    // A viewer that has already ended stays a zombie until it is reaped, so its number is still
    // valid here and the descriptor reports readable at once.
    m_pidFd = openPidFd(m_pid);
    if (m_pidFd >= 0) {
        m_notifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this,
                &ViewerProcessMonitor::handleActivated);
        return true;
    }
    // Kernels without process descriptors: look now and then.
    m_poll = new QTimer(this);
    connect(m_poll, &QTimer::timeout, this, &ViewerProcessMonitor::handleActivated);
    m_poll->start(200);
    return true;
}

void ViewerProcessMonitor::handleActivated()
{
    // Stops a late activation from waiting for a reaped process or emitting processExited twice.
    if (m_reaped || m_pid <= 0)
        return;
    int status = 0;
    pid_t result;
    do {
        // WNOHANG keeps the event loop from blocking; 0 means that the viewer still runs.
        result = ::waitpid(m_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return;
    // Set before the state change, so that a destructor run as a result of processExited no longer
    // signals this number.
    m_reaped = true;
    // If waitpid fails, the real status is unknown and 0 stands in, which counts as a normal exit.
    m_waitStatus = result == m_pid ? status : 0;
    processStateChanged(QProcess::NotRunning);
}

bool ViewerProcessMonitor::isCrash(int waitStatus, bool killedByCourierd)
{
    // On Linux, status 11 is death by signal 11 and counts as a crash unless Courierd killed the
    // viewer; exit code 1 arrives as 256 and does not.
    return WIFSIGNALED(waitStatus) && !killedByCourierd;
}

void ViewerProcessMonitor::processStateChanged(QProcess::ProcessState state)
{
    qDebug() << " New state " << int(state);
    if (state != QProcess::NotRunning)
        return;
    // A process descriptor stays readable once its process has ended, so a notifier left in place
    // would keep firing. The descriptor itself stays open until the destructor.
    delete m_notifier;
    m_notifier = nullptr;
    delete m_poll;
    m_poll = nullptr;

    const bool killed = m_pid > 0 && ProcessKiller::takeKilled(m_pid);
    if (WIFSIGNALED(m_waitStatus))
        qDebug() << "Viewer ended by signal " << WTERMSIG(m_waitStatus)
                 << (killed ? "(terminated by Courierd)" : "");
    else
        qDebug() << "Viewer exited with code " << unsigned(WEXITSTATUS(m_waitStatus));

    if (isCrash(m_waitStatus, killed)) {
        QSettings settings(QStringLiteral("Vantor"), QStringLiteral("Viewer"));
        PrivateFiles::prepare(settings.fileName());
        // While safeMode is still set, further crashes change nothing, so a cleared
        // safeModeWarning is not raised again.
        if (!settings.value(QStringLiteral("safeMode"), false).toBool()) {
            qDebug("Safe mode flag was set due to viewer crash.");
            settings.setValue(QStringLiteral("safeMode"), true);
            settings.setValue(QStringLiteral("safeModeWarning"), true);
            // Writes the flags out before processExited tells listeners that the viewer is gone.
            settings.sync();
        }
    }
    emit processExited();
}

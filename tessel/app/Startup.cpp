#include "Startup.h"

#include "ChildProcess.h"
#include "Invoke.h"
#include "ProcessInfo.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kHidden[] = "<hidden>";

bool nameSuggestsSecret(const QString &name)
{
    static const char *const kParts[] = {"TOKEN",      "PASS",   "SECRET", "KEY",    "AUTH",
                                         "CREDENTIAL", "COOKIE", "PROXY",  "PRIVATE"};
    const QString upper = name.toUpper();
    for (const char *part : kParts) {
        if (upper.contains(QLatin1String(part)))
            return true;
    }
    // DB_PWD and the like; PWD and OLDPWD are only folders.
    return upper.endsWith(QLatin1String("PWD")) && upper != QLatin1String("PWD") &&
           upper != QLatin1String("OLDPWD");
}

bool valueHoldsUserInfo(const QString &value)
{
    // scheme://user[:password]@host
    static const QRegularExpression kUrlWithUserInfo(
        QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^/?#@\\s]*@"));
    return kUrlWithUserInfo.match(value).hasMatch();
}

} // namespace

QStringList loggableEnvironment(const QProcessEnvironment &environment)
{
    QStringList lines;
    const QStringList names = environment.keys();
    for (const QString &name : names) {
        const QString value = environment.value(name);
        const bool hide = nameSuggestsSecret(name) || valueHoldsUserInfo(value);
        lines << name + QLatin1Char('=') + (hide ? QString::fromLatin1(kHidden) : value);
    }
    return lines;
}

bool initCourierd(Invoke *invoke)
{
    if (invoke->connectToServer(1, true)) {
        qDebug("[%s] Courierd was already running", __FUNCTION__);
        return true;
    }

    qDebug().noquote()
        << "Env is"
        << loggableEnvironment(QProcessEnvironment::systemEnvironment()).join(QStringLiteral(", "));

    const QString folder = QCoreApplication::applicationDirPath();
    const QString program = folder + QLatin1String(kCourierdProgram);
    qDebug().noquote() << "Courierd is not running, starting it from" << program;
    if (!ChildProcess::startDetached(program, QStringList(), folder)) {
        qDebug("Invoke process not started");
        return false;
    }

    if (invoke->connectToServer(kCourierdTriesAfterStart, true))
        return true;

    qDebug("[%s] Courierd is not reachable yet, waiting 3 seconds", __FUNCTION__);
    QThread::msleep(kCourierdPauseMs);
    return invoke->connectToServer(kCourierdTriesAfterPause, true);
}

void killProcessByName(const QString &imageName)
{
    const QString ownPath = ProcessInfo::executablePath();
    if (ownPath.isEmpty()) {
        qDebug("Couldn't read module file name");
        return;
    }
    const QString ownFolder = QFileInfo(ownPath).path();
    const QDir proc(QStringLiteral("/proc"));
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric || pid <= 0 || pid == self)
            continue;
        struct stat info;
        if (::stat(QFile::encodeName(proc.filePath(entry)).constData(), &info) != 0 ||
            info.st_uid != user)
            continue;
        const QString path = ProcessInfo::executablePath(pid);
        if (path.isEmpty())
            continue;
        const QFileInfo program(path);
        if (program.fileName().compare(imageName, Qt::CaseInsensitive) != 0)
            continue;
        if (program.path() == ownFolder) {
            qDebug() << "Killing process" << pid;
            ::kill(pid, SIGKILL);
        } else {
            qDebug("Found matching process name but it's in the wrong folder.");
        }
    }
}

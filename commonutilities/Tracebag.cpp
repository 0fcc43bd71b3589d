/*
 * Prepares and starts the diagnostics reporter, in one way for normal running and another for a
 * crash. init() comes first: it fills the state() record and from it the byte strings in
 * crashLaunch(). launchTracebag() builds a new report through Qt, saves it and starts the reporter
 * with the same id. The crash path cannot do that, so it writes the report laid out by init() with
 * a new id copied over the placeholder, then forks and execs by hand. Both paths write
 * environment.xml in the logs folder.
 */
#include "Tracebag.h"

#include "ChildProcess.h"
#include "CommonXml.h"
#include "ProcessInfo.h"
#include "StandardPaths.h"
#include "Version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

struct LauncherState
{
    QString appName;
    QString appFilePath;
    QString appVersion;
    QString reporterPath;
    QString workingFolder;
};

LauncherState &state()
{
    static LauncherState s;
    return s;
}

// What the crash path needs, laid out at init so that it only copies bytes.
constexpr int kIdLength = 36; // a UUID without braces
// Has to be exactly kIdLength characters, since the crash path replaces that many bytes of the
// template with the real id.
const char kIdPlaceholder[] = "00000000-0000-0000-0000-000000000000";

// Filled by init() and read by the crash handler, which changes only id. The byte arrays hold
// encoded, zero-terminated text that can go straight to open, chdir and execv.
struct CrashLaunch
{
    bool ready = false;
    QByteArray reportPath;
    QByteArray reportTemplate; // the whole report, with the id placeholder at idOffset
    int idOffset = -1;
    QByteArray program;
    QByteArray workingFolder;
    QByteArray version;
    char id[kIdLength + 1] = {};
};

CrashLaunch &crashLaunch()
{
    static CrashLaunch c;
    return c;
}

// An element name from the application name: characters XML does not allow in
// a name become "_".
QString elementName(const QString &name)
{
    QString out;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        // Digits, "-" and "." are valid in an XML name but not as its first character: "3D Viewer"
        // becomes "_D_Viewer".
        const bool ok = c.isLetter() || c == QLatin1Char('_') ||
                        (i > 0 && (c.isDigit() || c == QLatin1Char('-') || c == QLatin1Char('.')));
        out += ok ? c : QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("Application") : out;
}

// A random (version 4) UUID in text form, built with async-signal-safe calls only.
void makeCrashId(char *out)
{
    unsigned char bytes[16] = {};
    ssize_t got = getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
    // GRND_NONBLOCK makes getrandom fail rather than wait when the random pool is not ready. The
    // fallback spreads the four low pid bytes over the id: for pid 0x1234, byte 0 is 0x34 and byte
    // 1 is 0x12 ^ 37 = 0x37.
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        // Fall back on something that still differs between crashes.
        const unsigned long pid = static_cast<unsigned long>(getpid());
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>((pid >> ((i % 4) * 8)) ^ (i * 37));
    }
    // The high half of byte 6 is the UUID version and the top two bits of byte 8 its variant: 0xab
    // becomes 0x4b here, and 0xff becomes 0xbf below.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    int pos = 0;
    // 32 hex digits and dashes before bytes 4, 6, 8 and 10 give the form 8-4-4-4-12, so out needs
    // room for 36 characters and the zero.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[pos++] = '-';
        out[pos++] = hex[bytes[i] >> 4];
        out[pos++] = hex[bytes[i] & 0x0f];
    }
    out[pos] = '\0';
}

} // namespace

void Tracebag::init()
{
    LauncherState &s = state();
    s.appFilePath = ProcessInfo::executablePath();
    s.appName = QCoreApplication::applicationName();
    if (s.appName.isEmpty())
        s.appName = QFileInfo(s.appFilePath).fileName();
    s.appVersion = QCoreApplication::applicationVersion();
    if (s.appVersion.isEmpty())
        s.appVersion = Version::applicationVersion().toString();
    s.workingFolder = QFileInfo(s.appFilePath).absolutePath();
    s.reporterPath = s.workingFolder + QStringLiteral("/tracebag");

    // From here on state() must be complete, because environmentReport() reads the name, path and
    // version from it.
    CrashLaunch &c = crashLaunch();
    c.reportPath = QFile::encodeName(StandardPaths::logsPath() + QStringLiteral("environment.xml"));
    c.reportTemplate = environmentReport(QString::fromLatin1(kIdPlaceholder)).toByteArray(0);
    // The id attribute of the root is written before the application's name and path, so the first
    // match is the id even if those contain the same text.
    c.idOffset = c.reportTemplate.indexOf(kIdPlaceholder);
    c.program = QFile::encodeName(s.reporterPath);
    c.workingFolder = QFile::encodeName(s.workingFolder);
    c.version = s.appVersion.toUtf8();
    // Set last, after the fields the handler reads; the handler returns at once while it is false.
    c.ready = true;
}

QString Tracebag::reporterPath()
{
    return state().reporterPath;
}

QString Tracebag::osVersionName()
{
    const QString name = QSysInfo::prettyProductName();
    return name.isEmpty() ? QStringLiteral("Unsupported OS") : name;
}

// Builds the tree environmentreport > environment > (application, os) from what init() recorded.
// Before init() the application element is called "Application" and its attributes are empty.
QDomDocument Tracebag::environmentReport(const QString &identifier)
{
    const LauncherState &s = state();
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version='1.0' encoding='UTF-8'")));
    doc.appendChild(doc.createComment(QStringLiteral("Tessel Environment Report")));
    QDomElement root = doc.createElement(QStringLiteral("environmentreport"));
    root.setAttribute(QStringLiteral("id"), identifier);
    doc.appendChild(root);
    QDomElement environment = doc.createElement(QStringLiteral("environment"));
    root.appendChild(environment);
    QDomElement app = doc.createElement(elementName(s.appName));
    app.setAttribute(QStringLiteral("version"), s.appVersion);
    app.setAttribute(QStringLiteral("path"), s.appFilePath);
    environment.appendChild(app);
    QDomElement os = doc.createElement(QStringLiteral("os"));
    os.setAttribute(QStringLiteral("version"), osVersionName());
    environment.appendChild(os);
    return doc;
}

bool Tracebag::writeEnvironmentReport(const QString &identifier)
{
    const QString path =
        QStringLiteral("%1%2").arg(StandardPaths::logsPath(), QStringLiteral("environment.xml"));
    return CommonXml::saveXml(path, environmentReport(identifier));
}

void Tracebag::launchTracebag()
{
    // One id goes into both the report and the arguments, which ties the two together. The
    // reporter is started even when the report could not be saved.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeEnvironmentReport(id);
    const LauncherState &s = state();
    qDebug() << "bundlePath: " << s.reporterPath;
    ChildProcess::startDetached(
        s.reporterPath, {QStringLiteral("/id"), id, QStringLiteral("/version"), s.appVersion},
        s.workingFolder);
}

void Tracebag::launchTracebagFromCrashHandler()
{
    CrashLaunch &c = crashLaunch();
    if (!c.ready)
        return;
    makeCrashId(c.id);

    // Without a placeholder position the report is skipped, but the reporter is still started.
    if (c.idOffset >= 0) {
        const int fd =
            ::open(c.reportPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The template goes out in three pieces. With idOffset 100 and 400 bytes in all, these
            // are bytes 0 to 99, the 36 bytes of the new id, and the 264 bytes from 136 on.
            ProcessInfo::writeAll(fd, c.reportTemplate.constData(),
                                  static_cast<size_t>(c.idOffset));
            ProcessInfo::writeAll(fd, c.id, kIdLength);
            const int rest = c.idOffset + kIdLength;
            ProcessInfo::writeAll(fd, c.reportTemplate.constData() + rest,
                                  static_cast<size_t>(c.reportTemplate.size() - rest));
            ::close(fd);
        }
    }

    static const char kBundle[] = "bundlePath: ";
    ProcessInfo::writeAll(STDERR_FILENO, kBundle, sizeof kBundle - 1);
    ProcessInfo::writeAll(STDERR_FILENO, c.program.constData(),
                          static_cast<size_t>(c.program.size()));
    ProcessInfo::writeAll(STDERR_FILENO, "\n", 1);

    // execv takes pointers to non-const char, hence the casts. The list ends with a null pointer,
    // as execv requires.
    char *const argv[] = {const_cast<char *>(c.program.constData()),
                          const_cast<char *>("/id"),
                          c.id,
                          const_cast<char *>("/version"),
                          const_cast<char *>(c.version.constData()),
                          nullptr};
    // Detached: the child starts a grandchild and leaves at once, so the
    // reporter does not die with us nor become our zombie.
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            // A failed chdir does no harm to the start itself, since the program path is absolute.
            if (chdir(c.workingFolder.constData()) != 0) {
                // keep the current folder
            }
            ChildProcess::prepareExec(ChildProcess::Files::AsTheUsers);
            execv(argv[0], argv);
        }
        // Reached by the middle process, and by the grandchild if execv fails. _exit skips exit
        // handlers and stdio flushing, which must not run in a copy of a crashed process.
        _exit(0);
    }
    // Collects the middle process, which leaves at once, so the wait is short. When fork failed,
    // child is -1 and there is nothing to wait for.
    if (child > 0)
        waitpid(child, nullptr, 0);
}

/*
 * Carries out one diagnostics run from start to end. generateReport drives it: process dumps if
 * the configuration asks for them, the screenshot, the packing through saveReport, then the file
 * manager. The steps are linked by what they leave behind: the dumps by the service's data folder,
 * which the source tables list, and the screenshot by its path in the options. Failures along the
 * way are logged, or shown in a message box when the archive fails, and do not stop the later
 * steps.
 */
#include "Report.h"

#include "AllStrings.h"
#include "ChildProcess.h"
#include "StandardPaths.h"
#include "debugconfig/TesselConfig.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>

namespace {

// Maximum ages in minutes, the unit LogFileSource takes: one day is 24 * 60 = 1440.
constexpr int kOneHour = 60;
constexpr int kOneDay = 1440;
constexpr int kTwoDays = 2880;
constexpr int kOneWeek = 10080;
constexpr int kTwoWeeks = 20160;
constexpr int kOneYear = 525600;

const char kFileManagerService[] = "org.freedesktop.FileManager1";

QString historyFolder(const QString &folder)
{
    return QDir::cleanPath(folder + QDir::separator() + QStringLiteral("history"));
}

// True also for a file manager that is not running but that the bus can start on demand. A failed
// query gives false or an empty list and so counts as not available.
bool fileManagerAvailable(QDBusConnection &bus)
{
    QDBusConnectionInterface *names = bus.interface();
    if (!names)
        return false;
    const QString service = QLatin1String(kFileManagerService);
    return names->isServiceRegistered(service).value() ||
           names->activatableServiceNames().value().contains(service);
}

} // namespace

// Works on its own copy of the options, into which takeScreenshot writes the path that saveReport
// then packs. The picture is taken before the packing also because the progress dialog would
// otherwise be in it.
void generateReport(ReportOptions options)
{
    if (TesselConfig::debugCollectCrashDumps())
        dumpServiceProcesses();
    takeScreenshot(options);
    if (!saveReport(options)) {
        QMessageBox box(QMessageBox::Warning, AllStrings::TracebagWindowTitle(),
                        AllStrings::TracebagFailedToCreateZip(), QMessageBox::Ok);
        box.exec();
    }
    revealInExplorer(options.zipPath());
}

// The archive's folder has to be there first, since opening the zip does not create it; if it
// cannot be made, that shows as the false of CollectLogFiles. A work folder that cannot be made is
// just logged, because the archive is not written there.
bool saveReport(ReportOptions options)
{
    const QString zipPath = options.zipPath();
    // A desktop folder is not a given on every system.
    QDir().mkpath(options.zipFolder());
    if (!QDir().mkpath(options.reportFolder()))
        qWarning() << "cannot create" << options.reportFolder();
    return LogFileCollector::CollectLogFiles(reportSources(), options.extraFiles(), zipPath);
}

QList<LogFileSource> reportSources()
{
    return logFileSources() + crashDumpSources();
}

QList<LogFileSource> logFileSources()
{
    const QString temp = QDir::tempPath();
    // The system's logs of device and software set-up: the kernel's log (the
    // phone's USB interfaces as they come and go) and the package manager's
    // (what was installed, our programs and the drivers' packages included).
    // /var/log, or $VANTOR_SYSTEM_LOG_DIR; packed when present and readable.
    const QString systemLogs =
        qEnvironmentVariable("VANTOR_SYSTEM_LOG_DIR", QStringLiteral("/var/log"));
    const QString tunnel = StandardPaths::tunnelServiceDataPath();
    const QString userPeerLogs = StandardPaths::peerToPeerUserLogsPath();
    const QString servicePeerLogs = StandardPaths::peerToPeerServiceLogsPath();

    // Each row gives folder, pattern, maximum age (0 for no limit), number of folders climbed and
    // whether all of them stay in the name. Depth 0 puts the files at the top of the archive;
    // depth 4 with a final 0 keeps just the fourth folder up as prefix. A pattern such as *.log*
    // also takes rotated files like x.log.1, while kern.log takes that one name.
    QList<LogFileSource> sources{
        {StandardPaths::logsPath(), QStringLiteral("environment.xml"), kOneDay, 0, 0},
        {temp, QStringLiteral("VTTessel_Install.log"), kOneWeek, 0, 0},
        {temp, QStringLiteral("zel_usb_install_log*.log"), kTwoWeeks, 0, 0},
        {temp, QStringLiteral("vantorncm_log*.log"), kTwoWeeks, 0, 0},
        {temp, QStringLiteral("vantor_10_devedaz_software_*.log"), kTwoWeeks, 0, 0},
        {temp, QStringLiteral("ConnectivityRegistryKeys.txt"), kOneHour, 0, 0},
        {temp, QStringLiteral("TesselIPConfigAllOutput.txt"), kOneHour, 0, 0},
        {temp, QStringLiteral("TesselRouteOutput.txt"), kOneHour, 0, 0},
        {temp, QStringLiteral("TesselMSInfo32.nfo"), kOneHour, 0, 0},
        {systemLogs, QStringLiteral("kern.log"), kOneWeek, 0, 0},
        {systemLogs, QStringLiteral("dpkg.log"), kOneWeek, 0, 0},
        {StandardPaths::appLogsPath(), QStringLiteral("*.log*"), 0, 4, 0},
        {StandardPaths::appLowLogsPath(), QStringLiteral("*.log*"), 0, 4, 0},
        {StandardPaths::appLogsPath(), QStringLiteral("*.pb"), 0, 0, 0},
        {userPeerLogs, QStringLiteral("*.log"), kOneWeek, 0, 0},
        {historyFolder(userPeerLogs), QStringLiteral("*.log"), kOneWeek, 0, 0},
        {tunnel, QStringLiteral("*.log"), kOneWeek, 0, 0},
        {historyFolder(tunnel), QStringLiteral("*.log"), kOneWeek, 0, 0},
        {servicePeerLogs, QStringLiteral("*.log"), kOneWeek, 0, 0},
        {historyFolder(servicePeerLogs), QStringLiteral("*.log"), kOneWeek, 0, 0},
        {StandardPaths::appDataPath(), QStringLiteral("Tessel.jpg"), kOneDay, 0, 0},
        {StandardPaths::nginxConfPath(), QStringLiteral("*"), kOneYear, 0, 0},
        {tunnel, QStringLiteral("*.bugz"), kTwoDays, 0, 0},
    };
    // The same switch makes generateReport write dumps into this folder. The two days let in dumps
    // of earlier runs as well.
    if (TesselConfig::debugCollectCrashDumps())
        sources << LogFileSource(tunnel, QStringLiteral("*.dmp"), kTwoDays, 0, 0);
    return sources;
}

// These do not depend on the debug switch: dumps and stack traces already on disk are taken when
// they are less than an hour old.
QList<LogFileSource> crashDumpSources()
{
    return {
        {StandardPaths::appLogsPath(), QStringLiteral("Tessel*.dmp"), kOneHour, 0, 0},
        {StandardPaths::appLowLogsPath(), QStringLiteral("Leafpane*.dmp"), kOneHour, 0, 0},
        {StandardPaths::appDataPath(), QStringLiteral("stacktrace.xml"), kOneHour, 0, 0},
        {StandardPaths::appLowDataPath(), QStringLiteral("stacktrace.xml"), kOneHour, 0, 0},
    };
}

void dumpServiceProcesses()
{
    const QString folder = StandardPaths::tunnelServiceDataPath();
    QDir().mkpath(folder);
    const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/procdump");
    if (!QFileInfo(tool).isFile()) {
        qDebug() << "no dump tool at" << tool;
        return;
    }
    const QStringList dumpArguments{QStringLiteral("-ma"), QStringLiteral("-accepteula")};
    // The dumps hold whole process memories (keys, tokens): the user's alone.
    ChildProcess::startDetached(tool, dumpArguments + QStringList{QStringLiteral("Meshkeeper")},
                                folder, ChildProcess::Files::Private);

    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        qWarning() << "pkexec is not installed: no dump of burrowd";
        return;
    }
    // pkexec takes the program to run as its first argument, so the tool stands before its own
    // options. Waiting here lets this dump end before the caller goes on to collect the folder's
    // files; the status is logged and changes nothing else.
    const int status = ChildProcess::run(
        pkexec, QStringList{tool} + dumpArguments + QStringList{QStringLiteral("burrowd")}, folder,
        ChildProcess::Files::Private);
    qDebug() << pkexec << "ended with status" << status;
}

void takeScreenshot(ReportOptions &options)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the picture is null and saving it fails, which is logged below.
    const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
    const QString path =
        QDir::tempPath() +
        QStringLiteral("/Screenshot_%1.png")
            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy_MM_dd_HH_mm_ss")));
    if (!picture.save(path, "PNG"))
        qWarning() << "cannot save the screenshot" << path;
    // Set even when saving failed: the collector passes over a path with no file behind it.
    options.screenshotPath = path;
}

void revealInExplorer(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && fileManagerAvailable(bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QLatin1String(kFileManagerService), QStringLiteral("/org/freedesktop/FileManager1"),
            QLatin1String(kFileManagerService), QStringLiteral("ShowItems"));
        // ShowItems takes a list of URIs, hence the full encoding, which turns a blank in the path
        // into %20. The second argument is a startup id, left empty.
        call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
        // Waits up to 10 seconds for the answer, so that a failure can still be logged before the
        // program ends.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ErrorMessage)
            qWarning() << "ShowItems failed:" << reply.errorMessage();
        return;
    }
    // xdg-open cannot mark a single file, so it gets the folder around it: /d for /d/r.zip.
    const QString folder = QFileInfo(path).absolutePath();
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        qWarning() << "no file manager to show" << folder;
        return;
    }
    ChildProcess::startDetached(opener, {folder}, folder);
}

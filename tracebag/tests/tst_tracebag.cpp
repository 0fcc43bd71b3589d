// The reporter as Tessel starts it, under Xvfb with a private session bus: its data
// folders filled with a file for every source row, a stand-in file manager on the
// bus, and its own program folder holding a stub dump tool. The archive it writes
// on the desktop is opened and checked entry by entry.

#include "FileAccess.h"
#include "StandardPaths.h"
#include "Trace.h"
#include "TraceLogger.h"
#include "ZipReader.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The window search in packingFailureIsReportedAndStillShown() finds the warning box by this text,
// so it must match the title the reporter sets.
const QString kBoxTitle = QStringLiteral("Vantor Tessel Bug Reporting Tool");

// Takes the file manager's well-known name on the test's bus and records what it
// is asked to show.
class FileManagerStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One entry for each ShowItems call. Calls arrive through the event loop, so a test has to
    // wait for an entry, not just look once.
    QList<QStringList> shown;

public slots:
    // Both parameters are needed although one is unused: D-Bus matches a call by its signature,
    // here a string array and a string.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown << uris;
    }
};

// One diagnostic file: where it lies, its row's age limit in minutes (0: none) and
// the name it must have in the archive.
struct RowFile
{
    QString path;
    // The tests set a file's age five minutes to one side of this limit, so it must equal the
    // limit the reporter applies to that row.
    int maxAge;
    // May include a folder, as in "Local/x.log", and need not be unique: two rows give
    // "stacktrace.xml".
    QString archiveName;
};

// Moves access and modification time into the past. A failed check leaves only this helper; the
// calling test is marked as failed but runs on.
void setAge(const QString &path, qint64 minutes)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - minutes * 60;
    const timespec times[2] = {{when, 0}, {when, 0}};
    QVERIFY2(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0,
             qPrintable(path));
}

// Creates missing parent folders and replaces old content. The file is closed on return, so
// another process can read it whole straight away.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}

void writeScript(const QString &path, const QByteArray &body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    // The owner's execute bit is what lets the script be started by its path.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A missing file reads as empty, so a caller can poll a file that another process has yet to
// create.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Gives an empty text when the tool cannot start, runs out of time or finds nothing, so callers
// can simply retry while it is empty.
QString runXdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

class TestTracebag : public QObject
{
    Q_OBJECT

private:
    QString m_home = qEnvironmentVariable("VANTOR_TEST_HOME");
    QString m_desktop;
    QString m_record; // what the stub dump tool and pkexec were started with
    // Both the list of files to age and the list of expected entries. It is filled once and must
    // not change between tests.
    QList<RowFile> m_rows;
    // The trace logger chooses this name, so it is known only after the logger has made its file.
    QString m_bugzName;
    FileManagerStandIn m_fileManager;

    // A copy of the program in a folder of its own, as installed, with the stub
    // dump tool beside it and the dump switch set as given.
    QString installReporter(const QString &name, bool collectDumps)
    {
        const QString folder = m_home + QLatin1Char('/') + name;
        QDir().mkpath(folder);
        // QFile::copy does not replace an existing file, so a name used before would keep the
        // program already lying there.
        QFile::copy(qEnvironmentVariable("VANTOR_BIN_DIR") + QStringLiteral("/tracebag"),
                    folder + QStringLiteral("/tracebag"));
        // The stub records its umask and arguments, then writes a dump named after the third
        // argument into its current folder: "-ma -accepteula burrowd" gives burrowd.dmp.
        writeScript(folder + QStringLiteral("/procdump"), "echo \"$(umask) $*\" >> '" +
                                                              m_record.toUtf8() +
                                                              "'\necho dump > \"$3.dmp\"\n");
        // Off is written as an empty object, so that run also shows what a missing switch means.
        writeFile(folder + QStringLiteral("/debug.json"),
                  collectDumps ? "{\"debug-collect-crash-dumps\": true}" : "{}");
        return folder;
    }

    // Runs the reporter to its end; onRunning is called while it runs.
    int runReporter(const QString &folder, const QStringList &arguments,
                    const std::function<void(QProcess &)> &onRunning = {})
    {
        QProcess process;
        // The reporter's output goes straight to the test's own, where it helps to explain a
        // failure.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(folder + QStringLiteral("/tracebag"), arguments);
        if (!process.waitForStarted(30000))
            return -1;
        if (onRunning)
            onRunning(process);
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000)) {
            process.kill();
            process.waitForFinished(30000);
            return -1;
        }
        // A crash, a failed start and a timeout all give -1, so none of them can pass for exit
        // code 0.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString trackedLog() const
    {
        return QString::fromUtf8(readFile(StandardPaths::appLogsPath() + "/Tracebag.log"));
    }

    void checkScreenshot(const ZipEntry &entry)
    {
        QVERIFY2(QRegularExpression(QStringLiteral("^Screenshot_\\d{4}(_\\d\\d){5}\\.png$"))
                     .match(entry.name)
                     .hasMatch(),
                 qPrintable(entry.name));
        const QImage picture = QImage::fromData(entry.data, "PNG");
        QVERIFY(!picture.isNull());
        QScreen *screen = QGuiApplication::primaryScreen();
        // The screen's size is in device-independent pixels, the picture's in real ones: 1280x800
        // at a ratio of 1.5 must give 1920x1200.
        QCOMPARE(picture.size(), screen->size() * screen->devicePixelRatio());
    }

private slots:
    // Runs before each test, so a request left over from an earlier one is not taken for the new
    // run's.
    void init() { m_fileManager.shown.clear(); }

    void initTestCase()
    {
        QVERIFY(!m_home.isEmpty());
        // With these capabilities a process reads files whatever their mode, and the locked file
        // in packsEveryRowWithinItsAge() would not be unreadable.
        QVERIFY2(dropFileAccessOverride(), "cannot drop the file access capabilities");
        QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        // Set before the paths below are worked out; the reporter inherits the same values, so
        // both sides look in the same folders.
        qputenv("VANTOR_PROGRAMDATA", QFile::encodeName(m_home + "/programdata"));
        qputenv("VANTOR_SYSTEM_LOG_DIR", QFile::encodeName(m_home + "/var-log"));
        m_desktop = StandardPaths::knownFolderPath(StandardPaths::Desktop);
        m_record = m_home + QStringLiteral("/tools-started.txt");

        // pkexec as a user with the rights already: records and runs the command.
        const QString stubs = m_home + QStringLiteral("/stubs");
        // exec hands over to the given command, so an elevated dump leaves two lines in the
        // record: one from here and one from the stub dump tool.
        writeScript(stubs + QStringLiteral("/pkexec"),
                    "echo \"pkexec $*\" >> '" + m_record.toUtf8() + "'\nexec \"$@\"\n");
        // In front of the old PATH, so the stub is found before a pkexec installed on the system.
        qputenv("PATH", QFile::encodeName(stubs) + ':' + qgetenv("PATH"));

        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        // ShowItems is an ordinary slot, not marked scriptable, so it has to be exported with
        // ExportAllSlots.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &m_fileManager,
                                   QDBusConnection::ExportAllSlots));

        const QString temp = QDir::tempPath();
        const QString systemLogs = qEnvironmentVariable("VANTOR_SYSTEM_LOG_DIR");
        const QString logs = StandardPaths::appLogsPath();
        const QString lowLogs = StandardPaths::appLowLogsPath();
        const QString userPeer = StandardPaths::peerToPeerUserLogsPath();
        const QString tunnel = StandardPaths::tunnelServiceDataPath();
        const QString servicePeer = StandardPaths::peerToPeerServiceLogsPath();
        const QString nonAscii = QString::fromUtf8("Протокол_ü.log");
        m_rows = {
            {logs + "/environment.xml", 1440, "environment.xml"},
            {temp + "/VTTessel_Install.log", 10080, "VTTessel_Install.log"},
            {temp + "/zel_usb_install_log1.log", 20160, "zel_usb_install_log1.log"},
            {temp + "/vantorncm_log_2.log", 20160, "vantorncm_log_2.log"},
            {temp + "/vantor_10_devedaz_software_3.log", 20160, "vantor_10_devedaz_software_3.log"},
            {temp + "/ConnectivityRegistryKeys.txt", 60, "ConnectivityRegistryKeys.txt"},
            {temp + "/TesselIPConfigAllOutput.txt", 60, "TesselIPConfigAllOutput.txt"},
            {temp + "/TesselRouteOutput.txt", 60, "TesselRouteOutput.txt"},
            {temp + "/TesselMSInfo32.nfo", 60, "TesselMSInfo32.nfo"},
            // Rows 10 and 11: the system's device and package set-up logs.
            {systemLogs + "/kern.log", 10080, "kern.log"},
            {systemLogs + "/dpkg.log", 10080, "dpkg.log"},
            {logs + "/x.log", 0, "Local/x.log"},
            {logs + "/Tessel.log.1", 0, "Local/Tessel.log.1"},
            {logs + "/" + nonAscii, 0, "Local/" + nonAscii},
            {lowLogs + "/x.log", 0, "LocalLow/x.log"},
            {logs + "/usage.pb", 0, "usage.pb"},
            {userPeer + "/Meshkeeper_20261201_00000.log", 10080, "Meshkeeper_20261201_00000.log"},
            {userPeer + "/history/Meshkeeper_20261101_00000.log", 10080,
             "Meshkeeper_20261101_00000.log"},
            {tunnel + "/out.log", 10080, "out.log"},
            {tunnel + "/history/old-out.log", 10080, "old-out.log"},
            {servicePeer + "/Meshkeeper_service.log", 10080, "Meshkeeper_service.log"},
            {servicePeer + "/history/Meshkeeper_service_old.log", 10080,
             "Meshkeeper_service_old.log"},
            {StandardPaths::appDataPath() + "/Tessel.jpg", 1440, "Tessel.jpg"},
            {StandardPaths::nginxConfPath() + "/nginx.conf", 525600, "nginx.conf"},
            {logs + "/Tessel_20261217_1.dmp", 60, "Tessel_20261217_1.dmp"},
            {lowLogs + "/Leafpane_20261217_1.dmp", 60, "Leafpane_20261217_1.dmp"},
            {StandardPaths::appDataPath() + "/stacktrace.xml", 60, "stacktrace.xml"},
            {StandardPaths::appLowDataPath() + "/stacktrace.xml", 60, "stacktrace.xml"},
        };
        // The content repeats the archive name, so a file packed under another row's name is
        // noticed.
        for (const RowFile &row : qAsConst(m_rows))
            writeFile(row.path, "content of " + row.archiveName.toUtf8());

        // A trace file as Burrowd's trace logger writes it.
        {
            constexpr burrowd::TraceDescriptor kRecord = burrowd::TraceMessage(0x7a01, 3);
            burrowd::TraceLogger logger(tunnel.toStdString());
            // Fifty records, counted again in packsEveryRowWithinItsAge() after the file has been
            // through the archive.
            for (uint32_t i = 0; i < 50; ++i)
                burrowd::TraceWrite(logger.DefaultQueue(), kRecord, burrowd::TraceThreadId(), i,
                                    i * 3);
            // Closed before a test sets the file's age, so no later write can change its time or
            // content.
            logger.Close();
            m_bugzName = QFileInfo(QString::fromStdString(logger.FilePath())).fileName();
            // Added after the loop above, which would otherwise overwrite the trace with plain
            // text.
            m_rows.append({tunnel + "/" + m_bugzName, 2880, m_bugzName});
        }
    }

    // Every row's file just inside its age limit is packed under its name, with its
    // time; the dump tool ran twice, its dumps private and packed; the file manager
    // was asked to show the archive.
    void packsEveryRowWithinItsAge()
    {
        // A limit of 60 gives an age of 55 minutes, which leaves five for the run itself. Rows
        // without a limit get 400 days, more than the longest limit in the table, 525600 minutes
        // or 365 days.
        for (const RowFile &row : qAsConst(m_rows))
            setAge(row.path, row.maxAge ? row.maxAge - 5 : 400 * 1440);
        // One file the reporter cannot read: left out with a log line.
        const QString locked = StandardPaths::appLogsPath() + "/locked.log";
        writeFile(locked, "unreadable");
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));

        const QString app = installReporter(QStringLiteral("app-dumps"), true);
        const QString zipName = QString::fromUtf8("Bericht_Ä_日本.zip");
        // A fixed id makes the work folder's name known, so it can be checked below.
        QCOMPARE(runReporter(app, {"/id", "e2e-report", "/logreport", zipName}), 0);
        const QString zipPath = m_desktop + "/" + zipName;
        QVERIFY2(QFileInfo(zipPath).isFile(), qPrintable(zipPath));

        QList<ZipEntry> entries;
        QVERIFY(readZip(zipPath, entries));
        QVERIFY(!entries.isEmpty());
        checkScreenshot(entries.first());

        // The Meshkeeper dump is not awaited, so it may or may not be in.
        QStringList names = entryNames(entries).mid(1);
        names.removeAll(QStringLiteral("Meshkeeper.dmp"));
        // removeAll returns how many it removed, so this takes the log out of the list and also
        // proves it was packed exactly once.
        QVERIFY(names.removeAll(QStringLiteral("Local/Tracebag.log")) == 1);
        // Made during the run by the stub tool, so it is not among the rows.
        QStringList expected{QStringLiteral("burrowd.dmp")};
        for (const RowFile &row : qAsConst(m_rows))
            expected << row.archiveName;
        // Sorting drops the order but keeps duplicates: stacktrace.xml is expected twice and must
        // be packed twice.
        QCOMPARE(sorted(names), sorted(expected));

        for (const ZipEntry &entry : qAsConst(entries)) {
            for (const RowFile &row : qAsConst(m_rows)) {
                // The two stacktrace.xml entries share a name, so an entry cannot be matched to
                // its source file.
                if (entry.name != row.archiveName || row.archiveName == "stacktrace.xml")
                    continue;
                // The basic ZIP time field counts in steps of two seconds, so 10:00:05 may come
                // back as 10:00:04.
                QVERIFY2(qAbs(entry.time.secsTo(QFileInfo(row.path).lastModified())) <= 2,
                         qPrintable(entry.name));
                // The trace is binary; it is checked below by decoding it.
                if (row.archiveName != m_bugzName)
                    QCOMPARE(entry.data, "content of " + row.archiveName.toUtf8());
            }
            if (entry.name == m_bugzName) {
                const QString copy = m_home + "/unpacked.bugz";
                writeFile(copy, entry.data);
                QProcess dump;
                dump.start(qEnvironmentVariable("VANTOR_BIN_DIR") + "/burrowd-tracedump", {copy});
                QVERIFY(dump.waitForFinished(30000));
                QCOMPARE(dump.exitCode(), 0);
                const QByteArray records = dump.readAllStandardOutput();
                QVERIFY(records.startsWith("# trace file opened "));
                QCOMPARE(records.count("7a01 compact "), 50);
            }
        }

        // The dot does not match a line break, so the failed call and the file's name must stand
        // on one log line.
        QVERIFY(trackedLog().contains(QRegularExpression("inFile.open\\(\\).*locked\\.log")));
        // Deleting needs rights on the folder, not on the file, so this works despite the empty
        // permissions.
        QFile::remove(locked);

        // The run's work folder stays, empty.
        const QDir work(StandardPaths::knownFolderPath(StandardPaths::LocalAppData) +
                        "/Vantor/Tracebag/BugReports/Report-e2e-report");
        QVERIFY(work.exists());
        // Hidden entries count too, so a leftover temporary file with a leading dot would fail
        // this.
        QVERIFY(work.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

        // Both dumps: Meshkeeper's directly, Burrowd's elevated; both private.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(m_record).count('\n'), 3, 60000);
        const QStringList started = QString::fromUtf8(readFile(m_record)).split('\n');
        const QString tool = app + "/procdump";
        // The leading 0077 is the umask. The stub's shell creates the dump with mode 0666, which
        // this mask cuts to 0600.
        QVERIFY(started.contains("0077 -ma -accepteula Meshkeeper"));
        QVERIFY(started.contains("pkexec " + tool + " -ma -accepteula burrowd"));
        QVERIFY(started.contains("0077 -ma -accepteula burrowd"));
        const QString tunnel = StandardPaths::tunnelServiceDataPath();
        // Qt reports the rights of the owner and of the current user separately; the test owns the
        // dumps, so both pairs are set.
        const QFileDevice::Permissions privateFile = QFileDevice::ReadOwner |
                                                     QFileDevice::WriteOwner |
                                                     QFileDevice::ReadUser | QFileDevice::WriteUser;
        // The stub writes its record line before the dump, so a complete record does not yet mean
        // that the dump exists.
        for (const char *dump : {"Meshkeeper.dmp", "burrowd.dmp"})
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(tunnel + "/" + dump).permissions(), privateFile,
                                      60000);

        QTRY_VERIFY(!m_fileManager.shown.isEmpty());
        // The URI must be percent-encoded: the Ä in the name travels as %C3%84.
        QCOMPARE(m_fileManager.shown.takeFirst(),
                 QStringList{QUrl::fromLocalFile(zipPath).toString(QUrl::FullyEncoded)});
    }

    // The same files just outside their limits: only the rows without one remain;
    // with the dump switch off no tool runs and dumps are not packed.
    void leavesOutRowsPastTheirAge()
    {
        // A limit of 60 now gives 65 minutes, and time spent in the run only adds to it. Rows
        // without a limit keep their 400 days and must still be packed.
        for (const RowFile &row : qAsConst(m_rows))
            setAge(row.path, row.maxAge ? row.maxAge + 5 : 400 * 1440);
        const QString tunnel = StandardPaths::tunnelServiceDataPath();
        // Written just now, so its age cannot be what keeps it out of the archive.
        writeFile(tunnel + "/fresh.dmp", "dump");
        // The record still holds the first test's lines, so the check below is that it has not
        // changed, not that it is empty.
        const QByteArray toolsBefore = readFile(m_record);

        const QString app = installReporter(QStringLiteral("app-plain"), false);
        const QDateTime before = QDateTime::currentDateTime();
        QCOMPARE(runReporter(app, {"/crashreport"}), 0);
        const QDateTime after = QDateTime::currentDateTime();

        // Without /logreport the archive gets its default name. The pattern passes over the
        // archive of the first test, which was named by hand.
        const QStringList archives =
            QDir(m_desktop).entryList({"Vantor_Tessel_*.zip"}, QDir::Files);
        QCOMPARE(archives.size(), 1);
        // "Vantor_Tessel_" is 14 characters long and the stamp after it 19.
        const QDateTime named = QDateTime::fromString(archives.first().mid(14, 19),
                                                      QStringLiteral("yyyy_MM_dd_HH_mm_ss"));
        // The stamp has no milliseconds, so they are taken off the lower bound as well.
        QVERIFY2(named >= before.addMSecs(-before.time().msec()) && named <= after,
                 qPrintable(archives.first()));

        QList<ZipEntry> entries;
        QVERIFY(readZip(m_desktop + "/" + archives.first(), entries));
        checkScreenshot(entries.first());
        // The reporter's own log is written during the run, so it is packed although it is not a
        // row.
        QStringList expected{QStringLiteral("Local/Tracebag.log")};
        for (const RowFile &row : qAsConst(m_rows))
            if (row.maxAge == 0)
                expected << row.archiveName;
        QCOMPARE(sorted(entryNames(entries).mid(1)), sorted(expected));
        QCOMPARE(readFile(m_record), toolsBefore);

        QTRY_VERIFY(!m_fileManager.shown.isEmpty());
        QCOMPARE(m_fileManager.shown.takeFirst(),
                 QStringList{QUrl::fromLocalFile(m_desktop + "/" + archives.first())
                                 .toString(QUrl::FullyEncoded)});
    }

    // An archive that cannot be written: a warning box, which the user closes, and
    // the file manager is still asked to show the archive's place.
    void packingFailureIsReportedAndStillShown()
    {
        const QString app = installReporter(QStringLiteral("app-failing"), false);
        // The folders in this name do not exist on the desktop, so the archive file cannot be
        // created there.
        const QString name = QStringLiteral("no/such/folder/report.zip");
        // A failed wait leaves only the lambda, not the test, so this flag tells whether the box
        // really appeared.
        bool boxSeen = false;
        const int code = runReporter(app, {"/logreport", name}, [&](QProcess &process) {
            // Limited to visible windows of this very process, so a window of another program with
            // the same title is not picked.
            const QStringList search{"search", "--onlyvisible",
                                     "--pid",  QString::number(process.processId()),
                                     "--name", kBoxTitle};
            QString window;
            // The search is repeated on each try until a window id appears. If there are several,
            // one per line, the first is used.
            QTRY_VERIFY_WITH_TIMEOUT(!(window = runXdotool(search).section('\n', 0, 0)).isEmpty(),
                                     60000);
            boxSeen = true;
            // Sent to the box itself, whichever window has the focus.
            runXdotool({"key", "--window", window, "Return"});
        });
        QVERIFY(boxSeen);
        // A failed archive does not change the exit code; the box and the log line are what report
        // it.
        QCOMPARE(code, 0);
        QVERIFY(trackedLog().contains("zip.open(): "));
        QTRY_VERIFY(!m_fileManager.shown.isEmpty());
        // The URI names the archive's intended path, although no file exists there.
        QCOMPARE(
            m_fileManager.shown.takeFirst(),
            QStringList{QUrl::fromLocalFile(m_desktop + "/" + name).toString(QUrl::FullyEncoded)});
    }
};

// checkScreenshot() asks for the primary screen, so this test needs a GUI application object and a
// display.
QTEST_MAIN(TestTracebag)
#include "tst_tracebag.moc"

/*
 * Checks where the program puts its data, logs, reports and crash dumps, and what it writes there.
 * Paths depend on three inputs: the application name, the XDG variables and VANTOR_LOW_INTEGRITY.
 * Since tests change these process-wide values, init() puts the names and the low-integrity switch
 * back before each one. Expected paths are built from the environment and compared with
 * StandardPaths; the report, version log and dump tests then use those folders.
 */
#include "CommonXml.h"
#include "CrashDump.h"
#include "StandardPaths.h"
#include "Tracebag.h"
#include "Version.h"
#include "VersionLogger.h"

#include <QDomDocument>
#include <QtTest>

namespace {

// Filled only while collect() is installed. There is no lock, so this works for messages logged on
// the test's own thread.
QStringList g_messages;
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}

// Cleans the path, so a trailing or double slash in the variable does not spoil the comparisons by
// text.
QString env(const char *name)
{
    return QDir::cleanPath(QString::fromLocal8Bit(qgetenv(name)));
}

} // namespace

class TestStandardPaths : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each data row as well, so a row with the low-integrity switch does not affect
    // the next.
    void init()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
        QCoreApplication::setApplicationName(QStringLiteral("Tessel"));
        qunsetenv("VANTOR_LOW_INTEGRITY");
    }

    void dataAndLogs_data()
    {
        QTest::addColumn<QString>("app");
        QTest::addColumn<bool>("low");
        QTest::addColumn<QString>("data");
        const QString local = env("XDG_DATA_HOME");
        QTest::newRow("Tessel's log name")
            << "Notifications" << false << local + "/Vantor/Notifications";
        QTest::newRow("Tessel") << "Tessel" << false << local + "/Vantor/Tessel";
        QTest::newRow("Courierd") << "Courierd" << false << local + "/Vantor/Courierd";
        QTest::newRow("sandboxed viewer") << "Leafpane" << true << local + "/low/Vantor/Leafpane";
    }
    void dataAndLogs()
    {
        QFETCH(QString, app);
        QFETCH(bool, low);
        QFETCH(QString, data);
        // Has to happen before the first path is asked for, as the data folder is named after the
        // application.
        QCoreApplication::setApplicationName(app);
        if (low)
            qputenv("VANTOR_LOW_INTEGRITY", "1");
        QCOMPARE(StandardPaths::isLowIntegrity(), low);
        QCOMPARE(StandardPaths::dataPath(), data);
        // Asking for the path also creates the folder.
        QVERIFY(QFileInfo(data).isDir());
        // Only the data folder follows the application name. For the Leafpane row the data is in
        // <data home>/low/Vantor/Leafpane while the logs go to <data
        // home>/low/Vantor/Tessel/Logs/.
        const QString base = env("XDG_DATA_HOME") + (low ? "/low" : "");
        QCOMPARE(StandardPaths::logsPath(), base + "/Vantor/Tessel/Logs/");
        QCOMPARE(StandardPaths::bugReportsDir().absolutePath(), data + "/BugReports");
        QVERIFY(StandardPaths::bugReportsDir().exists());
        if (low)
            QCOMPARE(StandardPaths::zipFilePath(), base + "/Vantor/Tessel");
    }

    void organisationFallback()
    {
        QCoreApplication::setOrganizationName(QString());
        // Called for its side effect: with an empty organisation name it sets the default one on
        // the application.
        StandardPaths::dataPath();
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Vantor"));
    }

    // Every folder lies under the test's own XDG folders (or the redirected
    // machine-wide one), so nothing leaks into the real home.
    void everyFolderUnderTheEnvironment()
    {
        // Redirects the machine-wide folder before any path is read; otherwise those paths would
        // lie outside the test folder and fail the check below.
        qputenv("VANTOR_PROGRAMDATA", QFile::encodeName(env("VANTOR_TEST_HOME") + "/programdata"));
        const QString home = env("VANTOR_TEST_HOME");
        const QStringList paths = {StandardPaths::dataPath(),
                                   StandardPaths::logsPath(),
                                   StandardPaths::zipFilePath(),
                                   StandardPaths::bugReportsDir().absolutePath(),
                                   StandardPaths::makerDataPath(),
                                   StandardPaths::makerLowDataPath(),
                                   StandardPaths::appDataPath(),
                                   StandardPaths::appLowDataPath(),
                                   StandardPaths::appLogsPath(),
                                   StandardPaths::appLowLogsPath(),
                                   StandardPaths::localAppDataPath(),
                                   StandardPaths::roamingAppDataPath(),
                                   StandardPaths::devedazSuiteDataPath(),
                                   StandardPaths::devedazSuiteLogsPath(),
                                   StandardPaths::peerToPeerUserLogsPath(),
                                   StandardPaths::devedazSuiteRoamingPath(),
                                   StandardPaths::remoteAccessPath(),
                                   StandardPaths::nginxConfPath(),
                                   StandardPaths::tunnelServiceDataPath(),
                                   StandardPaths::peerToPeerServiceLogsPath(),
                                   StandardPaths::runtimePath()};
        for (const QString &p : paths) {
            // The added slash keeps a sibling such as "<home>2" from passing as being inside.
            const bool inside =
                p.startsWith(home + "/") || p.startsWith(env("XDG_RUNTIME_DIR") + "/");
            QVERIFY2(inside, qPrintable(p));
        }
        // Unlike logsPath(), this path carries no slash at its end, so a caller that appends a
        // file name must add one.
        QCOMPARE(StandardPaths::appLogsPath(), env("XDG_DATA_HOME") + "/Vantor/Tessel/Logs");
        QCOMPARE(StandardPaths::nginxConfPath(),
                 env("XDG_CONFIG_HOME") + "/Zelwerk/Vantor 10 Devedaz/RemoteAccess/nginx/conf");
        // The runtime folder must be closed to group and others, so all six of their permission
        // bits have to be clear.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(StandardPaths::runtimePath()).permissions() & others,
                 QFile::Permissions());
    }

    void environmentReport()
    {
        Tracebag::init();
        // Makes sure the folder is there, since the report is written straight into it.
        QDir().mkpath(StandardPaths::logsPath());
        QVERIFY(Tracebag::writeEnvironmentReport(
            QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")));
        QFile file(StandardPaths::logsPath() + "environment.xml");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Compared as bytes before parsing, because the exact declaration and the leading comment
        // are part of the format and a parser would not show them so.
        QVERIFY(bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!--Tessel Environment Report-->"));
        QDomDocument doc;
        QVERIFY(doc.setContent(bytes));
        const QDomElement root = doc.documentElement();
        QCOMPARE(root.tagName(), QStringLiteral("environmentreport"));
        QCOMPARE(root.attribute("id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        const QDomElement environment = root.firstChildElement();
        QCOMPARE(environment.tagName(), QStringLiteral("environment"));
        const QDomElement app = environment.firstChildElement();
        QCOMPARE(app.tagName(), QStringLiteral("Tessel"));
        QCOMPARE(app.attribute("version"), Version::applicationVersion().toString());
        // The report must name the running binary itself, which on Linux /proc/self/exe links to.
        QCOMPARE(app.attribute("path"), QFileInfo("/proc/self/exe").symLinkTarget());
        const QDomElement os = app.nextSiblingElement();
        QCOMPARE(os.tagName(), QStringLiteral("os"));
        QVERIFY(!os.attribute("version").isEmpty());
        // A second launch replaces the report.
        QVERIFY(Tracebag::writeEnvironmentReport(QStringLiteral("other")));
        // Rereads through the handle opened before the second write. That works because the report
        // is rewritten in place; if a new file were renamed over it, this handle would still show
        // the old text.
        file.seek(0);
        QVERIFY(!file.readAll().contains("0f8fad5b"));
    }

    void saveXmlFailureIsLogged()
    {
        QDomDocument doc;
        doc.appendChild(doc.createElement("x"));
        g_messages.clear();
        qInstallMessageHandler(collect);
        const bool ok = CommonXml::saveXml(env("VANTOR_TEST_HOME") + "/no/such/folder/a.xml", doc);
        // Qt's own handler is put back before the first check, since a failing check returns from
        // the test and would leave collect() installed.
        qInstallMessageHandler(nullptr);
        QVERIFY(!ok);
        QVERIFY(g_messages.join('\n').contains("Failed to save xml to: "));
    }

    void versionLog()
    {
        g_messages.clear();
        qInstallMessageHandler(collect);
        // The constructor does the logging, so the handler is needed only around this line.
        VersionLogger logger(nullptr);
        qInstallMessageHandler(nullptr);
        const QString all = g_messages.join('\n');
        QVERIFY2(
            all.contains("Running on Linux from " + QFileInfo("/proc/self/exe").symLinkTarget()),
            qPrintable(all));
        // The same four numbers that tst_version.cpp expects of Version::applicationVersion(); a
        // new version number has to be changed in both.
        QVERIFY(all.contains("File Version: 1.2.0.50"));
        QVERIFY(all.contains("Product Version: 1.2.0.50"));
        QVERIFY(all.contains("Operating system version"));
    }

    void dumpFileName()
    {
        CrashDump::init(QStringLiteral("Tessel"), false);
        // Single digits are padded: 3 February 2014, 14:05:09.007 gives 20140203 and 140509007,
        // the last three digits being the milliseconds.
        const QDateTime when(QDate(2014, 2, 3), QTime(14, 5, 9, 7));
        QCOMPARE(CrashDump::dumpFilePath(when),
                 StandardPaths::logsPath() + "Tessel_20140203_140509007.dmp");
    }

    void dumpPathTooLong()
    {
        // 250 letters plus the 23 characters of "_yyyyMMdd_HHmmsszzz.dmp" give a file name of 273,
        // above the 255 that Linux file systems commonly allow.
        CrashDump::init(QString(250, QLatin1Char('x')), false);
        const QStringList before = QDir(StandardPaths::logsPath()).entryList({"*.dmp"});
        int lastError = -1;
        QCOMPARE(CrashDump::writeMinidump(nullptr, &lastError), int(CrashDump::PathTooLong));
        // The refusal comes before anything is created, so the folder lists the same dumps as
        // before.
        QCOMPARE(QDir(StandardPaths::logsPath()).entryList({"*.dmp"}), before);
    }

    void dumpFolderMissing()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Elsewhere"));
        qputenv("VANTOR_LOW_INTEGRITY", "1"); // the low folder has no Logs folder yet
        // Removes what an earlier run or test may have left, so that the folder is certainly
        // missing when the dump is written.
        QDir(StandardPaths::logsPath()).removeRecursively();
        CrashDump::init(QStringLiteral("Tessel"), false);
        int lastError = 0;
        QCOMPARE(CrashDump::writeMinidump(nullptr, &lastError), int(CrashDump::FileNotCreated));
        // The caller gets the system's own error beside the result code; the starting value 0
        // shows that it was really set.
        QCOMPARE(lastError, ENOENT);
    }
};

QTEST_GUILESS_MAIN(TestStandardPaths)
#include "tst_standardpaths.moc"

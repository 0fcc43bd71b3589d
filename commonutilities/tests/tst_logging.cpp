// The log set-up of every program, seen from outside: log_probe runs it with
// the arguments of each case, and the test reads the files it leaves.
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// A case picks arguments and environment, lets probe() run the program to its end, then compares
// its standard output with the files in logFolder(). The cases share that folder on disk, so
// cleanup() deletes it between them, and two runs of this test at once under the same data
// location would disturb each other.
class TestLogging : public QObject
{
    Q_OBJECT

    static constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup |
                                                  QFile::ExeGroup | QFile::ReadOther |
                                                  QFile::WriteOther | QFile::ExeOther;

    // Ends in a slash because callers append the bare file name. The probe inherits this process's
    // environment, so both arrive at the same data location.
    QString logFolder() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
               "/Vantor/Tessel/Logs/";
    }

    // Runs the probe; returns its standard output.
    QByteArray probe(const QStringList &args, const QProcessEnvironment &extra = {},
                     const QString &workingDir = QString())
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The extra variables go on top of the inherited ones and win on a clash. Without the
        // inherited set the probe could resolve another data folder than logFolder() does.
        env.insert(extra);
        p.setProcessEnvironment(env);
        if (!workingDir.isEmpty())
            p.setWorkingDirectory(workingDir);
        p.start(QCoreApplication::applicationDirPath() + "/log_probe", args);
        // The wait also returns false when the program did not start. One that still runs after 60
        // seconds is killed by the destructor of QProcess.
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return "<probe failed>";
        return p.readAllStandardOutput();
    }

    // A missing log gives the same empty string as an empty one, so a case that must prove absence
    // asks QFile::exists() instead.
    QString readLog(const QString &name = "Probe.log")
    {
        QFile f(logFolder() + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    // Qt Test calls this after each test function and after each data row. The program appends to
    // its log, so lines left by one case would be counted in the next.
    void cleanup() { QDir(logFolder()).removeRecursively(); }

    void ttccLinesInSharedFolder()
    {
        const QByteArray out = probe({});
        QCOMPARE(out.trimmed(), ("file=" + logFolder() + "Probe.log").toUtf8());
        // The newline that ends the last line would otherwise yield an empty fourth part.
        const QStringList lines = readLog().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        // date time.ms [thread] LEVEL logger <context> - message
        const QRegularExpression ttcc("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                      "\\[\\d+\\] (\\w+) (\\S+) <> - (.*)$");
        const QList<QStringList> expected{{"DEBUG", "Main", "hello from main"},
                                          {"WARN", "USBMUX", "usb warning"},
                                          {"DEBUG", "Qt", "[main] routed qt message"}};
        for (int i = 0; i < lines.size(); ++i) {
            const auto m = ttcc.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            // The order of the lines counts too. "... [1] WARN USBMUX <> - usb warning" is
            // captured as WARN, USBMUX and "usb warning", which must equal expected[1].
            QCOMPARE((QStringList{m.captured(1), m.captured(2), m.captured(3)}), expected[i]);
        }
        // A second run appends.
        probe({});
        QCOMPARE(readLog().count("hello from main"), 2);
    }

    // debugLogged says whether the DEBUG line "hello from main" reaches the log, invalidPrinted
    // whether the program complains on standard output. A refused level name leaves DEBUG lines
    // on.
    void levels_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("debugLogged");
        QTest::addColumn<bool>("invalidPrinted");
        QTest::newRow("WARN") << QStringList{"--log-level", "WARN"} << false << false;
        QTest::newRow("OFF") << QStringList{"--log-level", "OFF"} << false << false;
        QTest::newRow("TRACE") << QStringList{"--log-level", "TRACE"} << true << false;
        // Level names are case-sensitive: "warn" is refused, not taken as WARN, so the DEBUG line
        // still appears.
        QTest::newRow("lower case") << QStringList{"--log-level", "warn"} << true << true;
        QTest::newRow("NULL") << QStringList{"--log-level", "NULL"} << true << true;
        QTest::newRow("unknown") << QStringList{"--log-level", "LOUD"} << true << true;
        // The switch without a value changes nothing and prints no complaint.
        QTest::newRow("last argument") << QStringList{"--log-level"} << true << false;
        QTest::newRow("other words") << QStringList{"--launchagent", "x"} << true << false;
    }
    void levels()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, debugLogged);
        QFETCH(bool, invalidPrinted);
        const QByteArray out = probe(args);
        QCOMPARE(out.contains("Invalid log level requested\n"), invalidPrinted);
        const QString log = readLog();
        QCOMPARE(log.contains("hello from main"), debugLogged);
        // value(1) gives an empty string for the one-element list of "last argument", where at(1)
        // would assert. The WARN line is absent for OFF alone.
        QCOMPARE(log.contains("usb warning"), args.value(1) != "OFF");
    }

    // Six full files hold 6 * 10485760 = 62914560 bytes, less than the 70000 * 1000 = 70000000
    // bytes written. So each of the five backups gets filled and the oldest data must be dropped.
    void rollsAtTenMegabytesKeepingFive()
    {
        QProcessEnvironment env;
        env.insert("PROBE_LINES", "70000");
        env.insert("PROBE_SIZE", "1000"); // about 70 MB in all
        probe({}, env);
        QStringList files = QDir(logFolder()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files, (QStringList{"Probe.log", "Probe.log.1", "Probe.log.2", "Probe.log.3",
                                     "Probe.log.4", "Probe.log.5"}));
        for (const QString &f : files) {
            const qint64 size = QFileInfo(logFolder() + f).size();
            // The limit is 10 * 1024 * 1024 bytes. A line has about 1000 characters plus its
            // prefix, so a file may miss the limit by one line; 2000 bytes leave room for that.
            QVERIFY2(size <= 10485760 + 2000, qPrintable(f));
            // The current file may have any size up to the limit; a backup must be nearly full, or
            // it was rolled too early.
            if (f != "Probe.log")
                QVERIFY2(size >= 10485760 - 2000, qPrintable(f));
        }
        QVERIFY(readLog().contains("routed qt message"));
    }

    // A program's children do not inherit its log file; the log is the
    // user's alone, the one an earlier version left readable too.
    void logFileIsCloseOnExecAndPrivate()
    {
        // Folder and file are made beforehand with loose permissions, so the program has to
        // tighten what it finds, not just create new files privately.
        QVERIFY(QDir().mkpath(logFolder()));
        QFile earlier(logFolder() + "Probe.log");
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.close();
        const QFile::Permissions readable =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        QVERIFY(earlier.setPermissions(readable));
        // A folder needs the execute bits to be entered; without the owner's, the program could
        // not reach the file in it.
        QVERIFY(QFile::setPermissions(logFolder(), readable | QFile::ExeOwner | QFile::ExeGroup |
                                                       QFile::ExeOther));
        QProcessEnvironment env;
        env.insert("PROBE_FDS", "1");
        const QByteArray out = probe({}, env);
        QVERIFY2(out.contains(("fd " + logFolder() + "Probe.log cloexec\n").toUtf8()), out);
        // The mask keeps the group's and others' bits only, so the owner's rights do not affect
        // the result.
        QCOMPARE(QFileInfo(logFolder() + "Probe.log").permissions() & kOthers,
                 QFile::Permissions());
        QCOMPARE(QFileInfo(logFolder()).permissions() & kOthers, QFile::Permissions());
    }

    // Text from a peer cannot end a line of the log and forge the next.
    void peerTextStaysOnItsLine()
    {
        // The value carries what could break or disguise a line: CR and LF, an escape character,
        // the line separator U+2028 and the next-line character U+0085.
        QProcessEnvironment env;
        env.insert("PROBE_PEER_TEXT",
                   QString::fromUtf8("denied\r\n2026-01-01 00:00:00.000 [1] "
                                     "ERROR Main <> - forged\x1b[2K\u2028x\u0085y"));
        probe({}, env);
        const QStringList lines = readLog().split('\n', Qt::SkipEmptyParts);
        // The usual three lines and the peer's one. A raw LF would make it five.
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[2].endsWith("[probe] the server says: denied\\r\\n2026-01-01 00:00:00.000 "
                                   "[1] ERROR Main <> - forged\\x1b[2K\\u2028x\\u0085y"),
                 qPrintable(lines[2]));
    }

    void propertiesFile()
    {
        // The probe runs in this folder and picks up log4qt.properties from there.
        QTemporaryDir cwd;
        const QString target = cwd.filePath("from-properties.log");
        QFile props(cwd.filePath("log4qt.properties"));
        QVERIFY(props.open(QIODevice::WriteOnly));
        props.write("log4j.rootLogger=WARN, A1\n"
                    "log4j.appender.A1=org.apache.log4j.FileAppender\n"
                    "log4j.appender.A1.File=" +
                    target.toUtf8() +
                    "\n"
                    "log4j.appender.A1.layout=org.apache.log4j.PatternLayout\n"
                    "log4j.appender.A1.layout.ConversionPattern=%p|%c|%m%n\n");
        // Closing flushes the text to disk before the probe reads it.
        props.close();
        QProcessEnvironment env;
        env.insert("PROBE_FDS", "1");
        const QByteArray out = probe({"--log-loadcfgfile"}, env, cwd.path());
        QVERIFY(!out.contains("No log configuration file found"));
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The whole file is compared. The root level WARN drops "hello from main" and the routed
        // Qt message, which are both DEBUG.
        QCOMPARE(written.readAll(), QByteArray("WARN|USBMUX|usb warning\n"));
        // The configured appender replaces the default log file; it does not come on top of it.
        QVERIFY(!QFile::exists(logFolder() + "Probe.log"));
        // Private and close-on-exec like the programs' own log.
        QVERIFY2(out.contains(("fd " + target + " cloexec\n").toUtf8()), out);
        QCOMPARE(QFileInfo(target).permissions() & kOthers, QFile::Permissions());
    }

    // A rolling appender of a properties file: every file it opens, the ones
    // after a roll-over too, is private and close-on-exec.
    void propertiesFileRollingAppender()
    {
        QTemporaryDir cwd;
        const QString target = cwd.filePath("rolling.log");
        QFile props(cwd.filePath("log4qt.properties"));
        QVERIFY(props.open(QIODevice::WriteOnly));
        props.write("log4j.rootLogger=DEBUG, R\n"
                    "log4j.appender.R=org.apache.log4j.RollingFileAppender\n"
                    "log4j.appender.R.File=" +
                    target.toUtf8() +
                    "\n"
                    "log4j.appender.R.MaxFileSize=200KB\n" // log4cplus takes no less
                    "log4j.appender.R.MaxBackupIndex=2\n"
                    "log4j.appender.R.layout=org.apache.log4j.TTCCLayout\n");
        props.close();
        QProcessEnvironment env;
        env.insert("PROBE_FDS", "1");
        // 500 lines of 1000 characters are at least 500000 bytes. With 200KB = 204800 bytes for a
        // file that fills two and starts a third, so both backups exist when the permissions are
        // checked.
        env.insert("PROBE_LINES", "500");
        env.insert("PROBE_SIZE", "1000");
        const QByteArray out = probe({"--log-loadcfgfile"}, env, cwd.path());
        QVERIFY2(out.contains(("fd " + target + " cloexec\n").toUtf8()), out);
        const QStringList files = QDir(cwd.path()).entryList({"rolling.log*"}, QDir::Files);
        QCOMPARE(files, (QStringList{"rolling.log", "rolling.log.1", "rolling.log.2"}));
        for (const QString &file : files)
            QCOMPARE(QFileInfo(cwd.filePath(file)).permissions() & kOthers, QFile::Permissions());
    }

    // Without a properties file the switch prints a message, and logging falls back to the default
    // file.
    void propertiesFileMissing()
    {
        QTemporaryDir cwd;
        const QByteArray out = probe({"--log-loadcfgfile"}, {}, cwd.path());
        QVERIFY(out.contains("No log configuration file found\n"));
        QVERIFY(readLog().contains("hello from main"));
    }
};

// Makes a QCoreApplication without a display, which probe() needs for applicationDirPath(). The
// .moc include below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"

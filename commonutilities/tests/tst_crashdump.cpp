/*
 * Runs a helper program that fails in a chosen way and checks what it leaves: a dump in the log
 * folder, an XML report and a started reporter. Each data row gives the mode passed to the helper,
 * whether a signal must end it, and the text its dump must contain. Old output is removed before
 * the helper starts, so everything found afterwards belongs to that row. The id and version on the
 * reporter's command line must match those in the report.
 */
#include "StandardPaths.h"
#include "Version.h"

#include <QDomDocument>
#include <QtTest>

class TestCrashDump : public QObject
{
    Q_OBJECT
private slots:
    void crashLeavesDumpAndStartsReporter_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("crashes");
        QTest::addColumn<QString>("what");
        QTest::newRow("segmentation fault") << "segv" << true << "signal: 11 (SIGSEGV)";
        // An exception nobody catches ends in std::terminate, which aborts, hence signal 6.
        QTest::newRow("unhandled exception") << "throw" << true << "signal: 6 (SIGABRT)";
        // The ordinary stack is used up at this point, so a signal handler can only run on a stack
        // of its own.
        QTest::newRow("stack overflow") << "overflow" << true << "signal: 11 (SIGSEGV)";
        // Not a crash by signal: the process exits normally with a non-zero code, yet a dump is
        // still expected.
        QTest::newRow("pure virtual call") << "pure" << false << "pure virtual call";
        // No crash: the reporter started by hand, with the same command line.
        QTest::newRow("collect logs") << "launch" << false << "";
    }
    void crashLeavesDumpAndStartsReporter()
    {
        QFETCH(QString, mode);
        QFETCH(bool, crashes);
        QFETCH(QString, what);

        QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
        QCoreApplication::setApplicationName(QStringLiteral("Tessel"));
        const QString logs = StandardPaths::logsPath();
        // The exact dump count below relies on an empty folder.
        QDir(logs).removeRecursively();
        // Whoever runs the test must set this variable; the reporter's arguments are expected in
        // that folder.
        const QString argsFile =
            QString::fromLocal8Bit(qgetenv("VANTOR_TEST_HOME")) + "/tracebag-args.txt";
        // A file left by the previous row would end the wait for the reporter at once.
        QFile::remove(argsFile);

        const QString folder = QCoreApplication::applicationDirPath() + "/crashapp";
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(folder + "/crashchild", {mode});
        QVERIFY(child.waitForFinished(30000));
        // An empty text in the row means no dump. This is separate from crashes: the pure virtual
        // row has crashes false and dumps true.
        const bool dumps = !what.isEmpty();
        if (crashes) {
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            // A pure virtual call is a failure, never exit code 0.
            QCOMPARE(child.exitCode() != 0, dumps);
        }

        const QStringList dumpFiles = QDir(logs).entryList({"*.dmp"});
        QCOMPARE(dumpFiles.size(), dumps ? 1 : 0);
        if (dumps) {
            QVERIFY2(QRegularExpression("^Tessel_\\d{8}_\\d{9}\\.dmp$")
                         .match(dumpFiles.first())
                         .hasMatch(),
                     qPrintable(dumpFiles.first()));
            // The name is appended directly, so logsPath() has to end with a separator.
            QFile dump(logs + dumpFiles.first());
            QVERIFY(dump.open(QIODevice::ReadOnly));
            const QByteArray body = dump.readAll();
            QVERIFY2(body.contains(what.toUtf8()), body.left(400).constData());
            QVERIFY(body.contains("backtrace:"));
            QVERIFY(body.contains("maps:"));
            QVERIFY(body.contains("crashchild")); // the map names our image
        }

        // The reporter is a process of its own and may still be starting when the helper has
        // ended, so its file is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argsFile), 10000);
        QFile args(argsFile);
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], folder);
        QCOMPARE(lines[1], QStringLiteral("/id"));
        // fromString() gives a null id for malformed text, so this checks the form as well as the
        // presence.
        QVERIFY(!QUuid::fromString(lines[2]).isNull());
        QCOMPARE(lines[3], QStringLiteral("/version"));
        QCOMPARE(lines[4], Version::applicationVersion().toString());

        QFile report(logs + "environment.xml");
        QVERIFY(report.open(QIODevice::ReadOnly));
        QDomDocument doc;
        QVERIFY(doc.setContent(&report));
        QCOMPARE(doc.documentElement().attribute("id"), lines[2]);
        // The application's element is found by position, as the first child of "environment", and
        // its name is checked afterwards.
        const QDomElement app =
            doc.documentElement().firstChildElement("environment").firstChildElement();
        QCOMPARE(app.tagName(), QStringLiteral("Tessel"));
        QCOMPARE(app.attribute("version"), lines[4]);
        QCOMPARE(app.attribute("path"), folder + "/crashchild");
    }
};

QTEST_GUILESS_MAIN(TestCrashDump)
#include "tst_crashdump.moc"

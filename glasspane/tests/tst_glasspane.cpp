// The Glasspane program as Courierd starts it, with a stand-in Courierd on its
// pipes: bare it starts Tessel and no engine; as a viewer it confirms its
// launch, asks for the certificate and the credentials, keeps or clears the
// engine's cache as told, writes the pages' traffic to "debug.log" when
// asked, hands the last phone's certificate to the engine at the next start,
// and ends after one close message when Courierd removes it or goes away.
#include "viewers/ViewerProcess.h"
#include "viewers/WebAppsFixture.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

constexpr int kPatienceMs = PipeBroker::kPatienceMs;

QString binFolder()
{
    const QByteArray fromEnv = qgetenv("VANTOR_BIN_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(VANTOR_BIN_DIR) : QString::fromLocal8Bit(fromEnv);
}

// What of that name lies below the user's data folder.
QStringList dataEntries(const QString &name, QDir::Filters filters)
{
    QStringList found;
    QDirIterator it(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")), {name}, filters,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// The engine's cache folders.
QStringList cacheFolders()
{
    return dataEntries(QStringLiteral("chrome_cache"), QDir::Dirs);
}

} // namespace

class TestGlasspane : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder; // the programs, as installed

    QString program() const { return m_folder.filePath("glasspane"); }

    QJsonObject
    viewerArguments(bool clearCache = false,
                    const QString &host = QStringLiteral("https://[fd00::1]:2708/")) const
    {
        return {{"host-address", host},
                {"args", QJsonObject{{"url", "/tesselcore"}}},
                {"proxy-client-id", 7},
                {"launched-by-proxy-client-id", 1},
                {"clear-cache", clearCache}};
    }

    // Starts the viewer and reads its first three commands.
    void launch(ViewerProcess &viewer, bool clearCache = false,
                const QString &host = QStringLiteral("https://[fd00::1]:2708/"))
    {
        QVERIFY(viewer.start(program(), viewerArguments(clearCache, host)));
        const auto any = [](const QJsonObject &) { return true; };
        QCOMPARE(viewer.waitFor(any),
                 (QJsonObject{
                     {"command", 2}, {"proxy-client-id", 7}, {"launched-by-proxy-client-id", 1}}));
        QCOMPARE(viewer.waitFor(any), (QJsonObject{{"command", 13}}));
        QCOMPARE(viewer.waitFor(any), (QJsonObject{{"command", 10}}));
    }

    void writeDebugSwitches(const QJsonObject &switches)
    {
        QFile file(m_folder.filePath("debug.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(switches).toJson());
    }

private slots:
    void initTestCase()
    {
        for (const char *name : {"glasspane", "glassling"}) {
            const QString from = binFolder() + "/" + name;
            const QString to = m_folder.filePath(name);
            QVERIFY(::link(QFile::encodeName(from).constData(),
                           QFile::encodeName(to).constData()) == 0 ||
                    QFile::copy(from, to));
        }
    }

    // Started bare, the program starts Tessel from its own folder and ends
    // without the engine; arguments it cannot read end it with 2.
    void bareStartStartsTessel()
    {
        const QString problem = bareStartProblem(program());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(cacheFolders().isEmpty());
    }

    // Courierd removes the viewer (command 3): one close message, then the
    // program ends by itself.
    void removedByCourierd()
    {
        ViewerProcess viewer;
        launch(viewer);
        QVERIFY(viewer.broker().send(3, {{"proxy-client-id", 99}}));
        QCOMPARE(viewer.waitForExit(), 0);
        QCOMPARE(viewer.appMessages(3), 1);
        const QJsonObject closing = viewer.waitForAppMessage(3);
        QCOMPARE(closing.value("to").toInt(), 1);
        QVERIFY(closing.contains("viewer-state"));
        QVERIFY(closing.contains("win-maximized"));
    }

    // The engine keeps its cache in the data folder; "clear-cache" removes it
    // before the engine opens it.
    void clearCache()
    {
        QStringList caches = cacheFolders();
        if (caches.isEmpty()) {
            ViewerProcess viewer;
            launch(viewer);
            QTRY_VERIFY_WITH_TIMEOUT(!cacheFolders().isEmpty(), kPatienceMs);
            QVERIFY(viewer.broker().send(3));
            QCOMPARE(viewer.waitForExit(), 0);
            caches = cacheFolders();
        }
        QCOMPARE(caches.size(), 1);
        const QString marker = QDir(caches[0]).filePath("left-over");
        QFile file(marker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        ViewerProcess viewer;
        launch(viewer, false);
        QVERIFY(QFile::exists(marker));
        QVERIFY(viewer.broker().send(3));
        QCOMPARE(viewer.waitForExit(), 0);

        ViewerProcess clearing;
        launch(clearing, true);
        QVERIFY(!QFile::exists(marker));
        QVERIFY(clearing.broker().send(3));
        QCOMPARE(clearing.waitForExit(), 0);
    }

    // With "debug-no-cache" the engine writes no cache at all.
    void noCacheWritesNone()
    {
        for (const QString &cache : cacheFolders())
            QVERIFY(QDir(cache).removeRecursively());
        writeDebugSwitches({{"debug-no-cache", true}});
        ViewerProcess viewer;
        launch(viewer, true);
        QVERIFY(viewer.broker().send(3));
        QCOMPARE(viewer.waitForExit(), 0);
        QVERIFY(cacheFolders().isEmpty());
        QFile::remove(m_folder.filePath("debug.json"));
    }

    // One run of the viewer with "debug-http-traffic" on the phone: the
    // credentials go in, and the lines of "debug.log" come back once the
    // dashboard's load has ended. (The phone here is not on its port 2708, so
    // the desktop's identity is not presented and the phone refuses the
    // handshake: the load fails, as the log says.)
    QStringList trafficOfOneRun(WebAppsFixture &phone)
    {
        ViewerProcess viewer;
        launch(viewer, false, phone.phone().baseUrl().toString() + QStringLiteral("/"));
        viewer.broker().send(14,
                             {{"cert", phone.desktopCertificate()}, {"key", phone.desktopKey()}});
        viewer.broker().send(
            7, {{"IP", "127.0.0.1"},
                {"token", QStringLiteral("Authi_P=%1; Path=/tesselcore").arg(phone.token())},
                {"ltoken", ""},
                {"version", "5.0"},
                {"cert", phone.phone().certificatePem()},
                {"locale", "en-CA"},
                {"region", "CA"},
                {"timeout", 900},
                {"autoRenew", true}});
        const QString ended = QStringLiteral("load failed %1: ").arg(phone.url(QString()));
        QStringList lines;
        const bool seen = QTest::qWaitFor(
            [&] {
                QFile file(dataEntries(QStringLiteral("debug.log"), QDir::Files).value(0));
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
                return !lines.filter(ended).isEmpty();
            },
            kPatienceMs);
        if (!seen)
            lines << QStringLiteral("the dashboard's load did not end in time");
        viewer.broker().send(3);
        if (viewer.waitForExit() != 0)
            lines << QStringLiteral("the viewer did not end with 0");
        return lines;
    }

    // With "debug-http-traffic" the pages' requests, loads and certificate
    // answers go to "debug.log" in the log folder, one line each in the
    // engine's log form; without it there is no such file. The phone's
    // certificate, accepted past its error, is the engine's own from the next
    // start: no error any more, so the engine may cache the phone's pages.
    void debugHttpTrafficAndTheKnownPhone()
    {
        QVERIFY(dataEntries(QStringLiteral("debug.log"), QDir::Files).isEmpty());
        QVERIFY(dataEntries(QStringLiteral("known_phone.pem"), QDir::Files).isEmpty());
        WebAppsFixture phone;
        QVERIFY(phone.start());
        writeDebugSwitches({{"debug-http-traffic", true}});
        const auto removeSwitches =
            qScopeGuard([this] { QFile::remove(m_folder.filePath("debug.json")); });

        const QString dashboard = QRegularExpression::escape(phone.url(QString()));
        const QString prefix =
            QStringLiteral(R"(^\[\d+:\d+:\d{4}/\d{6}\.\d{3}:VERBOSE1:\w+\.cpp\(\d+\)\] )"
                           R"(browser \d+: )");
        const QRegularExpression request(
            prefix + QStringLiteral(R"(GET %1 \(main frame\); Accept-Language: en-CA; )"
                                    R"(TesselRegion: CA$)")
                         .arg(dashboard));
        const QRegularExpression accepted(
            prefix + QStringLiteral(R"(certificate error -?\d+ for %1: accepted$)").arg(dashboard));
        const QRegularExpression failed(
            prefix + QStringLiteral(R"(load failed %1: the load failed \(-2\)$)").arg(dashboard));

        QStringList lines = trafficOfOneRun(phone);
        const QString all = lines.join('\n');
        QVERIFY2(!lines.filter(request).isEmpty(), qPrintable(all));
        QVERIFY2(!lines.filter(accepted).isEmpty(), qPrintable(all));
        QVERIFY2(!lines.filter(failed).isEmpty(), qPrintable(all));
        QVERIFY2(!lines.filter(QStringLiteral("client certificate for 127.0.0.1:")).isEmpty(),
                 qPrintable(all));
        // The session's cookie is not the log's.
        QVERIFY(!all.contains(phone.token()));
        const QStringList logs = dataEntries(QStringLiteral("debug.log"), QDir::Files);
        QCOMPARE(logs.size(), 1);
        QVERIFY(logs[0].endsWith(QStringLiteral("/Vantor/Tessel/Logs/debug.log")));
        QCOMPARE(QFile(logs[0]).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());

        // The next start: the phone's requests, and no certificate error.
        const QStringList known = dataEntries(QStringLiteral("known_phone.pem"), QDir::Files);
        QCOMPARE(known.size(), 1);
        lines = trafficOfOneRun(phone);
        QVERIFY2(!lines.filter(request).isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter(QStringLiteral("certificate error")).isEmpty(),
                 qPrintable(lines.join('\n')));

        // A kept certificate that does not read is dropped: the error is back.
        QFile garbage(known[0]);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a certificate");
        garbage.close();
        lines = trafficOfOneRun(phone);
        QVERIFY2(!lines.filter(accepted).isEmpty(), qPrintable(lines.join('\n')));
    }

    // Courierd goes away: the viewer takes the same way out and ends by
    // itself (its close message has nobody to go to).
    void courierdGone()
    {
        ViewerProcess viewer;
        launch(viewer);
        viewer.broker().closeToViewer();
        QCOMPARE(viewer.waitForExit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestGlasspane)
#include "tst_glasspane.moc"

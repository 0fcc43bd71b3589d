// The update check against a feed served on loopback; the feed address comes
// from the "debug-autoupdate-url" switch in debug.json beside this program
// (which has a folder of its own for that).

#include "AutoUpdate.h"
#include "TestLog.h"
#include "WebServers.h"
#include "debugconfig/TesselConfig.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds one Download element. The display URL, installer version and driver version are fixed,
// and feeds() compares against the same three values, so change them together. A null
// tesselVersion leaves that attribute out. The arguments go in unescaped, so they must already be
// valid inside an XML attribute.
QByteArray download(const char *platform, const char *tesselVersion, const char *url)
{
    QByteArray e = "<Download Platform=\"" + QByteArray(platform) + "\" DownloadURL=\"" + url +
                   "\" DisplayURL=\"https://example.invalid/notes\" InstallerVersion=\"10.3.0.1\"" +
                   " DriverVersion=\"2.0.0.0\"";
    if (tesselVersion)
        e += " TesselVersion=\"" + QByteArray(tesselVersion) + "\"";
    return e + "/>";
}

// Puts the downloads into a single Group under the root. A different root still gives well-formed
// XML, which lets a row test the root's name apart from XML errors.
QByteArray feed(const QByteArray &downloads, const char *root = "TesselUpgrader")
{
    return "<?xml version=\"1.0\"?><" + QByteArray(root) + "><Group>" + downloads + "</Group></" +
           root + ">";
}

} // namespace

// The tests share one server and its folder. Each writes feed.xml there, emits getUpdates() on an
// AutoUpdate of its own and waits for the signal or for a new log line.
class TestAutoUpdate : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    // Declared before the server, so it is destroyed after it and the served folder outlives the
    // server.
    QTemporaryDir m_files;
    WebServer m_origin;

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_autoupdate");
        QVERIFY(m_origin.start({"origin", m_files.path()}));
        QFile debug(TesselConfig::filePath());
        QVERIFY(debug.open(QIODevice::WriteOnly | QIODevice::Truncate));
        debug.write("{\"debug-autoupdate-url\": \"" + m_origin.url("/feed.xml").toLatin1() + "\"}");
        // Closing flushes the switch to disk before feedUrl() is asked for it.
        debug.close();
        QCOMPARE(AutoUpdateWorker::feedUrl(), m_origin.url("/feed.xml"));
    }

    void cleanupTestCase() { QFile::remove(TesselConfig::filePath()); }

    void feeds_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("offered");

        QTest::newRow("newer build")
            << feed(download("win", "1.2.0.51", "https://x/new")) << true << "https://x/new";
        QTest::newRow("other minor")
            << feed(download("win", "1.3.0.0", "https://x/a")) << true << "";
        QTest::newRow("same version")
            << feed(download("win", "1.2.0.50", "https://x/a")) << true << "";
        QTest::newRow("older") << feed(download("win", "1.2.0.49", "https://x/a")) << true << "";
        QTest::newRow("platform in other case")
            << feed(download("Win", "1.2.0.51", "https://x/a")) << true << "";
        QTest::newRow("other platform")
            << feed(download("mac", "1.2.0.99", "https://x/a")) << true << "";
        QTest::newRow("first of two wins") << feed(download("win", "1.2.0.52", "https://x/first") +
                                                   download("win", "1.2.0.60", "https://x/second"))
                                           << true << "https://x/first";
        QTest::newRow("no TesselVersion")
            << feed(download("win", nullptr, "https://x/a")) << true << "";
        QTest::newRow("malformed version")
            << feed(download("win", "1.2.51", "https://x/a")) << true << "";
        QTest::newRow("other root")
            << feed(download("win", "1.2.0.51", "https://x/a"), "Upgrader") << false << "";
        QTest::newRow("malformed XML")
            << QByteArray("<TesselUpgrader><Download Platform=\"win\"") << false << "";
        // Well-formed and with the right root, but without a Download it does not count as ready.
        QTest::newRow("empty feed") << feed("") << false << "";
        // Empty content makes feeds() write no file at all, so the server has nothing to return.
        QTest::newRow("no feed (404)") << QByteArray() << false << "";
    }

    void feeds()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, ready);
        QFETCH(QString, offered);
        // The folder is shared by all rows, so the previous row's feed would otherwise be served
        // to the 404 row.
        QFile::remove(m_files.filePath("feed.xml"));
        if (!content.isEmpty()) {
            QFile file(m_files.filePath("feed.xml"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        // The log grows over the whole run, so the row counts from here; a check must add one such
        // line.
        const int logged = m_log->text().count("AutoUpdate: ");
        AutoUpdate update;
        QSignalSpy spy(&update, &AutoUpdate::signal_UpdatesReady);
        emit update.getUpdates();
        // Waits on the log, not on the spy, because several rows expect no signal and an empty spy
        // cannot tell "none" from "not yet".
        QTRY_COMPARE_WITH_TIMEOUT(m_log->text().count("AutoUpdate: "), logged + 1, 10000);
        // Delivers a signal that is still queued when the log line appears, so that the count
        // below is final.
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), ready ? 1 : 0);
        const UpdateInfo info = update.availableUpdate();
        QCOMPARE(info.valid, !offered.isEmpty());
        QCOMPARE(info.downloadUrl, offered);
        if (info.valid) {
            QCOMPARE(info.displayUrl, QString("https://example.invalid/notes"));
            QCOMPARE(info.installerVersion.toString(), QString("10.3.0.1"));
            QCOMPARE(info.driverVersion.toString(), QString("2.0.0.0"));
        }
    }

    // Every check reads the feed again: a newer feed replaces the list, one
    // that cannot be read keeps it.
    void laterChecksReadTheFeedAgain()
    {
        // The file closes when the lambda returns, so the next check reads the complete content.
        const auto writeFeed = [this](const QByteArray &content) {
            QFile file(m_files.filePath("feed.xml"));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
        };
        writeFeed(feed(download("win", "1.2.0.51", "https://x/51")));
        AutoUpdate update;
        QSignalSpy spy(&update, &AutoUpdate::signal_UpdatesReady);
        emit update.getUpdates();
        // wait() counts only signals that arrive after it starts, so this relies on the result
        // coming through the event loop.
        QVERIFY(spy.wait(10000));
        QCOMPARE(update.availableUpdate().downloadUrl, QString("https://x/51"));

        writeFeed(feed(download("win", "1.2.0.53", "https://x/53") +
                       download("win", "1.2.0.52", "https://x/52")));
        emit update.getUpdates();
        QVERIFY(spy.wait(10000));
        QCOMPARE(update.availableUpdate().downloadUrl, QString("https://x/53"));
        QCOMPARE(update.updateInfoFor(Version("1.2.0.52")).downloadUrl, QString("https://x/53"));

        writeFeed("<TesselUpgrader><Download");
        const int logged = m_log->text().count("the update feed was not read");
        emit update.getUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(m_log->text().count("the update feed was not read"), logged + 1,
                                  10000);
        // One signal for each of the two readable feeds and none for the broken one.
        QCOMPARE(spy.count(), 2);
        QCOMPARE(update.availableUpdate().downloadUrl, QString("https://x/53"));
    }

    void updateForThePhonesVersion()
    {
        QFile file(m_files.filePath("feed.xml"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(feed(download("win", "1.1.0.7", "https://x/1.1") +
                        download("win", "1.2.0.51", "https://x/1.2")));
        // The file object lives until the end of the test, so it has to be closed by hand before
        // the check reads it.
        file.close();
        AutoUpdate update;
        QSignalSpy spy(&update, &AutoUpdate::signal_UpdatesReady);
        emit update.getUpdates();
        QVERIFY(spy.wait(10000));
        QCOMPARE(update.updateInfoFor(Version("1.1.0.3")).downloadUrl, QString("https://x/1.1"));
        QCOMPARE(update.updateInfoFor(Version("1.2.0.50")).downloadUrl, QString("https://x/1.2"));
        // No update for a phone already on the listed build, nor for 2.0, which has no entry in
        // the feed.
        QVERIFY(!update.updateInfoFor(Version("1.1.0.7")).valid);
        QVERIFY(!update.updateInfoFor(Version("2.0.0.0")).valid);
        QVERIFY(!UpdateInfo().valid);
    }
};

QTEST_MAIN(TestAutoUpdate)
#include "tst_autoupdate.moc"

// "debug.json" is read from the program's own folder, so each case copies the
// probe program into a folder of its own with the file to test.
#include "PexaCounters.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Two kinds of cases share this class. The config cases start a separate probe process, since the
// file is looked up beside the running program, and judge it by its output; the counter cases use
// PexaCounters directly in this process, where the counts are shared between instances, so they
// have to start from an emptied store.
class TestDebugConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Raised before use, so the folders are named 1, 2, 3 and so on, and no probe finds the
    // debug.json of an earlier case.
    int m_n = 0;

    // A fresh copy of the probe; returns its path. debugJson empty: no file.
    QString probeWith(const QByteArray &debugJson, bool writeFile = true)
    {
        const QString folder = m_dir.filePath(QString::number(++m_n));
        QDir().mkpath(folder);
        const QString probe = folder + "/config_probe";
        // The copy is needed because a probe run from the build folder would look for debug.json
        // there. QFile::copy carries the permissions over, so the copy can be executed.
        QFile::copy(QCoreApplication::applicationDirPath() + "/config_probe", probe);
        // The flag decides, not the size of the data: an empty array with the flag left at true
        // still creates an empty debug.json.
        if (writeFile) {
            QFile f(folder + "/debug.json");
            // The file is closed when f leaves this block, so its contents are on disk before the
            // caller starts the probe.
            f.open(QIODevice::WriteOnly);
            f.write(debugJson);
        }
        return probe;
    }

    // Runs the probe to its end and parses what it printed. Output that is no JSON object, such as
    // none at all after a failed start, comes back as an empty object, which switches() catches by
    // its size check.
    static QJsonObject run(const QString &probe, QByteArray *errors = nullptr)
    {
        QProcess p;
        p.start(probe, QStringList());
        p.waitForFinished(10000);
        if (errors)
            *errors = p.readAllStandardError();
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    static int countOn(const QJsonObject &o)
    {
        // Compares with the JSON value true itself, so a string such as the update URL, a number
        // or false adds nothing.
        int n = 0;
        for (auto it = o.begin(); it != o.end(); ++it)
            n += it.value() == QJsonValue(true);
        return n;
    }

private slots:
    // When this fails QtTest skips the remaining cases, which could not place their probe copies
    // anywhere.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void switches_data()
    {
        // "file" is the raw content of debug.json, "on" lists the keys that must come out as true,
        // and "url" is the expected update address, empty if none is accepted.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("on");
        QTest::addColumn<QString>("url");
        // The string "true" and the number 1 must not switch anything on, so of four keys one
        // counts.
        QTest::newRow("only true counts")
            << QByteArray("{\"debug-http-traffic\": true, \"debug-no-cache\": \"true\", "
                          "\"debug-js-console\": 1, \"debug-webpage-load\": false}")
            << QStringList{"debug-http-traffic"} << "";
        // Ten switches and the URL make up the 11 keys of the output. "unknown-key" is true as
        // well, so passing it through would break both the size check and the count.
        QTest::newRow("every switch")
            << QByteArray("{\"debug-main-window-inspector\": true, "
                          "\"debug-notification-window-inspector\": true, "
                          "\"debug-reminder-window-inspector\": true, "
                          "\"debug-connection-window-inspector\": true, \"debug-http-traffic\": "
                          "true, \"debug-js-console\": true, \"debug-webpage-load\": true, "
                          "\"debug-no-cache\": true, \"debug-overlay-inspector\": true, "
                          "\"debug-collect-crash-dumps\": true, \"debug-autoupdate-url\": "
                          "\"https://updates.invalid/feed.xml\", \"unknown-key\": true}")
            << QStringList{"debug-main-window-inspector",
                           "debug-notification-window-inspector",
                           "debug-reminder-window-inspector",
                           "debug-connection-window-inspector",
                           "debug-http-traffic",
                           "debug-js-console",
                           "debug-webpage-load",
                           "debug-no-cache",
                           "debug-overlay-inspector",
                           "debug-collect-crash-dumps"}
            << "https://updates.invalid/feed.xml";
        QTest::newRow("url not a string")
            << QByteArray("{\"debug-autoupdate-url\": 5}") << QStringList() << "";
        // The text breaks off after a valid pair; that pair must not take effect either.
        QTest::newRow("malformed file")
            << QByteArray("{\"debug-http-traffic\": true,") << QStringList() << "";
        QTest::newRow("array, not object") << QByteArray("[true]") << QStringList() << "";
        QTest::newRow("null values")
            << QByteArray("{\"debug-http-traffic\": null}") << QStringList() << "";
    }
    void switches()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, on);
        QFETCH(QString, url);
        const QJsonObject seen = run(probeWith(file));
        // The probe prints its full set of keys whatever the file holds, so a missing switch shows
        // up here and not as a silent false.
        QCOMPARE(seen.size(), 11);
        for (const QString &key : on)
            QVERIFY2(seen.value(key).toBool(), qPrintable(key));
        // The loop proves that the expected switches are on; the equal count proves that no others
        // are.
        QCOMPARE(countOn(seen), on.size());
        QCOMPARE(seen.value("debug-autoupdate-url").toString(), url);
    }

    void malformedFileIsLogged()
    {
        // The probe's standard output is of no interest here; the complaint has to arrive on
        // standard error.
        QByteArray errors;
        run(probeWith("{oops"), &errors);
        QVERIFY2(errors.contains("not a JSON object"), errors.constData());
    }

    void missingFileLoggedAndReadOnce()
    {
        const QString probe = probeWith(QByteArray(), false);
        QProcess p;
        // With this argument the probe prints one line, waits for input and then prints again,
        // which leaves time to create the file in between.
        p.start(probe, {"--again"});
        QVERIFY(p.waitForReadyRead(10000));
        // readLine keeps the line end, so the comparison with the second output below is exact to
        // the last byte.
        const QByteArray first = p.readLine();
        QCOMPARE(countOn(QJsonDocument::fromJson(first).object()), 0);
        // Creating the file while the program runs changes nothing there.
        QFile f(QFileInfo(probe).dir().filePath("debug.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"debug-http-traffic\": true}");
        f.close();
        p.write("\n");
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(10000));
        // The first line has been consumed already, so what remains is the second print. Equal
        // text shows that the new file was not picked up.
        QCOMPARE(p.readAllStandardOutput(), first);
        // The path as it stands, one blank after the colon, no quotes.
        const QByteArray expected =
            "No debug configuration file found: " +
            QFile::encodeName(QFileInfo(probe).canonicalPath() + "/debug.json");
        // The expected path is canonical because the temporary folder may be reached through a
        // symbolic link. The line end added in the check makes sure that nothing, such as a
        // closing quote, follows the path.
        const QByteArray errors = p.readAllStandardError();
        QVERIFY2(errors.contains(expected + '\n'), errors.constData());
    }

    void latencyBuckets_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<bool>("acceptable");
        // The rows take the values on both sides of each limit: 150 and 151, 799 and 800, 1500 and
        // 1501. Only the first bucket counts as acceptable.
        QTest::newRow("0") << qint64(0) << "Acceptable (0 <= t <= 150ms)" << true;
        QTest::newRow("150") << qint64(150) << "Acceptable (0 <= t <= 150ms)" << true;
        QTest::newRow("151") << qint64(151) << "Sluggish (151ms < t <= 799ms)" << false;
        QTest::newRow("799") << qint64(799) << "Sluggish (151ms < t <= 799ms)" << false;
        QTest::newRow("800") << qint64(800) << "Stalled (800ms < t <= 1.5s)" << false;
        QTest::newRow("1500") << qint64(1500) << "Stalled (800ms < t <= 1.5s)" << false;
        QTest::newRow("1501") << qint64(1501) << "Unresponsive (>1.5s)" << false;
    }
    void latencyBuckets()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, bucket);
        QFETCH(bool, acceptable);
        PexaCounters counters;
        // Empties the shared store, so that the final comparison sees nothing but this row's
        // count.
        counters.takeCounters();
        // The parts and a fixed ending are joined by dashes: {"GET", "api"} is counted under
        // "GET-api-Tessel_Lag".
        QCOMPARE(counters.countLatency({"GET", "api"}, ms), acceptable);
        const QJsonObject all = QJsonDocument::fromJson(counters.takeCounters().toUtf8()).object();
        // Comparing the whole object also rules out a second group or a second bucket.
        QCOMPARE(all, (QJsonObject{{"GET-api-Tessel_Lag", QJsonObject{{bucket, 1}}}}));
    }

    void pageLoadBuckets_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("bucket");
        // The group is made of the path's parts joined by dashes: /a/b/index.html gives
        // "a-b-index.html" before the ending. A fragment is left out, %61 is decoded to "a", a
        // trailing slash adds no part, and an empty path leaves the ending without a leading dash.
        QTest::newRow("3000") << "https://p/a/b/index.html" << qint64(3000)
                              << "a-b-index.html-Tessel_page_Lag"
                              << "Acceptable (t <= 3s)";
        QTest::newRow("3001") << "https://p/a" << qint64(3001) << "a-Tessel_page_Lag"
                              << "Sluggish (3s < t <= 5s)";
        QTest::newRow("10000") << "https://p/x#frag" << qint64(10000) << "x-Tessel_page_Lag"
                               << "Slow (5s < t <= 10s)";
        QTest::newRow("20000") << "https://p/%61pps/" << qint64(20000) << "apps-Tessel_page_Lag"
                               << "Stalled (10s < t <= 20s)";
        QTest::newRow("60000") << "https://p/" << qint64(60000) << "Tessel_page_Lag"
                               << "Very Stalled (20s < t <= 60s)";
        QTest::newRow("60001") << "https://p" << qint64(60001) << "Tessel_page_Lag"
                               << "Unresponsive (>60s)";
    }
    void pageLoadBuckets()
    {
        QFETCH(QString, url);
        QFETCH(qint64, ms);
        QFETCH(QString, group);
        QFETCH(QString, bucket);
        PexaCounters counters;
        counters.takeCounters();
        counters.countPageLoad(QUrl(url), ms);
        const QJsonObject all = QJsonDocument::fromJson(counters.takeCounters().toUtf8()).object();
        QCOMPARE(all, (QJsonObject{{group, QJsonObject{{bucket, 1}}}}));
    }

    void sharedStoreAndTake()
    {
        // Held by pointer so that the case decides when each instance goes away.
        auto *a = new PexaCounters;
        auto *b = new PexaCounters;
        a->incrementCounter({"g"}, "bucket");
        b->incrementCounter({"g"}, "bucket");
        // One count through each instance gives 2, because both write to the same store.
        QCOMPARE(QJsonDocument::fromJson(a->takeCounters().toUtf8()).object(),
                 (QJsonObject{{"g", QJsonObject{{"bucket", 2}}}}));
        // Taking also empties the store for the other instance, and an empty store gives an empty
        // string, not "{}".
        QCOMPARE(b->takeCounters(), QString());
        // Left untaken on purpose: the count must vanish when both instances are deleted.
        b->incrementCounter({"g"}, "bucket");
        delete a;
        delete b;
        // The last one gone takes the counts with it.
        PexaCounters c;
        QCOMPARE(c.takeCounters(), QString());
    }

    void countsFromManyThreads()
    {
        // This instance outlives the threads and so keeps the store alive. Without it, a thread
        // that ended while no other had an instance would take its counts along.
        PexaCounters counters;
        counters.takeCounters();
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t)
            threads << QThread::create([] {
                PexaCounters mine;
                for (int i = 0; i < 1000; ++i)
                    mine.incrementCounter({"t"}, "n");
            });
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads) {
            // A QThread must have ended before it is destroyed, or Qt aborts the program.
            t->wait();
            delete t;
        }
        const QJsonObject all = QJsonDocument::fromJson(counters.takeCounters().toUtf8()).object();
        // Four threads with 1000 counts each; a lost update would leave less than 4000.
        QCOMPARE(all.value("t").toObject().value("n").toInt(), 4000);
    }

    void deleteLaterHelper()
    {
        QObject parent;
        QPointer<QObject> child = new QObject(&parent);
        {
            DeleteLaterHelper helper(child);
            // The helper detaches the child, so the parent's destructor cannot delete it a second
            // time.
            QCOMPARE(child->parent(), nullptr);
        }
        // Leaving the block only schedules the deletion. The object is still there until the event
        // loop runs, which QTRY_VERIFY lets happen.
        QVERIFY(child);
        QTRY_VERIFY(!child);
    }
};

QTEST_GUILESS_MAIN(TestDebugConfig)
#include "tst_debugconfig.moc"

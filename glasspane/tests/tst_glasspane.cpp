// The Glasspane program as Courierd starts it, with a stand-in Courierd on its
// pipes: bare it starts Tessel and no engine; as a viewer it confirms its
// launch, asks for the certificate and the credentials, keeps or clears the
// engine's cache as told, and ends after one close message when Courierd
// removes it or goes away.
#include "ViewerProcess.h"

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

    QJsonObject viewerArguments(bool clearCache = false) const
    {
        return {{"host-address", "https://[fd00::1]:2708/"},
                {"args", QJsonObject{{"url", "/tesselcore"}}},
                {"proxy-client-id", 7},
                {"launched-by-proxy-client-id", 1},
                {"clear-cache", clearCache}};
    }

    // Starts the viewer and reads its first three commands.
    void launch(ViewerProcess &viewer, bool clearCache = false)
    {
        QVERIFY(viewer.start(program(), viewerArguments(clearCache)));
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

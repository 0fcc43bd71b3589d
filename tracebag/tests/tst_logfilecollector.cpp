// The archive writer: which files a source selects, the names they get and what
// the archive holds afterwards.

#include "FileAccess.h"
#include "LogFileCollector.h"
#include "ZipReader.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Creates the folders above the file too. A failed check returns from this helper and not from the
// calling test, though the test is marked as failed.
void writeFile(const QString &path, const QByteArray &content,
               const QDateTime &modified = QDateTime())
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
    file.flush(); // a later write would set the time anew
    if (modified.isValid())
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// The tests share one temporary folder and stay apart by using different names inside it.
class TestLogFileCollector : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

private slots:
    void archiveNames_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("keepFull");
        QTest::addColumn<QString>("name");
        // The later rows need XDG_DATA_HOME in the environment: that folder itself has to be the
        // known folder Local, and its subfolder low the one named LocalLow. The files need not
        // exist, as the names are built from the path text.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        QTest::newRow("no prefix") << "/a/b/c/x.log" << 0 << 0 << "x.log";
        QTest::newRow("last climbed folder") << "/a/b/c/x.log" << 2 << 0 << "b/x.log";
        QTest::newRow("every climbed folder") << "/a/b/c/x.log" << 2 << 1 << "b/c/x.log";
        // Four steps up from the file lead through Logs, Tessel and Vantor to the data folder,
        // whose own name is replaced by Local.
        QTest::newRow("user data folder")
            << data + "/Vantor/Tessel/Logs/x.log" << 4 << 0 << "Local/x.log";
        QTest::newRow("sandboxed data folder")
            << data + "/low/Vantor/Tessel/Logs/x.log" << 4 << 0 << "LocalLow/x.log";
        QTest::newRow("user data folder, full")
            << data + "/Vantor/Tessel/Logs/x.log" << 4 << 1 << "Local/Vantor/Tessel/Logs/x.log";
    }
    void archiveNames()
    {
        QFETCH(QString, file);
        QFETCH(int, depth);
        QFETCH(int, keepFull);
        QFETCH(QString, name);
        QCOMPARE(CollectedFile(QFileInfo(file), depth, keepFull).archiveName, name);
    }

    // Plain files of the folder only, the pattern regardless of case, and the age
    // limit strict: a file modified exactly at the limit is left out.
    void selection()
    {
        const QString folder = path("selection");
        // An hour in the past, so the test also shows that collect goes by the time it is given
        // and not by the clock.
        const QDateTime now = QDateTime::currentDateTime().addSecs(-3600);
        const QDateTime limit = now.addSecs(-60 * 60);
        writeFile(folder + "/Recent.LOG", "r", now);
        // One second later than the limit is enough to be taken.
        writeFile(folder + "/inside.log", "i", limit.addSecs(1));
        writeFile(folder + "/atlimit.log", "a", limit);
        writeFile(folder + "/old.log", "o", limit.addDays(-400));
        writeFile(folder + "/.hidden.log", "h", now);
        writeFile(folder + "/other.txt", "t", now);
        writeFile(folder + "/sub/deep.log", "d", now);
        // A folder whose name fits the pattern must not be taken for a file.
        QDir().mkpath(folder + "/folder.log");

        const auto names = [&](int maxAge) {
            QStringList list;
            for (const CollectedFile &file :
                 LogFileSource(folder, "*.log", maxAge, 0, 0).collect(now))
                list << file.archiveName;
            return sorted(list);
        };
        // Sorting goes by character code, so the capital R comes before the small letters.
        QCOMPARE(names(60), (QStringList{"Recent.LOG", "inside.log"}));
        QCOMPARE(names(0), (QStringList{"Recent.LOG", "atlimit.log", "inside.log", "old.log"}));
        QVERIFY(LogFileSource(path("missing"), "*", 0, 0, 0).collect(now).isEmpty());
        // Without a folder the source must be empty and not list whatever the current folder
        // holds.
        QVERIFY(LogFileSource(QString(), "*", 0, 0, 0).collect(now).isEmpty());
    }

    void archiveHoldsExtrasThenSources()
    {
        // Root could read the locked file in spite of its permissions, and the expected warning
        // would not come. The capabilities cannot be regained, so the tests that run later in this
        // process go without them too.
        QVERIFY(dropFileAccessOverride());
        const QString a = path("packing/a");
        const QString b = path("packing/b");
        // More than two copy buffers of 5120 bytes. The pattern repeats after 251 bytes, which
        // does not divide 5120, so a lost, doubled or swapped piece would change the content.
        QByteArray big(12000, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 % 251);
        const QDateTime old = QDateTime::currentDateTime().addDays(-30).addSecs(-17);
        writeFile(path("packing/shot.png"), "png");
        writeFile(a + "/big.log", big, old);
        writeFile(a + "/dup.log", "first");
        writeFile(a + QString::fromUtf8("/Ünïcødé_日本.log"), "utf");
        writeFile(a + "/locked.log", "secret");
        QVERIFY(QFile::setPermissions(a + "/locked.log", QFileDevice::Permissions()));
        writeFile(b + "/dup.log", "second");

        // The message is expected as well as silenced: the test fails if the warning for the
        // locked file does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("inFile.open\\(\\).*locked\\.log"));
        const QString zipPath = path("packing/out.zip");
        // missing.png does not exist and is passed over, which must neither fail the run nor leave
        // an entry.
        QVERIFY(LogFileCollector::CollectLogFiles(
            {LogFileSource(a, "*.log", 0, 0, 0), LogFileSource(b, "*.log", 0, 0, 0)},
            {path("packing/missing.png"), path("packing/shot.png")}, zipPath));

        QList<ZipEntry> entries;
        QVERIFY(readZip(zipPath, entries));
        const QStringList names = entryNames(entries);
        // The screenshot, three files of the first folder without the locked one, and one of the
        // second. The name dup.log occurs twice, as equal names are not merged.
        QCOMPARE(names.size(), 5);
        QCOMPARE(names.first(), QStringLiteral("shot.png"));
        // The order within one folder is not fixed, so the middle three are compared sorted; the
        // order of extras and sources is fixed.
        QCOMPARE(sorted(names.mid(1, 3)),
                 sorted({"big.log", "dup.log", QString::fromUtf8("Ünïcødé_日本.log")}));
        QCOMPARE(names.last(), QStringLiteral("dup.log"));
        QCOMPARE(entries.last().data, QByteArray("second"));
        for (const ZipEntry &entry : entries) {
            QVERIFY2(entry.flags & 0x800, qPrintable(entry.name)); // names are UTF-8
            if (entry.name == QLatin1String("big.log")) {
                QCOMPARE(entry.data, big);
                QVERIFY(qAbs(entry.time.secsTo(old)) <= 2); // zip times have 2 s steps
            }
        }
    }

    void emptyArchiveAndFailures()
    {
        const QString empty = path("empty.zip");
        QVERIFY(LogFileCollector::CollectLogFiles({LogFileSource(path("none"), "*", 0, 0, 0)}, {},
                                                  empty));
        // Nothing but the end record (the reader cannot open an archive without entries).
        QFile file(empty);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QCOMPARE(content.size(), 22);
        QVERIFY(content.startsWith("PK\x05\x06"));

        // The folder for the archive is missing, so opening the archive already fails.
        QVERIFY(!LogFileCollector::CollectLogFiles({}, {}, path("no/such/folder/x.zip")));
    }

    void cancelKeepsWhatWasPacked()
    {
        const QString folder = path("cancel");
        for (int i = 0; i < 20; ++i)
            writeFile(QStringLiteral("%1/f%2.log").arg(folder).arg(i), "x");
        // Presses Cancel once the dialog shows progress.
        QTimer presser;
        // CollectLogFiles does not return until it is done, so this runs from inside it, when it
        // lets events through. The dialog is local to that function and has to be found among the
        // top-level widgets.
        connect(&presser, &QTimer::timeout, [] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *dialog = qobject_cast<QProgressDialog *>(widget))
                    if (dialog->value() >= 3)
                        dialog->cancel();
        });
        // An interval of 0 fires whenever the event loop has nothing else to do.
        presser.start(0);
        const QString zipPath = path("cancel.zip");
        QVERIFY(LogFileCollector::CollectLogFiles({LogFileSource(folder, "*.log", 0, 0, 0)}, {},
                                                  zipPath));
        QList<ZipEntry> entries;
        QVERIFY(readZip(zipPath, entries));
        // The value 3 is set when three files are already packed, so the cancel leaves some
        // entries but far fewer than 20. The bounds are loose because the click may be seen one
        // file later.
        QVERIFY2(entries.size() >= 2 && entries.size() < 20,
                 qPrintable(entryNames(entries).join(' ')));
    }
};

QTEST_MAIN(TestLogFileCollector)
#include "tst_logfilecollector.moc"

/*
 * Covers how a download gets its file name and what is left on disk afterwards. A name passes
 * through several static steps, each tested alone: it is read from the Content-Disposition header,
 * reduced to a harmless plain name, then numbered if the folder already has it. A made-up network
 * reply drives a whole FileDownloader without a server, to show that a body shorter than announced
 * counts as a failure. The remaining cases delete folder trees and the attachments folder, so they
 * need scratch locations.
 */
#include "widgets/FileDownloader.h"
#include "widgets/FolderHelper.h"

#include <QNetworkReply>
#include <QtTest>

namespace {

// A reply that hands over a given body and then finishes without an error, whatever its
// Content-Length says: a connection that ended cleanly before the whole body arrived.
class CleanlyEndingReply : public QNetworkReply
{
public:
    // Sets up what the downloader can ask of a reply before any data comes: address, status 200,
    // announced length and file name. The device must be open for reading, or read() would refuse
    // to hand out the body.
    CleanlyEndingReply(qint64 announced, const QByteArray &body)
    {
        setUrl(QUrl("https://phone.test:2708/files/short.bin"));
        setHeader(QNetworkRequest::ContentLengthHeader, announced);
        setRawHeader("Content-Disposition", "attachment; filename=short.bin");
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        open(QIODevice::ReadOnly);
        m_body = body;
    }
    // To be called once the downloader and the signal spies are connected. The reply is marked
    // finished before finished() is emitted, so slots that ask isFinished() get the right answer.
    void deliver()
    {
        emit readyRead();
        setFinished(true);
        emit finished();
    }
    // Pure virtual in QNetworkReply; with no connection behind it there is nothing to stop.
    void abort() override {}
    // The base class adds the bytes that QIODevice has already read into its own buffer.
    qint64 bytesAvailable() const override { return m_body.size() + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    // Hands out the front of the body and removes it, so repeated calls move on by themselves;
    // once the body is used up it returns 0.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_body.size());
        memcpy(data, m_body.constData(), size_t(n));
        m_body.remove(0, int(n));
        return n;
    }

private:
    QByteArray m_body;
};

} // namespace

class TestFileDownloader : public QObject
{
    Q_OBJECT
private:
    static void touch(const QString &path)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

private slots:
    void contentDisposition_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("name");
        // Percent codes are decoded and the surrounding quotes dropped.
        QTest::newRow("quoted, encoded") << "attachment; filename=\"My%20File.pdf\""
                                         << "My File.pdf";
        QTest::newRow("unquoted") << "attachment; filename=a.txt"
                                  << "a.txt";
        // The name is looked for after a semicolon and a blank; without the blank there is no
        // match.
        QTest::newRow("no blank") << "attachment;filename=\"a.txt\""
                                  << "";
        // With nothing between them the quotes are kept as the name, as they are when a further
        // quote stands inside.
        QTest::newRow("two quotes") << "attachment; filename=\"\""
                                    << "\"\"";
        QTest::newRow("later part") << "attachment; size=3; filename=\"b.txt\""
                                    << "b.txt";
        QTest::newRow("first filename wins") << "x; filename=\"1\"; filename=\"2\""
                                             << "1";
        QTest::newRow("quote inside") << "attachment; filename=\"a\"b\""
                                      << "\"a\"b\"";
        QTest::newRow("utf-8") << "attachment; filename=\"%C3%A4.txt\""
                               << "ä.txt";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("extended form only") << "attachment; filename*=UTF-8''a.txt"
                                            << "";
    }
    void contentDisposition()
    {
        QFETCH(QString, header);
        QFETCH(QString, name);
        QCOMPARE(FileDownloader::fileNameFromContentDisposition(header), name);
    }

    void safeFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "report.pdf"
                               << "report.pdf";
        // The part after the last slash or backslash counts, so a name cannot lead out of its
        // folder.
        QTest::newRow("climbing") << "../../etc/passwd"
                                  << "passwd";
        QTest::newRow("backslashes") << "..\\..\\boot.ini"
                                     << "boot.ini";
        QTest::newRow("dots only") << ".."
                                   << "";
        // Leading dots go, which also turns ".." into an empty name.
        QTest::newRow("hidden") << ".bashrc"
                                << "bashrc";
        QTest::newRow("folder only") << "a/b/"
                                     << "";
        QTest::newRow("control characters") << QString("a\nb\x01"
                                                       "c")
                                            << "abc";
        QTest::newRow("blanks around") << "  x.txt "
                                       << "x.txt";
        // 251 letters and the 4 characters of ".pdf" make 255, the usual limit for a file name;
        // the stem is shortened and the suffix stays.
        QTest::newRow("too long keeps suffix")
            << QString(300, 'a') + ".pdf" << QString(251, 'a') + ".pdf";
    }
    void safeFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(FileDownloader::safeFileName(name), safe);
    }

    void uniqueFilePath()
    {
        QTemporaryDir dir;
        // Remembered so that the end of the case can show that the search for a name did not
        // change the working folder.
        const QString cwd = QDir::currentPath();
        touch(dir.filePath("report.pdf"));
        touch(dir.filePath("report (1).pdf"));
        touch(dir.filePath("archive.tar.gz"));
        touch(dir.filePath("README"));
        // A link without a target does not exist for QFile::exists, yet its name is taken, so it
        // has to be numbered like a real file.
        QFile::link(dir.filePath("nowhere"), dir.filePath("dangling.txt"));
        const QStringList in{"report.pdf", "archive.tar.gz", "README", "dangling.txt", "free.txt"};
        // The number goes before the first dot, which keeps ".tar.gz" whole, and counts on past
        // names in use: "report (1).pdf" is there, so 2 is next.
        const QStringList out{"report (2).pdf", "archive (1).tar.gz", "README (1)",
                              "dangling (1).txt", "free.txt"};
        for (int i = 0; i < in.size(); ++i) {
            QString name = in.at(i);
            // The name is changed in place and stays as it is when it is free.
            FileDownloader::uniqueFilePath(dir.path(), name);
            QCOMPARE(name, out.at(i));
        }
        QCOMPARE(QDir::currentPath(), cwd);
    }

    void removeDir()
    {
        QTemporaryDir dir;
        QTemporaryDir outside;
        touch(outside.filePath("keep.txt"));
        const QString tree = dir.filePath("tree");
        QVERIFY(QDir().mkpath(tree + "/sub/deeper"));
        touch(tree + "/sub/deeper/readonly.txt");
        // A read-only file must not stop the removal.
        QFile::setPermissions(tree + "/sub/deeper/readonly.txt", QFileDevice::ReadOwner);
        touch(tree + "/.hidden");
        // The link itself has to go without being followed; keep.txt behind it shows whether that
        // held.
        QVERIFY(QFile::link(outside.path(), tree + "/link-to-outside"));
        FolderHelper::removeDir(tree);
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(QFileInfo::exists(outside.filePath("keep.txt")));
        FolderHelper::removeDir(dir.filePath("missing")); // nothing happens
    }

    void bodyShorterThanAnnounced_data()
    {
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<int>("sent");
        QTest::addColumn<bool>("stored");
        // 40 of 100 announced bytes is a failure even though the reply reports no error; the full
        // 100 is stored.
        QTest::newRow("cut short") << qint64(100) << 40 << false;
        QTest::newRow("nothing arrived") << qint64(100) << 0 << false;
        QTest::newRow("whole") << qint64(100) << 100 << true;
    }
    void bodyShorterThanAnnounced()
    {
        QFETCH(qint64, announced);
        QFETCH(int, sent);
        QFETCH(bool, stored);
        // Starts from an empty folder, so the listing at the end shows this row's file alone.
        clearAttachmentsFolder();
        auto *reply = new CleanlyEndingReply(announced, QByteArray(sent, 'x'));
        FileDownloader downloader(reply, false, nullptr, 1);
        QSignalSpy failed(&downloader, &FileDownloader::downloadFailed);
        QSignalSpy finished(&downloader, &FileDownloader::downloadFinished);
        reply->deliver();
        // Exactly one of the two signals is expected, once.
        QCOMPARE(failed.count(), stored ? 0 : 1);
        QCOMPARE(finished.count(), stored ? 1 : 0);
        // A failed download must not leave its partial file behind.
        const QStringList left = QDir(attachmentsFolderPath()).entryList(QDir::Files);
        QCOMPARE(left, stored ? QStringList{"short.bin"} : QStringList());
    }

    void attachmentsFolder()
    {
        // The closing slash is part of the path, and callers append names to it directly.
        QVERIFY(attachmentsFolderPath().endsWith("/Vantor/Tessel/low/attachments/"));
        // Run this with XDG_DATA_HOME pointing to a scratch location, because clearing deletes the
        // folder below it.
        QVERIFY(
            attachmentsFolderPath().startsWith(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"))));
        QVERIFY(QDir().mkpath(attachmentsFolderPath() + "x"));
        // Removes the folder itself along with its contents, including the subfolder just made.
        clearAttachmentsFolder();
        QVERIFY(!QFileInfo::exists(attachmentsFolderPath()));
    }
};

QTEST_GUILESS_MAIN(TestFileDownloader)
#include "tst_filedownloader.moc"

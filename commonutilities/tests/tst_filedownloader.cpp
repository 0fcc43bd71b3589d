#include "widgets/FileDownloader.h"
#include "widgets/FolderHelper.h"

#include <QtTest>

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
        QTest::newRow("quoted, encoded") << "attachment; filename=\"My%20File.pdf\""
                                         << "My File.pdf";
        QTest::newRow("unquoted") << "attachment; filename=a.txt"
                                  << "a.txt";
        QTest::newRow("no blank") << "attachment;filename=\"a.txt\""
                                  << "";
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
        QTest::newRow("climbing") << "../../etc/passwd"
                                  << "passwd";
        QTest::newRow("backslashes") << "..\\..\\boot.ini"
                                     << "boot.ini";
        QTest::newRow("dots only") << ".."
                                   << "";
        QTest::newRow("hidden") << ".bashrc"
                                << "bashrc";
        QTest::newRow("folder only") << "a/b/"
                                     << "";
        QTest::newRow("control characters") << QString("a\nb\x01"
                                                       "c")
                                            << "abc";
        QTest::newRow("blanks around") << "  x.txt "
                                       << "x.txt";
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
        const QString cwd = QDir::currentPath();
        touch(dir.filePath("report.pdf"));
        touch(dir.filePath("report (1).pdf"));
        touch(dir.filePath("archive.tar.gz"));
        touch(dir.filePath("README"));
        QFile::link(dir.filePath("nowhere"), dir.filePath("dangling.txt"));
        const QStringList in{"report.pdf", "archive.tar.gz", "README", "dangling.txt", "free.txt"};
        const QStringList out{"report (2).pdf", "archive (1).tar.gz", "README (1)",
                              "dangling (1).txt", "free.txt"};
        for (int i = 0; i < in.size(); ++i) {
            QString name = in.at(i);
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
        QFile::setPermissions(tree + "/sub/deeper/readonly.txt", QFileDevice::ReadOwner);
        touch(tree + "/.hidden");
        QVERIFY(QFile::link(outside.path(), tree + "/link-to-outside"));
        FolderHelper::removeDir(tree);
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(QFileInfo::exists(outside.filePath("keep.txt")));
        FolderHelper::removeDir(dir.filePath("missing")); // nothing happens
    }

    void attachmentsFolder()
    {
        QVERIFY(attachmentsFolderPath().endsWith("/Vantor/Tessel/low/attachments/"));
        QVERIFY(
            attachmentsFolderPath().startsWith(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"))));
        QVERIFY(QDir().mkpath(attachmentsFolderPath() + "x"));
        clearAttachmentsFolder();
        QVERIFY(!QFileInfo::exists(attachmentsFolderPath()));
    }
};

QTEST_GUILESS_MAIN(TestFileDownloader)
#include "tst_filedownloader.moc"

// Glasspane's attachments against the simulated phone's downloads, with a
// stand-in Courierd on the pipe pair reading what the handler asks for: saved
// files are moved by Courierd (command 18), opened ones go through the shell
// (command 9) after the user was asked.
#include "AttachmentHandler.h"
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "viewers/AnsweringClient.h"
#include "viewers/PipeBroker.h"
#include "viewers/WebAppsFixture.h"
#include "widgets/FileDownloader.h"

#include <QtTest>

namespace {

constexpr int kPatienceMs = WebAppsFixture::kPatienceMs;

void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class TestGlasspaneAttachments : public QObject
{
    Q_OBJECT

    WebAppsFixture m_phone;
    PipeBroker m_broker;
    AnsweringClient *m_client = nullptr;
    std::unique_ptr<AttachmentHandler> m_handler;
    QTemporaryDir m_saved;

    QString download(const QString &query) const
    {
        return m_phone.url(QStringLiteral("device/download/report.txt") + query);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_phone.start());
        m_client = new AnsweringClient(new AnonymousLocalClientHelper, 5, 1);
        m_client->setServerName(m_broker.viewerEnds());
        m_client->initialize();
        QVERIFY(m_broker.greet());
        QCOMPARE(m_broker.next().value("command").toInt(), 2);
        QCOMPARE(m_broker.next().value("command").toInt(), 13);
        m_handler = std::make_unique<AttachmentHandler>(m_client, m_phone.manager());
    }

    // A file chosen in the save dialog is the destination as it is, even when
    // one of that name exists (Courierd replaces it).
    void saveToTheChosenFile()
    {
        const QString chosen = m_saved.filePath("chosen.txt");
        touch(chosen);
        QSignalSpy progress(m_handler.get(), &AttachmentHandler::attachmentProgressChanged);
        m_handler->downloadAttachment(download("?actionType=save"), chosen, true);
        const QJsonObject move = m_broker.next();
        QCOMPARE(move.value("command").toInt(), 18);
        QCOMPARE(move.value("destination").toString(), chosen);
        QFile downloaded(move.value("source").toString());
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), QByteArray("phonesim download: report.txt\n"));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toInt(), 100);
    }

    // Any other destination gets a name no file there has yet; a folder keeps
    // the phone's name for the file. "actionType=save" counts anywhere in the
    // query.
    void saveUnderAUniqueName_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("destination"); // in the saved folder; "" the folder
        QTest::addColumn<QString>("expected");
        QTest::newRow("folder") << "?actionType=save"
                                << ""
                                << "report (1).txt";
        QTest::newRow("folder, save as a later item") << "?from=phone&actionType=save"
                                                      << ""
                                                      << "report (1).txt";
        QTest::newRow("path not chosen") << "?actionType=save"
                                         << "report.txt"
                                         << "report (1).txt";
        QTest::newRow("new name") << "?actionType=save"
                                  << "fresh.txt"
                                  << "fresh.txt";
    }

    void saveUnderAUniqueName()
    {
        QFETCH(QString, query);
        QFETCH(QString, destination);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        touch(folder.filePath("report.txt"));
        m_handler->downloadAttachment(
            download(query), destination.isEmpty() ? folder.path() : folder.filePath(destination),
            false);
        const QJsonObject move = m_broker.next();
        QCOMPARE(move.value("command").toInt(), 18);
        QCOMPARE(move.value("destination").toString(), folder.filePath(expected));
    }

    // Anything but "save" opens the file through the shell after the user was
    // asked, whatever destination the caller gave; a cancel sends nothing, and
    // so does a save without a destination.
    void openAsksFirst()
    {
        m_client->answer = Leafpane::InvokeBrokerClient::OpenCancelled;
        m_handler->downloadAttachment(download(""), m_saved.filePath("x.txt"), true);
        QTRY_COMPARE_WITH_TIMEOUT(m_client->asked.size(), 1, kPatienceMs);
        QVERIFY(m_client->asked[0].endsWith(".txt|txt"));
        m_handler->downloadAttachment(download("?actionType=SAVE"), QString(), false);
        QTRY_COMPARE_WITH_TIMEOUT(m_client->asked.size(), 2, kPatienceMs);
        m_handler->downloadAttachment(download("?actionType=save"), QString(), false);

        m_client->answer = Leafpane::InvokeBrokerClient::OpenOnce;
        m_handler->downloadAttachment(download("?actionType=open"), m_saved.path(), false);
        const QJsonObject sent = m_broker.next();
        QCOMPARE(sent.value("command").toInt(), 9);
        QCOMPARE(m_client->asked.size(), 3);
        const QUrl opened(sent.value("url").toString());
        QVERIFY(opened.isLocalFile());
        QCOMPARE(QFileInfo(opened.toLocalFile()).path(),
                 QFileInfo(QDir(attachmentsFolderPath()).filePath("x")).path());
        QCOMPARE(QFileInfo(opened.toLocalFile()).permissions() & QFile::WriteOwner,
                 QFile::Permissions());
    }

    // A download that fails opens and moves nothing.
    void failedDownload()
    {
        m_client->answer = Leafpane::InvokeBrokerClient::OpenOnce;
        const int asked = m_client->asked.size();
        m_handler->downloadAttachment(QStringLiteral("https://127.0.0.1:1/tesselcore/report.txt"),
                                      QString(), false);
        m_handler->downloadAttachment(download(""), QString(), false);
        QCOMPARE(m_broker.next().value("command").toInt(), 9);
        QCOMPARE(m_client->asked.size(), asked + 1);
    }

    void cleanupTestCase()
    {
        m_handler.reset();
        delete m_client;
    }
};

QTEST_MAIN(TestGlasspaneAttachments)
#include "tst_glasspaneattachments.moc"

// Leafpane's attachments under Xvfb: links of the simulated phone's dashboard
// to its downloads, a stand-in Courierd on the pipe pair reading what the
// handler asks for, and the window's save dialogs answered as a person would.
#include "application/AttachmentHandler.h"
#include "invoke/InvokeBrokerClient.h"
#include "mainview/MainWindow.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "qt/FileDialogAnswer.h"
#include "viewers/AnsweringClient.h"
#include "viewers/PipeBroker.h"
#include "viewers/WebAppsFixture.h"
#include "widgets/FileDownloader.h"
#include "widgets/WebView.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWebFrame>
#include <QtTest>

namespace {

constexpr int kPatienceMs = WebAppsFixture::kPatienceMs;

} // namespace

class TestAttachments : public QObject
{
    Q_OBJECT

    WebAppsFixture m_phone;
    PipeBroker m_broker;
    AnsweringClient *m_client = nullptr;
    std::unique_ptr<MainWindow> m_window;
    AttachmentHandler *m_handler = nullptr;
    QWebView *m_dashboard = nullptr;
    QTemporaryDir m_saved;

    void click(const QString &id)
    {
        m_dashboard->page()->mainFrame()->evaluateJavaScript(
            QStringLiteral("document.getElementById('%1').click()").arg(id));
    }

    static QString attachment(const QString &name)
    {
        return QDir(attachmentsFolderPath()).filePath(name);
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

        m_window = std::make_unique<MainWindow>(m_phone.baseUrl(), m_phone.manager(),
                                                QRect(0, 0, 1280, 1024), false);
        m_handler = new AttachmentHandler(m_window.get(), m_client, m_phone.manager());
        m_dashboard = m_window->webView();
        m_window->loadInitialContent();
        QTRY_VERIFY_WITH_TIMEOUT(m_window->dashboardIsLoaded(), kPatienceMs);
    }

    // Saved attachments are moved by Courierd (command 18) into the folder the
    // user chose, under a name no file there has yet: "(1)", then "(2)". The
    // save is asked for by "actionType=save", first or later in the query.
    void saveIntoAFolder()
    {
        // No folder chosen yet: the download stays where it landed.
        click("device-save");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(attachment("report.txt")), kPatienceMs);

        new FileDialogAnswer(m_saved.path());
        QCOMPARE(m_window->showSaveFolderDialog(), m_saved.path());
        QFile existing(m_saved.filePath("report.txt"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();

        click("device-save");
        QJsonObject move = m_broker.next();
        QCOMPARE(move.value("command").toInt(), 18);
        QCOMPARE(move.value("destination").toString(), m_saved.filePath("report (1).txt"));
        const QString source = move.value("source").toString();
        QCOMPARE(QFileInfo(source).path(), QFileInfo(attachment("x")).path());
        QFile downloaded(source);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), QByteArray("phonesim download: report.txt\n"));
        QVERIFY(QFileInfo(source).permissions() & QFile::WriteOwner);

        // Courierd moved it there.
        QVERIFY(QFile::copy(source, move.value("destination").toString()));
        click("device-save-later");
        move = m_broker.next();
        QCOMPARE(move.value("command").toInt(), 18);
        QCOMPARE(move.value("destination").toString(), m_saved.filePath("report (2).txt"));
    }

    // A file chosen in the save dialog is the destination as it is, even when
    // one of that name exists (Courierd replaces it).
    void saveToTheChosenFile()
    {
        const QString chosen = m_saved.filePath("chosen.txt");
        QFile existing(chosen);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        new FileDialogAnswer(chosen);
        QCOMPARE(m_window->showSaveDialog("report.txt"), chosen);
        QVERIFY(m_window->saveFileChosen());
        click("device-save");
        const QJsonObject move = m_broker.next();
        QCOMPARE(move.value("command").toInt(), 18);
        QCOMPARE(move.value("destination").toString(), chosen);
    }

    // An attachment to open is opened through Courierd (command 9) after the
    // user was asked, unless the user allowed its kind before ("Always",
    // which tells Tessel with app message 9). Cancelled, nothing is sent.
    void openAsksFirst()
    {
        m_client->answer = Leafpane::InvokeBrokerClient::OpenCancelled;
        click("device-open");
        QTRY_COMPARE_WITH_TIMEOUT(m_client->asked.size(), 1, kPatienceMs);
        QVERIFY(m_client->asked[0].endsWith(".txt|txt"));

        m_client->answer = Leafpane::InvokeBrokerClient::OpenOnce;
        click("device-open");
        QJsonObject sent = m_broker.next();
        QCOMPARE(m_client->asked.size(), 2);
        QCOMPARE(sent.value("command").toInt(), 9);
        const QUrl opened(sent.value("url").toString());
        QVERIFY(opened.isLocalFile());
        QCOMPARE(QFileInfo(opened.toLocalFile()).path(), QFileInfo(attachment("x")).path());
        // Opened attachments are read-only.
        QCOMPARE(QFileInfo(opened.toLocalFile()).permissions() & QFile::WriteOwner,
                 QFile::Permissions());

        m_client->answer = Leafpane::InvokeBrokerClient::OpenAlways;
        click("device-open");
        sent = m_broker.next();
        QCOMPARE(sent.value("command").toInt(), 4);
        QCOMPARE(sent.value("msg-id").toInt(), 9);
        QCOMPARE(sent.value("type").toString(), QStringLiteral("txt"));
        QCOMPARE(m_broker.next().value("command").toInt(), 9);

        click("device-open");
        QCOMPARE(m_broker.next().value("command").toInt(), 9);
        QCOMPARE(m_client->asked.size(), 3);
    }

    // The window's transfer queue has its files moved the same way.
    void transferMoves()
    {
        m_handler->onReceivedMoveFilesRequest("/cache/a.bin", "/home/ann/a.bin");
        const QJsonObject move = m_broker.next();
        QCOMPARE(move.value("command").toInt(), 18);
        QCOMPARE(move.value("source").toString(), QStringLiteral("/cache/a.bin"));
        QCOMPARE(move.value("destination").toString(), QStringLiteral("/home/ann/a.bin"));
    }

    // The handler takes the attachments folder, and what was opened from it, along.
    void cleanupTestCase()
    {
        QVERIFY(QDir(attachmentsFolderPath()).exists());
        delete m_handler;
        QVERIFY(!QDir(attachmentsFolderPath()).exists());
        m_window.reset();
        delete m_client;
    }
};

QTEST_MAIN(TestAttachments)
#include "tst_leafpaneattachments.moc"

// The viewer's end of the broker link, with the test playing Courierd on the
// far ends of the pipe pair.
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "viewers/AnsweringClient.h"
#include "viewers/PipeBroker.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr int kPatienceMs = PipeBroker::kPatienceMs;

} // namespace

// Each test has its own client and broker. What the client sends is read with next(), and what the
// broker sends is seen through the client's signals.
class TestViewerBrokerClient : public QObject
{
    Q_OBJECT

    std::unique_ptr<PipeBroker> m_broker;
    // Answers the question about opening a file from its "answer" member and notes in "asked" what
    // it was asked, so no dialog is needed.
    std::unique_ptr<AnsweringClient> m_client;

    QJsonObject next() { return m_broker->next(); }
    // A failed QVERIFY leaves just this helper: the test is marked as failed, but the calling
    // function carries on.
    void send(int id, QJsonObject object = QJsonObject()) { QVERIFY(m_broker->send(id, object)); }

private slots:
    void init()
    {
        m_broker = std::make_unique<PipeBroker>();
        // 17 is the viewer's own id and 3 its launcher's; messages to the launcher are addressed
        // to 3.
        m_client = std::make_unique<AnsweringClient>(new AnonymousLocalClientHelper, 17, 3);
        m_client->answer = Leafpane::InvokeBrokerClient::OpenOnce;
        m_client->setServerName(m_broker->viewerEnds());
        m_client->initialize();
        // Requested before the broker has greeted the client, yet it has to arrive after 2 and 13,
        // which launchMessages() checks.
        m_client->requestNginxCredentials();
        QVERIFY(m_broker->greet());
    }
    void cleanup()
    {
        // The client goes first because it uses pipe ends that came from the broker.
        m_client.reset();
        m_broker.reset();
    }

    // The launch: 2 with both ids, 13, then the credentials request.
    void launchMessages()
    {
        QCOMPARE(next(),
                 (QJsonObject{
                     {"command", 2}, {"proxy-client-id", 17}, {"launched-by-proxy-client-id", 3}}));
        QCOMPARE(next(), (QJsonObject{{"command", 13}}));
        QCOMPARE(next(), (QJsonObject{{"command", 10}}));
    }

    void commandsBecomeSignals()
    {
        QSignalSpy credentials(m_client.get(),
                               &Leafpane::InvokeBrokerClient::receivedNginxCredentials);
        QSignalSpy certificate(m_client.get(),
                               &Leafpane::InvokeBrokerClient::receivedDevedazCredentials);
        QSignalSpy app(m_client.get(), &Leafpane::InvokeBrokerClient::appMessageReceived);
        QSignalSpy active(m_client.get(), &Leafpane::InvokeBrokerClient::browserActiveChanged);
        QSignalSpy notFound(m_client.get(),
                            &Leafpane::InvokeBrokerClient::browserLaunchChromeNotFound);
        QSignalSpy general(m_client.get(),
                           &Leafpane::InvokeBrokerClient::browserLaunchGeneralError);

        send(7, {{"token", "t"}, {"extensions", QJsonArray{"pdf", "txt"}}});
        QTRY_COMPARE_WITH_TIMEOUT(credentials.size(), 1, kPatienceMs);
        QCOMPARE(credentials[0][0].value<CredentialPayload>().token, QStringLiteral("t"));
        QCOMPARE(m_client->allowedExtensions(), (QStringList{"pdf", "txt"}));
        // Credentials without an "extensions" member empty the list and don't keep "pdf" and "txt"
        // from the message before.
        send(7, {{"token", "t"}});
        QTRY_COMPARE_WITH_TIMEOUT(credentials.size(), 2, kPatienceMs);
        QVERIFY(m_client->allowedExtensions().isEmpty());

        send(14, {{"cert", "C"}, {"key", "K"}});
        QTRY_COMPARE_WITH_TIMEOUT(certificate.size(), 1, kPatienceMs);
        QCOMPARE(certificate[0][0].toString(), QStringLiteral("C"));
        QCOMPARE(certificate[0][1].toString(), QStringLiteral("K"));

        // "msg-id" is cut to an int, 14.9 to 14, and the message is passed on with its other
        // members, such as "win-x".
        send(4, {{"to", 17}, {"msg-id", 14.9}, {"win-x", 5}});
        QTRY_COMPARE_WITH_TIMEOUT(app.size(), 1, kPatienceMs);
        QCOMPARE(app[0][0].toInt(), 14);
        QCOMPARE(app[0][1].toJsonObject().value("win-x").toInt(), 5);

        send(24);
        send(25);
        // Three error codes but one signal of each kind: 1 and 3 account for both, as in the
        // browser helper's test, and 0 announces nothing.
        send(26, {{"errcode", 0}});
        send(26, {{"errcode", 1}});
        send(26, {{"errcode", 3}});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unhandled message with id:\\s+22"));
        send(22);
        // A last known command after the unknown one: once it is seen, the
        // unknown one has been handled (and its warning given) too.
        send(24);
        // 24, 25 and the closing 24 make three signals. The error counts below need no wait of
        // their own, as their messages were sent earlier.
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 3, kPatienceMs);
        QCOMPARE(general.size(), 1);
        QCOMPARE(notFound.size(), 1);
        QCOMPARE(active[0][0].toBool(), true);
        QCOMPARE(active[1][0].toBool(), false);
    }

    void sendingOperations()
    {
        // Skips the three launch messages that init() leaves on the pipe, so that next() returns
        // what this test sends.
        for (int i = 0; i < 3; ++i)
            next();
        // The 99 is there to be overwritten: sendToLauncher() puts in the launcher's id 3.
        QJsonObject message{{"to", 99}, {"win-x", 1}};
        m_client->sendToLauncher(Leafpane::ViewerClosing, message);
        // The caller's own object is changed, not a copy, so it can't be reused as if untouched.
        QCOMPARE(message.value("to").toInt(), 3);
        // Command 4 carries messages between viewers: "to" is the receiver and "msg-id" the kind,
        // here 3 for ViewerClosing.
        QCOMPARE(next(), (QJsonObject{{"command", 4}, {"to", 3}, {"msg-id", 3}, {"win-x", 1}}));
        m_client->moveFile("/a", "/b");
        QCOMPARE(next(), (QJsonObject{{"command", 18}, {"source", "/a"}, {"destination", "/b"}}));
        m_client->startBrowser("p", "u", "w", "x");
        QCOMPARE(next(), (QJsonObject{{"command", 19},
                                      {"proxy_address", "p"},
                                      {"proxy_user", "u"},
                                      {"proxy_pass", "w"},
                                      {"url", "x"}}));
        m_client->setWorkspaceUnlocked(true);
        QCOMPARE(next(), (QJsonObject{{"command", 17}, {"workspaceunlocked", true}}));
        m_client->confirmCacheCleared("9");
        QCOMPARE(next(), (QJsonObject{{"command", 12}, {"version", "9"}}));
    }

    // Files ask first unless their extension is allowed; "Always" allows it
    // from then on and tells the launcher.
    void shellLaunch()
    {
        for (int i = 0; i < 3; ++i)
            next();
        send(7, {{"extensions", QJsonArray{"pdf"}}});
        // The list has to have arrived before the first launch, or the PDF below would be asked
        // about.
        QTRY_COMPARE_WITH_TIMEOUT(m_client->allowedExtensions(), QStringList{"pdf"}, kPatienceMs);

        // Not a local file, so it is opened without a question in spite of its "exe" ending.
        m_client->shellLaunch(QUrl("https://example.invalid/x.exe"));
        // Extensions are compared without regard to case: "PDF" matches the allowed "pdf".
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/Report.PDF"));
        QVERIFY(m_client->asked.isEmpty());
        QCOMPARE(next().value("url").toString(), QStringLiteral("https://example.invalid/x.exe"));
        QCOMPARE(next().value("url").toString(), QStringLiteral("file:///tmp/Report.PDF"));

        // A cancelled launch sends nothing; the next message read below belongs to "name." and not
        // to "a.doc".
        m_client->answer = Leafpane::InvokeBrokerClient::OpenCancelled;
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/a.doc"));
        m_client->answer = Leafpane::InvokeBrokerClient::OpenAlways;
        // A name that ends in a dot has an empty extension. "Always" opens the file, but there is
        // no extension to allow, so no message goes to the launcher.
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/name."));
        // An entry is the file name and its extension with a bar between them.
        QCOMPARE(m_client->asked, (QStringList{"a.doc|doc", "name.|"}));
        QCOMPARE(next(), (QJsonObject{{"command", 9}, {"url", "file:///tmp/name."}}));

        // Asked about again, because cancelling "a.doc" allowed nothing. The answer is still
        // "Always", so "doc" is now allowed.
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/b.doc"));
        // The launcher is told of the new extension before the file is opened, as message 9 inside
        // command 4; the command 9 after it is the launch itself.
        QCOMPARE(next(), (QJsonObject{{"command", 4}, {"to", 3}, {"msg-id", 9}, {"type", "doc"}}));
        QCOMPARE(next(), (QJsonObject{{"command", 9}, {"url", "file:///tmp/b.doc"}}));
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/c.doc"));
        QCOMPARE(next(), (QJsonObject{{"command", 9}, {"url", "file:///tmp/c.doc"}}));
        // "a.doc", "name." and "b.doc" were asked about; "c.doc" was not, as "doc" had been
        // allowed by then.
        QCOMPARE(m_client->asked.size(), 3);
    }
};

QTEST_MAIN(TestViewerBrokerClient)
#include "tst_viewerbrokerclient.moc"

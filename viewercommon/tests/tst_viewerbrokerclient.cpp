// The viewer's end of the broker link, with the test playing Courierd on the
// far ends of the pipe pair.
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "platformintegration/PipeHandshake.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Asks nobody: answers with the choice the test set and remembers the question.
class TestClient : public Leafpane::InvokeBrokerClient
{
public:
    using Leafpane::InvokeBrokerClient::InvokeBrokerClient;

    OpenChoice choice = OpenOnce;
    QStringList questions;

protected:
    OpenChoice askBeforeOpening(const QString &fileName, const QString &extension) override
    {
        questions << fileName + '|' + extension;
        return choice;
    }
};

// Generous, so a loaded machine running many tests at once does not fail them.
constexpr int kPatienceMs = 30000;

} // namespace

class TestViewerBrokerClient : public QObject
{
    Q_OBJECT

    int m_fromViewer = -1; // Courierd's read end
    int m_toViewer = -1;   // Courierd's write end
    QByteArray m_buffer;
    std::unique_ptr<TestClient> m_client;

    // Reads from the viewer until done() holds or the patience runs out.
    template <typename Done> void fill(Done done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && !timer.hasExpired(kPatienceMs)) {
            char chunk[4096];
            const ssize_t n = ::read(m_fromViewer, chunk, sizeof chunk);
            if (n > 0)
                m_buffer.append(chunk, int(n));
            else
                QTest::qWait(2);
        }
    }

    QByteArray readLine()
    {
        fill([this] { return m_buffer.indexOf('\n') >= 0; });
        const int end = m_buffer.indexOf('\n');
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return line;
    }

    QJsonObject next()
    {
        const int length = readLine().toInt();
        fill([this, length] { return m_buffer.size() >= length; });
        const QJsonObject object = QJsonDocument::fromJson(m_buffer.left(length)).object();
        m_buffer.remove(0, length);
        return object;
    }

    void send(int id, QJsonObject object = QJsonObject())
    {
        object.insert("command", id);
        const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        const QByteArray frame = QByteArray::number(body.size()) + '\n' + body;
        QCOMPARE(::write(m_toViewer, frame.constData(), size_t(frame.size())),
                 ssize_t(frame.size()));
    }

private slots:
    void init()
    {
        int up[2], down[2];
        QCOMPARE(::pipe2(up, O_CLOEXEC), 0);
        QCOMPARE(::pipe2(down, O_CLOEXEC), 0);
        m_fromViewer = up[0];
        m_toViewer = down[1];
        ::fcntl(m_fromViewer, F_SETFL, O_NONBLOCK);
        m_buffer.clear();
        m_client = std::make_unique<TestClient>(new AnonymousLocalClientHelper, 17, 3);
        m_client->setServerName(QStringLiteral("%1:%2").arg(down[0]).arg(up[1]));
        m_client->initialize();
        m_client->requestNginxCredentials();
        QCOMPARE(readLine(), QByteArray(PipeHandshake::Greeting));
        const QByteArray reply = PipeHandshake::replyLine();
        QCOMPARE(::write(m_toViewer, reply.constData(), size_t(reply.size())),
                 ssize_t(reply.size()));
    }
    void cleanup()
    {
        m_client.reset();
        ::close(m_fromViewer);
        ::close(m_toViewer);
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
        send(7, {{"token", "t"}});
        QTRY_COMPARE_WITH_TIMEOUT(credentials.size(), 2, kPatienceMs);
        QVERIFY(m_client->allowedExtensions().isEmpty());

        send(14, {{"cert", "C"}, {"key", "K"}});
        QTRY_COMPARE_WITH_TIMEOUT(certificate.size(), 1, kPatienceMs);
        QCOMPARE(certificate[0][0].toString(), QStringLiteral("C"));
        QCOMPARE(certificate[0][1].toString(), QStringLiteral("K"));

        send(4, {{"to", 17}, {"msg-id", 14.9}, {"win-x", 5}});
        QTRY_COMPARE_WITH_TIMEOUT(app.size(), 1, kPatienceMs);
        QCOMPARE(app[0][0].toInt(), 14);
        QCOMPARE(app[0][1].toJsonObject().value("win-x").toInt(), 5);

        send(24);
        send(25);
        send(26, {{"errcode", 0}});
        send(26, {{"errcode", 1}});
        send(26, {{"errcode", 3}});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unhandled message with id:\\s+22"));
        send(22);
        // A last known command after the unknown one: once it is seen, the
        // unknown one has been handled (and its warning given) too.
        send(24);
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 3, kPatienceMs);
        QCOMPARE(general.size(), 1);
        QCOMPARE(notFound.size(), 1);
        QCOMPARE(active[0][0].toBool(), true);
        QCOMPARE(active[1][0].toBool(), false);
    }

    void sendingOperations()
    {
        for (int i = 0; i < 3; ++i)
            next();
        QJsonObject message{{"to", 99}, {"win-x", 1}};
        m_client->sendToLauncher(Leafpane::ViewerClosing, message);
        QCOMPARE(message.value("to").toInt(), 3);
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
        QTRY_COMPARE_WITH_TIMEOUT(m_client->allowedExtensions(), QStringList{"pdf"}, kPatienceMs);

        m_client->shellLaunch(QUrl("https://example.invalid/x.exe"));
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/Report.PDF"));
        QVERIFY(m_client->questions.isEmpty());
        QCOMPARE(next().value("url").toString(), QStringLiteral("https://example.invalid/x.exe"));
        QCOMPARE(next().value("url").toString(), QStringLiteral("file:///tmp/Report.PDF"));

        m_client->choice = Leafpane::InvokeBrokerClient::OpenCancelled;
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/a.doc"));
        m_client->choice = Leafpane::InvokeBrokerClient::OpenAlways;
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/name."));
        QCOMPARE(m_client->questions, (QStringList{"a.doc|doc", "name.|"}));
        QCOMPARE(next(), (QJsonObject{{"command", 9}, {"url", "file:///tmp/name."}}));

        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/b.doc"));
        QCOMPARE(next(), (QJsonObject{{"command", 4}, {"to", 3}, {"msg-id", 9}, {"type", "doc"}}));
        QCOMPARE(next(), (QJsonObject{{"command", 9}, {"url", "file:///tmp/b.doc"}}));
        m_client->shellLaunch(QUrl::fromLocalFile("/tmp/c.doc"));
        QCOMPARE(next(), (QJsonObject{{"command", 9}, {"url", "file:///tmp/c.doc"}}));
        QCOMPARE(m_client->questions.size(), 3);
    }
};

QTEST_MAIN(TestViewerBrokerClient)
#include "tst_viewerbrokerclient.moc"

// Courierd's servers in this process, with viewers as real child processes on
// their pipe pairs (viewer_stub), and the test itself on a pair where it
// needs to control each byte.
#include "AnonymousLocalServer.h"
#include "InvokeBrokerClient.h"
#include "InvokeServer.h"
#include "TcpServer.h"
#include "TestPlatform.h"
#include "platformintegration/AnonymousSocket.h"
#include "platformintegration/PipeHandshake.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

QByteArray viewerArguments(const QString &handleText)
{
    const QJsonObject object{{"args", QJsonObject{{"url", "/tesselcore"}}},
                             {"host-address", "https://[fd00::1]:2708/"},
                             {"anonymous-client", handleText}};
    return QUrl::toPercentEncoding(
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// A viewer_stub started on a fresh pipe pair of the server.
struct Viewer
{
    Viewer(InvokeServer &server, const QStringList &extra = {})
    {
        if (!server.createPipePair(handleText))
            return;
        // The ends are close-on-exec (Courierd hands them to the viewer by
        // name); QProcess passes on inheritable copies.
        int readHandle = -1, writeHandle = -1;
        AnonymousSocket::parseHandleText(handleText, &readHandle, &writeHandle);
        const int childRead = ::dup(readHandle);
        const int childWrite = ::dup(writeHandle);
        const QString childHandles = QStringLiteral("%1:%2").arg(childRead).arg(childWrite);
        process.setProgram(QCoreApplication::applicationDirPath() + "/viewer_stub");
        process.setArguments(QStringList{QString::fromLatin1(viewerArguments(childHandles))} +
                             extra);
        process.start();
        started = process.waitForStarted(10000);
        ::close(childRead);
        ::close(childWrite);
        // Our copies of the viewer's ends go as soon as it runs.
        server.closeChildHandles(handleText);
    }
    ~Viewer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // The next line the stub prints, empty on time-out. The servers live in
    // this process, so events go on while we wait.
    QString nextLine()
    {
        QElapsedTimer timer;
        timer.start();
        while (!process.canReadLine()) {
            if (timer.hasExpired(10000))
                return QString();
            QTest::qWait(10);
        }
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    bool finished()
    {
        QElapsedTimer timer;
        timer.start();
        while (process.state() != QProcess::NotRunning) {
            if (timer.hasExpired(10000))
                return false;
            QTest::qWait(10);
        }
        return true;
    }
    QJsonObject nextCommand(int id)
    {
        const QString line = nextLine();
        const QString prefix = QStringLiteral("cmd %1 ").arg(id);
        if (!line.startsWith(prefix)) {
            qWarning("unexpected line: %s", qPrintable(line));
            return QJsonObject();
        }
        return QJsonDocument::fromJson(line.mid(prefix.size()).toUtf8()).object();
    }
    QString handleText;
    QProcess process;
    bool started = false;
};

} // namespace

class TestInvokeServers : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestPlatform> m_platform;
    std::unique_ptr<TcpServer> m_tcpServer;
    std::unique_ptr<InvokeServer> m_server;

private slots:
    void init()
    {
        m_platform = std::make_unique<TestPlatform>();
        m_tcpServer = std::make_unique<TcpServer>(m_platform.get());
        QVERIFY(m_tcpServer->init());
        m_server = std::make_unique<InvokeServer>(m_tcpServer.get(), m_platform.get());
    }
    void cleanup()
    {
        m_server.reset();
        m_tcpServer.reset();
        m_platform.reset();
    }

    // Viewers greet, ask for the paired-host list and get it; ids are fresh
    // and rising; when one leaves, the other is told its id.
    void viewersConnect()
    {
        QSignalSpy added(m_server.get(), &InvokeServer::clientAdded);
        QSignalSpy removed(m_server.get(), &InvokeServer::clientRemoved);

        Viewer first(*m_server);
        QVERIFY(first.started);
        const QJsonObject list = first.nextCommand(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST);
        QVERIFY(list.value("devices").isArray());

        Viewer second(*m_server);
        QVERIFY(second.started);
        QVERIFY(!second.nextCommand(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST).isEmpty());
        QCOMPARE(added.size(), 2);
        QCOMPARE(added[1][0].toInt(), 2);

        const QList<InvokeBrokerClient *> clients = m_server->clients();
        QCOMPARE(clients.size(), 2);
        QVERIFY(qobject_cast<InvokeBrokerClientEx *>(clients[0]));
        QVERIFY(clients[0]->clientId() > 0);
        QVERIFY(clients[1]->clientId() > clients[0]->clientId());
        QCOMPARE(m_server->findClientById(clients[1]->clientId()), clients[1]);
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("Failed to find invoke broker client with id:\\s+999"));
        QCOMPARE(m_server->findClientById(999), nullptr);
        const int firstId = clients[0]->clientId();
        const int secondId = clients[1]->clientId();

        // The first viewer ends its link.
        first.process.closeWriteChannel();
        QVERIFY(first.finished());
        QTRY_COMPARE_WITH_TIMEOUT(removed.size(), 1, 10000);
        QCOMPARE(removed[0][0].toInt(), firstId);
        QCOMPARE(removed[0][1].toInt(), 1);
        QCOMPARE(second.nextCommand(InvokeClient::INVOKE_CMD_CLIENT_REMOVED)
                     .value("proxy-client-id")
                     .toInt(),
                 firstId);

        // The second one dies: the list empties.
        second.process.kill();
        QTRY_COMPARE_WITH_TIMEOUT(removed.size(), 2, 10000);
        QCOMPARE(removed[1][0].toInt(), secondId);
        QCOMPARE(removed[1][1].toInt(), 0);
        QVERIFY(m_server->clients().isEmpty());

        // Ids are never reused.
        QCOMPARE(m_server->nextClientId(), secondId + 1);
    }

    // Commands the servers do not carry out yet are logged and not answered.
    void unsupportedCommand()
    {
        Viewer viewer(*m_server);
        QVERIFY(!viewer.nextCommand(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST).isEmpty());
        InvokeBrokerClient *client = m_server->clients().value(0);
        QVERIFY(client);
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("InvokeBrokerClientEx Received Unknown command:\\s+27"));
        emit client->commandReceived(InvokeClient::INVOKE_CMD_RESERVED_27, QJsonObject());
    }

    void badGreeting_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("log");
        QTest::newRow("never greets") << "silent"
                                      << "no greeting within 200 ms";
        QTest::newRow("other word") << "howdy"
                                    << "handshake failed";
        QTest::newRow("greeting in capitals")
            << QString::fromLatin1(PipeHandshake::Greeting).toUpper() << "handshake failed";
    }
    void badGreeting()
    {
        QFETCH(QString, mode);
        QFETCH(QString, log);
        // Only the silent viewer waits for the time-out; a loaded machine may
        // take longer than that to start the others.
        if (mode == QLatin1String("silent"))
            m_server->anonymousServer()->setHandshakeTimeout(200);
        QSignalSpy added(m_server.get(), &InvokeServer::clientAdded);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QRegularExpression::escape(log)));
        Viewer viewer(*m_server, {mode});
        QVERIFY(viewer.started);
        // Dropped: the viewer's inbound pipe ends.
        QCOMPARE(viewer.nextLine(), QStringLiteral("eof"));
        QVERIFY(viewer.finished());
        QTRY_VERIFY_WITH_TIMEOUT(m_server->anonymousServer()->pendingSockets().isEmpty(), 5000);
        QCOMPARE(added.size(), 0);
    }

    // The test plays the viewer on the inherited ends: a greeting in two
    // writes is taken once its line is complete.
    void splitGreeting()
    {
        QString handleText;
        QVERIFY(m_server->createPipePair(handleText));
        int fromCourierd = -1, toCourierd = -1;
        QVERIFY(AnonymousSocket::parseHandleText(handleText, &fromCourierd, &toCourierd));
        // No child inherits them by accident: the viewer gets its ends when
        // Courierd starts it.
        QCOMPARE(::fcntl(fromCourierd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        QCOMPARE(::fcntl(toCourierd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        QCOMPARE(m_server->anonymousServer()->pendingSockets().size(), 1);
        AnonymousSocket *pending = m_server->anonymousServer()->pendingSockets().first();
        QSignalSpy ready(pending, &LocalSocket::readyRead);
        QSignalSpy added(m_server.get(), &InvokeServer::clientAdded);

        const QByteArray greeting = PipeHandshake::greetingLine();
        QTest::ignoreMessage(QtDebugMsg, "[AnonymousLocalServer::receiveHello] wait for eol");
        QCOMPARE(::write(toCourierd, greeting.constData(), 2), ssize_t(2));
        QVERIFY(ready.wait(5000));
        QCOMPARE(added.size(), 0);
        // The rest of the greeting and a first frame together.
        const QByteArray rest = greeting.mid(2) + "13\n{\"command\":5}";
        QCOMPARE(::write(toCourierd, rest.constData(), size_t(rest.size())), ssize_t(rest.size()));
        QTRY_COMPARE_WITH_TIMEOUT(added.size(), 1, 5000);

        QByteArray reply(PipeHandshake::replyLine().size(), '\0');
        QCOMPARE(::read(fromCourierd, reply.data(), size_t(reply.size())), ssize_t(reply.size()));
        QCOMPARE(reply, PipeHandshake::replyLine());
        // The request that came with the greeting is answered.
        char buffer[256];
        const ssize_t n = ::read(fromCourierd, buffer, sizeof buffer);
        QVERIFY(n > 0);
        QVERIFY(QByteArray(buffer, int(n)).contains("\"command\": 5"));

        m_server->closeChildHandles(handleText);
    }

    // A viewer with arguments it cannot read says so and ends; one whose
    // pipe handles are unusable ends when its link fails.
    void viewerWithBadArguments_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("not json") << "%7Bnot json" << 2 << "malformed viewer arguments: not JSON";
        QTest::newRow("not an object")
            << "%5B%5D" << 2 << "malformed viewer arguments: not a JSON object";
        QTest::newRow("bad handles")
            << QString::fromLatin1(QUrl::toPercentEncoding("{\"anonymous-client\":\"abc\"}")) << 0
            << "link closed";
    }
    void viewerWithBadArguments()
    {
        QFETCH(QString, argument);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess viewer;
        viewer.start(QCoreApplication::applicationDirPath() + "/viewer_stub", {argument});
        QVERIFY(viewer.waitForFinished(10000));
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(viewer.exitCode(), exitCode);
        QVERIFY(QString::fromUtf8(viewer.readAllStandardOutput() + viewer.readAllStandardError())
                    .contains(output));
    }

    void pipePairsAreDistinct()
    {
        QString first, second;
        QVERIFY(m_server->createPipePair(first));
        QVERIFY(m_server->createPipePair(second));
        QVERIFY(first != second);
        m_server->closeChildHandles(first);
        m_server->closeChildHandles(second);
        // Only handles made for a viewer are closed, and only once.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not an open viewer pipe handle"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not an open viewer pipe handle"));
        m_server->closeChildHandles(first);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("\\b0 is not an open viewer pipe handle"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("\\b1 is not an open viewer pipe handle"));
        m_server->closeChildHandles(QStringLiteral("0:1"));
        QVERIFY(::fcntl(0, F_GETFD) >= 0);
        QVERIFY(::fcntl(1, F_GETFD) >= 0);
    }
};

QTEST_GUILESS_MAIN(TestInvokeServers)
#include "tst_invokeservers.moc"

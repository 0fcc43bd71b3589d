// Two processes on one real local socket: this test is the server end with an
// InvokeClient over the accepted connection, invoke_peer the connecting end.
#include "InvokeClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "StandardPaths.h"

#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

class TestInvokeLink : public QObject
{
    Q_OBJECT

    QLocalServer m_server;
    QProcess m_peer;

    QLocalSocket *startPeer()
    {
        m_peer.setProgram(QCoreApplication::applicationDirPath() + "/invoke_peer");
        m_peer.setArguments({m_server.fullServerName()});
        m_peer.start();
        if (!m_peer.waitForStarted(5000) || !m_server.waitForNewConnection(5000))
            return nullptr;
        return m_server.nextPendingConnection();
    }

    QList<int> echoes(const QSignalSpy &spy, int from)
    {
        QList<int> out;
        for (int i = from; i < spy.size(); ++i)
            out << spy[i][1].toJsonObject().value("echo").toInt(-1);
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen(StandardPaths::runtimePath() + "/invoke-link-test"));
    }

    void cleanup()
    {
        if (m_peer.state() != QProcess::NotRunning) {
            m_peer.kill();
            m_peer.waitForFinished(5000);
        }
    }

    void exchange()
    {
        QLocalSocket *accepted = startPeer();
        QVERIFY(accepted);
        InvokeClient server(new LocalClientHelper(new LocalSocketWrapper(accepted)));
        QSignalSpy received(&server, &InvokeClient::commandReceived);
        server.initialize();

        // Queued before the peer's handshake finished: they arrive in send order.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 5000);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(received[i][0].value<InvokeClient::InvokeMessageId>(),
                     InvokeClient::INVOKE_CMD_APP_MESSAGE);
            QCOMPARE(received[i][1].toJsonObject().value("seq").toInt(), i + 1);
        }

        // Out-of-range and non-numeric ids are dropped by the peer; the rest are echoed.
        accepted->write("14\n{\"command\":27}");
        accepted->write("14\n{\"command\":28}");
        accepted->write("14\n{\"command\":-1}");
        accepted->write("15\n{\"command\":\"4\"}");
        accepted->write("15\n{\"command\":3.7}");
        server.sendCommand(InvokeClient::INVOKE_CMD_HELLO, QJsonObject{{"from", "test"}});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 6, 5000);
        QCOMPARE(echoes(received, 3), (QList<int>{27, 3, 21}));

        // Many documents both ways in a burst keep their order.
        for (int i = 0; i < 200; ++i)
            server.sendCommand(InvokeClient::InvokeMessageId(i % 28), QJsonObject{{"n", i}});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 206, 10000);
        QList<int> expected;
        for (int i = 0; i < 200; ++i)
            expected << i % 28;
        QCOMPARE(echoes(received, 6), expected);
    }

    // What the peer does with a broken stream: closes the link, logs, emits nothing.
    void brokenStream_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("letters in header") << QByteArray("abc\n") << "Failed to parse invoke line";
        QTest::newRow("negative length") << QByteArray("-3\n{}") << "Failed to parse invoke line";
        QTest::newRow("bad json") << QByteArray("5\n{{{{{") << "Json parse error";
    }
    void brokenStream()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, logLine);
        QLocalSocket *accepted = startPeer();
        QVERIFY(accepted);
        // Wait for the peer's three queued documents, so it is ready and reading.
        QByteArray fromPeer;
        QTRY_VERIFY_WITH_TIMEOUT((fromPeer += accepted->readAll()).count("\"seq\"") == 3, 5000);

        accepted->write(bytes + "14\n{\"command\":21}");
        accepted->flush();
        QVERIFY(m_peer.waitForFinished(5000));
        QCOMPARE(m_peer.exitCode(), 0);
        QVERIFY(m_peer.readAllStandardOutput().contains("peer: link closed"));
        QVERIFY2(m_peer.readAllStandardError().contains(logLine.toUtf8()), qPrintable(logLine));
        // Nothing was echoed for the frame after the broken one.
        QTRY_COMPARE_WITH_TIMEOUT(accepted->state(), QLocalSocket::UnconnectedState, 5000);
        QVERIFY(!(fromPeer + accepted->readAll()).contains("echo"));
        delete accepted;
    }
};

QTEST_MAIN(TestInvokeLink)
#include "tst_invokelink.moc"

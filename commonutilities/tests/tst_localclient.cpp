// The frame reader and writer of LocalClient over a real local stream: one end
// is a connected socket pair the test writes raw bytes into.
#include "InvokeClient.h"
#include "LocalClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"

#include <QJsonArray>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray frame(const QByteArray &body)
{
    return QByteArray::number(body.size()) + '\n' + body;
}

// A handshake that finishes only when the test says so.
class ManualHelper : public LocalClientHelper
{
    Q_OBJECT
public:
    using LocalClientHelper::LocalClientHelper;
    void performCustomHandshake(LocalSocket *) override {}
    void finish(bool ok) { emit socketReady(ok); }
};

// Makes a socket that connects, when asked to, by adopting one end of a socket
// pair; its handshake finishes when the test says so.
class ConnectOnDemandHelper : public ManualHelper
{
    Q_OBJECT
public:
    explicit ConnectOnDemandHelper(int fd) : m_fd(fd) {}
    LocalSocket *createSocket() override { return new Adopting(m_fd); }

private:
    struct Adopting : LocalSocketWrapper
    {
        int fd;
        explicit Adopting(int f) : LocalSocketWrapper(new QLocalSocket), fd(f) {}
        void connectToServer(const QString &) override { socket()->setSocketDescriptor(fd); }
    };
    int m_fd;
};

} // namespace

class TestLocalClient : public QObject
{
    Q_OBJECT

    int m_raw = -1;                    // the test's end
    QLocalSocket *m_qsocket = nullptr; // the client's end, before the client owns it
    LocalClient *m_client = nullptr;

    // A client over one end of a fresh socket pair, ready at once.
    InvokeClient *makeInvokeClient()
    {
        m_qsocket = new QLocalSocket;
        m_qsocket->setSocketDescriptor(socketPairEnd());
        auto *client = new InvokeClient(new LocalClientHelper(new LocalSocketWrapper(m_qsocket)));
        m_client = client;
        return client;
    }

    LocalClient *makeClient()
    {
        m_qsocket = new QLocalSocket;
        m_qsocket->setSocketDescriptor(socketPairEnd());
        m_client = new LocalClient(new LocalClientHelper(new LocalSocketWrapper(m_qsocket)));
        return m_client;
    }

    // A fresh socket pair: the test keeps one end and gets the other.
    int socketPairEnd()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            qFatal("socketpair failed");
        m_raw = fds[0];
        return fds[1];
    }

    void writeRaw(const QByteArray &bytes)
    {
        QCOMPARE(::write(m_raw, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        // Let the client's socket take the bytes in and report them.
        QVERIFY(m_qsocket->waitForReadyRead(2000));
    }

    // Everything the client wrote so far, read from the test's end.
    QByteArray readRaw()
    {
        QByteArray out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(m_raw, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, int(n));
        }
        return out;
    }

    bool peerClosed()
    {
        char c;
        return ::recv(m_raw, &c, 1, MSG_DONTWAIT) == 0;
    }

private slots:
    void cleanup()
    {
        delete m_client;
        m_client = nullptr;
        if (m_raw >= 0)
            ::close(m_raw);
        m_raw = -1;
    }

    // A frame split at every byte, or many frames in one chunk, give the same
    // documents in the same order.
    void splitAndMerged_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::newRow("one byte at a time") << 1;
        QTest::newRow("seven bytes at a time") << 7;
        QTest::newRow("all in one chunk") << 100000;
    }
    void splitAndMerged()
    {
        QFETCH(int, chunk);
        LocalClient *client = makeClient();
        QSignalSpy received(client, &LocalClient::documentReceived);
        client->initialize(QString());

        const QList<QJsonDocument> docs{
            QJsonDocument(QJsonObject{{"command", 4},
                                      {"text", QString::fromUtf8("h\xc3\xa9llo \xe2\x82\xac")}}),
            QJsonDocument(QJsonArray{1, 2, 3}), // not an object: still a document
            QJsonDocument(QJsonObject{{"command", 7}, {"compact", true}}),
        };
        QByteArray stream = "0\n"; // a zero-length header is consumed and ignored
        stream += frame(docs[0].toJson());
        stream += frame(docs[1].toJson(QJsonDocument::Compact));
        stream += "0\n";
        stream += frame(docs[2].toJson(QJsonDocument::Compact));
        for (int i = 0; i < stream.size(); i += chunk)
            writeRaw(stream.mid(i, chunk));

        QCOMPARE(received.size(), docs.size());
        for (int i = 0; i < docs.size(); ++i)
            QCOMPARE(received[i][0].value<QJsonDocument>(), docs[i]);
    }

    // The document appears exactly when its last byte arrives.
    void deliveredOnLastByte()
    {
        LocalClient *client = makeClient();
        QSignalSpy received(client, &LocalClient::documentReceived);
        client->initialize(QString());
        const QByteArray body = "{\"a\":12345}"; // 11 bytes
        writeRaw("12\n");
        const QByteArray padded = body + ' ';
        for (int i = 0; i < padded.size(); ++i) {
            QCOMPARE(received.size(), 0);
            writeRaw(padded.mid(i, 1));
        }
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0][0].value<QJsonDocument>().object().value("a").toInt(), 12345);
    }

    // Headers that are not a count, or a count that can never be met, close the link.
    void badHeaderCloses_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("letters") << QByteArray("abc\n");
        QTest::newRow("empty line") << QByteArray("\n");
        QTest::newRow("negative") << QByteArray("-5\n");
        QTest::newRow("beyond int") << QByteArray("99999999999\n");
        QTest::newRow("oversized") << QByteArray::number(LocalClient::kMaxFrameSize + 1) + '\n';
        QTest::newRow("longer than a header line")
            << QByteArray(LocalClient::kMaxHeaderLine - 1, '0') + "12\n";
    }
    void badHeaderCloses()
    {
        QFETCH(QByteArray, header);
        LocalClient *client = makeClient();
        QSignalSpy received(client, &LocalClient::documentReceived);
        QSignalSpy disconnected(client, &LocalClient::disconnected);
        client->initialize(QString());
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Failed to parse invoke line$|^\\[LocalClient\\] "
                                                "dropping the peer: its document is too large"));
        writeRaw(header + frame("{}"));
        QCOMPARE(received.size(), 0);
        QCOMPARE(disconnected.size(), 1);
        QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
        QVERIFY(peerClosed());
    }

    // A header line is bounded before its end of line comes: a peer cannot
    // make the client buffer without end.
    void endlessHeaderCloses()
    {
        LocalClient *client = makeClient();
        QSignalSpy disconnected(client, &LocalClient::disconnected);
        client->initialize(QString());
        writeRaw(QByteArray(LocalClient::kMaxHeaderLine, ' '));
        QCOMPARE(disconnected.size(), 0);
        QTest::ignoreMessage(QtWarningMsg, "Failed to parse invoke line");
        writeRaw("7");
        QCOMPARE(disconnected.size(), 1);
        QVERIFY(peerClosed());
    }

    // A body that repeats a key is dropped on its own; the link goes on.
    void repeatedKeyFrameIsDropped()
    {
        LocalClient *client = makeClient();
        QSignalSpy received(client, &LocalClient::documentReceived);
        QSignalSpy disconnected(client, &LocalClient::disconnected);
        client->initialize(QString());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("repeats in one object"));
        writeRaw(frame("{\"a\":[1],\"a\":[2]}") + frame("{\"b\":1}"));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0][0].value<QJsonDocument>().object(), (QJsonObject{{"b", 1}}));
        QCOMPARE(disconnected.size(), 0);
        QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    }

    void badJsonCloses()
    {
        LocalClient *client = makeClient();
        QSignalSpy received(client, &LocalClient::documentReceived);
        client->initialize(QString());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Json parse error .+"));
        writeRaw(frame("{\"a\":") + frame("{}"));
        QCOMPARE(received.size(), 0);
        QVERIFY(peerClosed());
    }

    // The writer: header counts UTF-8 bytes; body is Qt's indented JSON.
    void writerFrames()
    {
        LocalClient *client = makeClient();
        client->initialize(QString());
        const QJsonDocument doc(
            QJsonObject{{"name", QString::fromUtf8("\xe2\x82\xac\xe2\x82\xac")}});
        client->sendDocument(doc);
        client->sendDocument(doc);
        const QByteArray body = doc.toJson();
        QVERIFY(body.size() > QString::fromUtf8(body).size());
        QCOMPARE(readRaw(), frame(body) + frame(body));
    }

    // Documents the socket cannot take at once wait behind each other: what
    // the peer reads is every frame, whole and in send order, however the
    // kernel's buffer cut them.
    void framesBeyondTheSocketBufferKeepOrder()
    {
        LocalClient *client = makeClient();
        int small = 4096;
        QCOMPARE(::setsockopt(int(m_qsocket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small,
                              sizeof small),
                 0);
        client->initialize(QString());
        QByteArray expected;
        QByteArray got;
        for (int i = 0; i < 40; ++i) {
            const QJsonDocument doc(QJsonObject{{"seq", i}, {"pad", QString(20000 + i, 'x')}});
            client->sendDocument(doc);
            expected += frame(doc.toJson());
            QVERIFY(m_qsocket->bytesToWrite() > 0); // the kernel took only part of it
            // Room again in the kernel's buffer while the rest still waits in
            // the socket's: the next frame must not overtake it.
            got += readRaw();
        }
        QDeadlineTimer deadline(20000);
        while (got.size() < expected.size() && !deadline.hasExpired()) {
            got += readRaw();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
    }

    // Writing to a peer that has gone neither kills the program (no SIGPIPE
    // here: the test keeps its default) nor is taken as sent: the link ends.
    void peerGoneWhileWriting()
    {
        LocalClient *client = makeClient();
        QSignalSpy lost(client, &LocalClient::disconnected);
        client->initialize(QString());
        ::close(m_raw);
        m_raw = -1;
        for (int i = 0; i < 3; ++i)
            client->sendDocument(QJsonDocument(QJsonObject{{"seq", i}}));
        QTRY_VERIFY_WITH_TIMEOUT(lost.size() >= 1, 10000);
    }

    // Documents sent from another thread leave from the socket's own thread,
    // whole and in order, with no warning from the socket.
    void sentFromAnotherThread()
    {
        InvokeClient *invoke = makeInvokeClient();
        invoke->initialize();
        QThread *sender = QThread::create([invoke] {
            for (int i = 1; i <= 3; ++i)
                invoke->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, QJsonObject{{"seq", i}});
        });
        sender->start();
        QVERIFY(sender->wait(5000));
        delete sender;
        QCOMPARE(readRaw(), QByteArray()); // nothing written off the socket's thread
        QCoreApplication::processEvents();
        QByteArray expected;
        for (int i = 1; i <= 3; ++i)
            expected += frame(QJsonDocument(QJsonObject{{"command", 4}, {"seq", i}}).toJson());
        QCOMPARE(readRaw(), expected);
    }

    // Documents sent before the handshake leave in send order once it succeeds.
    void queuedDocumentsLeaveInOrder()
    {
        auto *helper = new ConnectOnDemandHelper(socketPairEnd());
        auto *invoke = new InvokeClient(helper);
        m_client = invoke;
        for (int i = 1; i <= 3; ++i)
            invoke->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, QJsonObject{{"seq", i}});
        invoke->initialize();
        invoke->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, QJsonObject{{"seq", 4}});
        QCOMPARE(readRaw(), QByteArray());
        helper->finish(true);
        invoke->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, QJsonObject{{"seq", 5}});

        QByteArray expected;
        for (int i = 1; i <= 5; ++i)
            expected += frame(QJsonDocument(QJsonObject{{"command", 4}, {"seq", i}}).toJson());
        QCOMPARE(readRaw(), expected);
    }

    // A failed handshake keeps the documents queued and reports an operation error.
    void failedHandshakeKeepsQueue()
    {
        auto *helper = new ConnectOnDemandHelper(socketPairEnd());
        auto *invoke = new InvokeClient(helper);
        m_client = invoke;
        QSignalSpy errors(invoke, &LocalClient::error);
        invoke->sendCommand(InvokeClient::INVOKE_CMD_HELLO, QJsonObject());
        invoke->initialize();
        helper->finish(false);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].value<QLocalSocket::LocalSocketError>(),
                 QLocalSocket::OperationError);
        QVERIFY(!invoke->isReady());
        QCOMPARE(readRaw(), QByteArray());
    }

    // The invoke layer: the id range and its conversions.
    void invokeIds_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delivered"); // -1: dropped
        QTest::newRow("27") << QByteArray(R"({"command":27})") << 27;
        QTest::newRow("0") << QByteArray(R"({"command":0})") << 0;
        QTest::newRow("3.7 truncates") << QByteArray(R"({"command":3.7})") << 3;
        QTest::newRow("-0.5 truncates to 0") << QByteArray(R"({"command":-0.5})") << 0;
        QTest::newRow("28") << QByteArray(R"({"command":28})") << -1;
        QTest::newRow("-1") << QByteArray(R"({"command":-1})") << -1;
        QTest::newRow("huge") << QByteArray(R"({"command":1e300})") << -1;
        QTest::newRow("text") << QByteArray(R"({"command":"4"})") << -1;
        QTest::newRow("missing") << QByteArray(R"({"cmd":4})") << -1;
        QTest::newRow("array") << QByteArray(R"([4])") << -1;
    }
    void invokeIds()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, delivered);
        auto *invoke = makeInvokeClient();
        QSignalSpy spy(invoke, &InvokeClient::commandReceived);
        invoke->initialize();
        writeRaw(frame(body));
        if (delivered < 0) {
            QCOMPARE(spy.size(), 0);
        } else {
            QCOMPARE(spy.size(), 1);
            QCOMPARE(int(spy[0][0].value<InvokeClient::InvokeMessageId>()), delivered);
            QCOMPARE(spy[0][1].toJsonObject(), QJsonDocument::fromJson(body).object());
        }
    }

    void sendCommandReplacesId()
    {
        auto *invoke = makeInvokeClient();
        invoke->initialize();
        invoke->sendCommand(InvokeClient::INVOKE_CMD_SET_CURRENT_DEVICE,
                            QJsonObject{{"command", 9}, {"Pin", "ABCD1234"}});
        const QByteArray wire = readRaw();
        const QJsonObject sent = QJsonDocument::fromJson(wire.mid(wire.indexOf('\n') + 1)).object();
        QCOMPARE(sent, (QJsonObject{{"command", 6}, {"Pin", "ABCD1234"}}));
    }

    // The receiver may delete the client from inside the signal.
    void deleteFromHandler()
    {
        LocalClient *client = makeClient();
        client->initialize(QString());
        int count = 0;
        connect(client, &LocalClient::documentReceived, this, [&](const QJsonDocument &) {
            ++count;
            delete m_client;
            m_client = nullptr;
        });
        writeRaw(frame("{}") + frame("{}"));
        QCOMPARE(count, 1);
    }

    // A client that connects again from inside its disconnected signal, to a
    // server that still listens (a dying broker's socket), gets a link it can
    // write on, each time the peer goes away.
    void reconnectFromDisconnectedHandler()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = dir.filePath("server");
        QLocalServer server;
        QVERIFY(server.listen(name));
        m_client = new LocalClient(new LocalClientHelper);
        LocalClient *client = m_client;
        connect(client, &LocalClient::disconnected, this, [&] { client->initialize(name); });
        QSignalSpy lost(client, &LocalClient::disconnected);
        client->initialize(name);

        for (int round = 0; round < 3; ++round) {
            QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
            std::unique_ptr<QLocalSocket> peer(server.nextPendingConnection());
            peer->setParent(nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(client->isReady(), 10000);
            const QJsonDocument doc(QJsonObject{{"round", round}});
            client->sendDocument(doc);
            const QByteArray expected = frame(doc.toJson());
            QTRY_VERIFY_WITH_TIMEOUT(
                (peer->waitForReadyRead(100), peer->bytesAvailable() >= expected.size()), 10000);
            QCOMPARE(peer->readAll(), expected);
            peer->abort();
            QTRY_COMPARE_WITH_TIMEOUT(lost.size(), round + 1, 10000);
        }
    }
};

QTEST_MAIN(TestLocalClient)
#include "tst_localclient.moc"

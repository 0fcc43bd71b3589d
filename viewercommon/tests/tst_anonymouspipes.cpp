// The pipe-pair transport on real pipes inside one process: the test holds the
// far ends and plays the peer.
#include "InvokeClient.h"
#include "LocalClientHelper.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "platformintegration/AnonymousSocket.h"
#include "platformintegration/PipeHandshake.h"

#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Owns both ends of a real pipe, fds[0] for reading and fds[1] for writing. An end that was closed
// or handed over is -1, so the destructor closes just what the test still holds and never a
// descriptor the socket has taken.
struct Pipe
{
    Pipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            qFatal("pipe2 failed");
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    // The socket under test takes over one end: forget it here.
    int takeRead() { return std::exchange(fds[0], -1); }
    int takeWrite() { return std::exchange(fds[1], -1); }
    void closeRead()
    {
        if (fds[0] >= 0)
            ::close(std::exchange(fds[0], -1));
    }
    void closeWrite()
    {
        if (fds[1] >= 0)
            ::close(std::exchange(fds[1], -1));
    }
    void put(const QByteArray &bytes) const
    {
        QCOMPARE(::write(fds[1], bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    }
    // Reads exactly n bytes (blocking).
    QByteArray take(int n) const
    {
        QByteArray out(n, '\0');
        int got = 0;
        while (got < n) {
            const ssize_t r = ::read(fds[0], out.data() + got, size_t(n - got));
            // Zero bytes from read() mean the write end is closed; the result is then shorter than
            // n, which takeFrame() uses to notice the end.
            if (r <= 0)
                break;
            got += int(r);
        }
        out.resize(got);
        return out;
    }
    // One invoke frame: its decimal length line, then that many bytes of JSON.
    QJsonObject takeFrame() const
    {
        QByteArray header;
        while (!header.endsWith('\n')) {
            // Byte by byte, so that nothing of the JSON behind the newline is taken with the
            // header. For "14\n" the loop stops after three bytes and 14 more are read.
            const QByteArray c = take(1);
            if (c.isEmpty())
                return QJsonObject();
            header += c;
        }
        return QJsonDocument::fromJson(take(header.trimmed().toInt())).object();
    }
    int fds[2] = {-1, -1};
};

// A socket under test with the test's two pipes: the test writes into `in`
// and reads what the socket wrote from `out`.
struct Link
{
    // The body runs when all members are built, so the pipes exist by then. The socket is declared
    // last and therefore destroyed first.
    Link() { socket.openHandles(in.takeRead(), out.takeWrite()); }
    Pipe in;
    Pipe out;
    AnonymousSocket socket;
};

} // namespace

// QtTest runs the private slots in turn, and a slot with a _data twin once per row. The reader's
// signals and the write notifier need the event loop, which these tests run through wait() and the
// QTRY macros; a plain QCOMPARE sees only what has been delivered so far.
class TestAnonymousPipes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSignalSpy can only record argument types that the meta-type system knows.
        qRegisterMetaType<QLocalSocket::LocalSocketError>();
        qRegisterMetaType<QLocalSocket::LocalSocketState>();
    }

    void openAndState()
    {
        AnonymousSocket socket;
        QSignalSpy states(&socket, &LocalSocket::stateChanged);
        QCOMPARE(socket.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(socket.error(), QLocalSocket::UnknownSocketError);
        QVERIFY(!socket.isOpen());
        QCOMPARE(socket.write("x"), qint64(0));
        QVERIFY(!socket.canReadLine());

        Pipe in, out;
        // The numbers are read first and given up below, because takeRead() and takeWrite() leave
        // -1 behind. From then on closing them is up to the socket.
        socket.connectToServer(QStringLiteral("%1:%2").arg(in.fds[0]).arg(out.fds[1]));
        in.takeRead();
        out.takeWrite();
        QVERIFY(socket.isOpen());
        QCOMPARE(states.size(), 2);
        QCOMPARE(states[0][0].value<QLocalSocket::LocalSocketState>(),
                 QLocalSocket::ConnectingState);
        QCOMPARE(states[1][0].value<QLocalSocket::LocalSocketState>(),
                 QLocalSocket::ConnectedState);
    }

    // Lines are cut as they arrive; a line split over reads is joined.
    void lineQueue()
    {
        Link link;
        QSignalSpy ready(&link.socket, &LocalSocket::readyRead);

        // One write, two queue entries: the line "12\n" and an open "{". The line can be read
        // although the entry behind it is unfinished.
        link.in.put("12\n{");
        QVERIFY(ready.wait(5000));
        QVERIFY(link.socket.canReadLine());
        link.in.put("}\n");
        QVERIFY(ready.wait(5000));
        QCOMPARE(link.socket.readLine(0), QByteArray("12"));
        QCOMPARE(link.socket.readLine(0), QByteArray("{}"));
        QVERIFY(!link.socket.canReadLine());

        link.in.put("abc\n");
        QVERIFY(ready.wait(5000));
        QCOMPARE(link.socket.read(2), QByteArray("ab"));
        QCOMPARE(link.socket.readLine(0), QByteArray("c"));

        link.in.put("abcd\nab");
        QVERIFY(ready.wait(5000));
        // Three cuts of the same input: "ab" by the limit, "cd" up to the newline, and the open
        // "ab" that only read() returns.
        QCOMPARE(link.socket.readLine(2), QByteArray("ab"));
        QCOMPARE(link.socket.readLine(0), QByteArray("cd"));
        // Only a partial line is left: no line to read, but its bytes are there.
        QVERIFY(!link.socket.canReadLine());
        QCOMPARE(link.socket.readLine(0), QByteArray());
        QCOMPARE(link.socket.read(10), QByteArray("ab"));
        QCOMPARE(link.socket.read(10), QByteArray());

        // The two bytes of one character in two reads stay one character.
        link.in.put("a\xc3");
        // The first read ends in the middle of U+00E9, whose UTF-8 bytes are c3 a9; the entry
        // stays open until the newline and is decoded as a whole.
        QVERIFY(ready.wait(5000));
        link.in.put("\xa9\n");
        QVERIFY(ready.wait(5000));
        QCOMPARE(QString::fromUtf8(link.socket.readLine(0)), QStringLiteral("a\u00e9"));
    }

    void peerCloses()
    {
        Link link;
        QSignalSpy gone(&link.socket, &LocalSocket::disconnected);
        QSignalSpy errors(&link.socket,
                          qOverload<QLocalSocket::LocalSocketError>(&LocalSocket::error));
        QSignalSpy states(&link.socket, &LocalSocket::stateChanged);
        link.in.closeWrite();
        QVERIFY(gone.wait(5000));
        QCOMPARE(link.socket.error(), QLocalSocket::PeerClosedError);
        QCOMPARE(link.socket.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(errors.size(), 0);
        // Just one change, to unconnected: the spy was made after Link had opened the socket.
        QCOMPARE(states.size(), 1);
        // The socket closed its write end as well.
        char c;
        QCOMPARE(::read(link.out.fds[0], &c, 1), ssize_t(0));

        link.socket.close();
        QCOMPARE(states.size(), 1);
        QCOMPARE(gone.size(), 1);
    }

    void closeTwice()
    {
        Link link;
        QSignalSpy gone(&link.socket, &LocalSocket::disconnected);
        QSignalSpy states(&link.socket, &LocalSocket::stateChanged);
        link.socket.close();
        link.socket.abort();
        QCOMPARE(gone.size(), 1);
        QCOMPARE(states.size(), 1);
        // A close of our own is no failure of the peer.
        QCOMPARE(link.socket.error(), QLocalSocket::UnknownSocketError);
    }

    void badHandleText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("letters") << QStringLiteral("a:b");
        QTest::newRow("one number") << QStringLiteral("12");
        QTest::newRow("three parts") << QStringLiteral("1:2:3");
        // Both parts parse as numbers here; it is the check for r < 0 that refuses them.
        QTest::newRow("negative") << QStringLiteral("-1:5");
    }
    void badHandleText()
    {
        QFETCH(QString, text);
        // Started at 0 so that the -1 below must come from the parser.
        int r = 0, w = 0;
        QVERIFY(!AnonymousSocket::parseHandleText(text, &r, &w));
        QCOMPARE(r, -1);
        QCOMPARE(w, -1);

        AnonymousSocket socket;
        QSignalSpy gone(&socket, &LocalSocket::disconnected);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("invalid pipe handles"));
        socket.connectToServer(text);
        // Opening with -1 for both still reaches the connected state; this write then fails with
        // EBADF and closes the socket at once. A finished signal from the reader that arrives
        // later is ignored, so disconnected is counted once.
        QCOMPARE(socket.write("hello\n"), qint64(0));
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 5000);
        QCOMPARE(socket.error(), QLocalSocket::ConnectionError);
    }

    // Writes never wait for the peer; what the pipe cannot take yet leaves
    // once the peer reads.
    void largeWriteDrains()
    {
        Link link;
        // 3 MiB is far more than a pipe holds by default on Linux (64 KiB), so the data has to
        // pass through the backlog; it is also below the default limit, so the socket is not
        // dropped.
        QByteArray data(3 * 1024 * 1024, '\0');
        for (int i = 0; i < data.size(); ++i)
            data[i] = char('a' + i % 26);
        QByteArray received;
        // take() blocks, so it needs its own thread; this one must run the event loop that wakes
        // the write notifier.
        std::thread reader([&] { received = link.out.take(data.size()); });
        QCOMPARE(link.socket.write(data), qint64(data.size()));
        QTRY_COMPARE_WITH_TIMEOUT(link.socket.bytesToWrite(), qint64(0), 10000);
        reader.join();
        QVERIFY(received == data);
        QVERIFY(link.socket.isOpen());
    }

    void stalledPeerDropped()
    {
        Link link;
        // With a pipe of 64 KiB the first chunk fills the pipe, four more bring the backlog to
        // 262144, which is still allowed, and the sixth makes it 327680 and ends the link.
        link.socket.setMaxWriteBacklog(256 * 1024);
        QSignalSpy gone(&link.socket, &LocalSocket::disconnected);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("the peer does not read"));
        const QByteArray chunk(64 * 1024, 'x');
        int writes = 0;
        while (link.socket.isOpen() && writes < 100) {
            link.socket.write(chunk);
            ++writes;
        }
        QVERIFY(!link.socket.isOpen());
        QCOMPARE(gone.size(), 1);
        QCOMPARE(link.socket.error(), QLocalSocket::ConnectionError);
        // The pipe holds what it took, the backlog is gone.
        QCOMPARE(link.socket.bytesToWrite(), qint64(0));
    }

    void writeToClosedPeer()
    {
        Link link;
        QSignalSpy gone(&link.socket, &LocalSocket::disconnected);
        link.out.closeRead();
        // write() gets EPIPE and not a signal, as opening the socket set SIGPIPE to be ignored.
        // The close happens inside this call, so no wait is needed below.
        QCOMPARE(link.socket.write("x"), qint64(0));
        QCOMPARE(gone.size(), 1);
        QCOMPARE(link.socket.error(), QLocalSocket::PeerClosedError);
    }

    // The viewer greets and waits for the reply before its link is ready.
    void viewerHandshake_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("reply") << PipeHandshake::replyLine() << true;
        // Both parts arrive in one read and so with one readyRead; the client has to find the
        // frame, 14 bytes of JSON, without a second signal.
        QTest::newRow("reply and a frame in one write")
            << PipeHandshake::replyLine() + "14\n{\"command\":22}" << true;
        QTest::newRow("other word") << QByteArray("nak\n") << false;
        QTest::newRow("longer word") << PipeHandshake::replyLine().insert(1, 'x') << false;
        // The right letters without the newline: readLine() finds no line, returns an empty array,
        // and the handshake fails.
        QTest::newRow("no complete line") << QByteArray(PipeHandshake::Reply) << false;
    }
    void viewerHandshake()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, accepted);
        Pipe toViewer, fromViewer;
        InvokeClient client(new AnonymousLocalClientHelper);
        client.setServerName(
            QStringLiteral("%1:%2").arg(toViewer.takeRead()).arg(fromViewer.takeWrite()));
        QSignalSpy errors(&client, &LocalClient::error);
        QSignalSpy gone(&client, &LocalClient::disconnected);
        QSignalSpy commands(&client, &InvokeClient::commandReceived);
        client.initialize();
        client.sendCommand(InvokeClient::INVOKE_CMD_HELLO, QJsonObject{{"n", 1}});

        // take() blocks without running the event loop, so the greeting has to be in the pipe
        // already. Being first, it also shows that the queued document did not overtake it.
        QCOMPARE(fromViewer.take(PipeHandshake::greetingLine().size()),
                 PipeHandshake::greetingLine());
        if (!accepted)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("handshake failed"));
        toViewer.put(reply);

        if (accepted) {
            QTRY_VERIFY_WITH_TIMEOUT(client.isReady(), 5000);
            // The document queued before the reply goes out now.
            const QJsonObject sent = fromViewer.takeFrame();
            QCOMPARE(sent.value("command").toInt(), int(InvokeClient::INVOKE_CMD_HELLO));
            QCOMPARE(sent.value("n").toInt(), 1);
            if (reply.size() > PipeHandshake::replyLine().size())
                QTRY_COMPARE_WITH_TIMEOUT(commands.size(), 1, 5000);
            QCOMPARE(errors.size(), 0);
        } else {
            // The socket itself sets no error when receiveResponse() closes it, so OperationError
            // has to come from the client side.
            QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
            QCOMPARE(errors[0][0].value<QLocalSocket::LocalSocketError>(),
                     QLocalSocket::OperationError);
            QCOMPARE(gone.size(), 1);
            QVERIFY(!client.isReady());
            // The viewer closed its end.
            char c;
            QCOMPARE(::read(fromViewer.fds[0], &c, 1), ssize_t(0));
        }
    }

    // A peer that never ends its header line is dropped once the line is
    // longer than any header.
    void endlessHeaderLineCloses()
    {
        Pipe in, out;
        auto *socket = new AnonymousSocket;
        socket->openHandles(in.takeRead(), out.takeWrite());
        LocalClient client(new LocalClientHelper(socket));
        QSignalSpy gone(&client, &LocalClient::disconnected);
        client.initialize(QString());
        QTest::ignoreMessage(QtWarningMsg, "Failed to parse invoke line");
        // No newline is sent and a read takes at most 1024 bytes, so this comes in at least four
        // reads and canReadLine() stays false all along.
        in.put(QByteArray(4096, '9'));
        QVERIFY(gone.wait(5000));
        char c;
        QCOMPARE(::read(out.fds[0], &c, 1), ssize_t(0));
    }

    // Whole invoke documents over two sockets, with text whose characters
    // straddle the reader's 1024-byte reads.
    void documentsBothWays()
    {
        Pipe a, b;
        auto *left = new AnonymousSocket;
        auto *right = new AnonymousSocket;
        // The pipes are crossed: a carries from right to left, b from left to right.
        left->openHandles(a.takeRead(), b.takeWrite());
        right->openHandles(b.takeRead(), a.takeWrite());
        InvokeClient l(new LocalClientHelper(left));
        InvokeClient r(new LocalClientHelper(right));
        l.initialize();
        r.initialize();
        QSignalSpy atLeft(&l, &InvokeClient::commandReceived);
        QSignalSpy atRight(&r, &InvokeClient::commandReceived);

        QString text;
        // Three characters take 3 + 2 + 2 = 7 bytes in UTF-8, so the text has 7000 bytes; 1024 is
        // no multiple of 7, which makes the cuts fall at changing places within characters.
        for (int i = 0; i < 3000; ++i)
            text += i % 3 ? QStringLiteral("\u00e9") : QStringLiteral("\u20ac");
        for (int i = 0; i < 5; ++i) {
            l.sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, {{"text", text}, {"n", i}});
            r.sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, {{"text", text}, {"n", i}});
        }
        QTRY_COMPARE_WITH_TIMEOUT(atRight.size(), 5, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(atLeft.size(), 5, 5000);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(atRight[i][1].toJsonObject().value("text").toString(), text);
            QCOMPARE(atRight[i][1].toJsonObject().value("n").toInt(), i);
            QCOMPARE(atLeft[i][1].toJsonObject().value("text").toString(), text);
        }

        QSignalSpy rightGone(&r, &LocalClient::disconnected);
        // Closing left closes the write end of b, and right learns of it as the end of its stream.
        left->close();
        QVERIFY(rightGone.wait(5000));
    }
};

// Supplies a QCoreApplication, whose event loop the sockets need, and no GUI.
QTEST_GUILESS_MAIN(TestAnonymousPipes)
#include "tst_anonymouspipes.moc"

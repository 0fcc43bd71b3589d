// Courierd's TLS link: real TLS on [::1] from Qt's client and from openssl's,
// the frames they send, the links that must be refused or closed, and the
// release of closed links.
#include "TcpServer.h"
#include "TestPlatform.h"
#include "tls/RequiredSslCiphers.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// What the server should decode from one message. The equality operator is what lets QCOMPARE
// compare whole lists, so order, type and text must match.
struct Frame
{
    TcpMessageType type;
    QString text;
    bool operator==(const Frame &other) const { return type == other.type && text == other.text; }
};
using Frames = QList<Frame>;
using Chunks = QList<QByteArray>;

// Builds the six bytes that open a message: a four-byte payload length, then a two-byte type, both
// big-endian. The length leaves out the header itself, so header(100, 1) gives 00 00 00 64 00 01.
// Nothing ties the length to what follows, which lets tests announce more than they send.
QByteArray header(quint32 length, TcpMessageType type)
{
    QByteArray bytes(6, '\0');
    qToBigEndian<quint32>(length, bytes.data());
    qToBigEndian<quint16>(type, bytes.data() + 4);
    return bytes;
}

QByteArray frame(TcpMessageType type, const QString &text)
{
    const QByteArray payload = text.toUtf8();
    // The length counts UTF-8 bytes, not characters: "twö" has three characters but announces 4.
    return header(quint32(payload.size()), type) + payload;
}

// Waits while the event loop runs; false when the deadline passed first.
bool waitFor(const std::function<bool()> &condition, int milliseconds = 10000)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the deadline, so one that already holds returns without
    // waiting.
    while (!condition()) {
        if (timer.hasExpired(milliseconds))
            return false;
        // The server runs in this same thread, so a plain sleep would stall it; qWait() processes
        // its socket events between checks.
        QTest::qWait(1);
    }
    return true;
}

// The link under test, with what its peers sent and how its links ended.
class RecordingTcpServer : public TcpServer
{
public:
    using TcpServer::TcpServer;

    void onMessageReceived(TcpClient &, const QString &message, TcpMessageType type) override
    {
        frames << Frame{type, message};
    }
    // Counts the TcpClient objects still in the server's object tree, so a link that has closed
    // but is not yet deleted still counts. Comparing this with closedLinks tells closing from
    // release.
    int links() const { return findChildren<TcpClient *>().size(); }

    Frames frames;
    int closedLinks = 0;
    QList<int> capacities; // of each closed link's buffer

protected:
    void onClientClosed(TcpClient &client) override
    {
        ++closedLinks;
        // Read before the base class handles the close, so the value is the buffer's size at that
        // moment, whatever the base class then does with the client.
        capacities << client.bufferCapacity();
        TcpServer::onClientClosed(client);
    }
};

// A peer over Qt's TLS client, or over "openssl s_client", which sends what
// it reads on its standard input.
class Peer
{
public:
    // makePeer() hands out peers through this base, so deleting one must reach the derived
    // destructor; OpensslPeer ends its process there.
    virtual ~Peer() = default;
    // True once the link is encrypted.
    virtual bool connect(quint16 port) = 0;
    // Both versions wait for their own write buffers to drain but ignore a time-out, which then
    // shows up as a failed check in the test.
    virtual void send(const QByteArray &bytes) = 0;
    // Ends the link from this side.
    virtual void close() = 0;
};

class QtPeer : public Peer
{
public:
    explicit QtPeer(QSsl::SslProtocol protocol = QSsl::TlsV1_2,
                    const QList<QSslCipher> &ciphers = QList<QSslCipher>())
    {
        QSslConfiguration configuration = socket.sslConfiguration();
        configuration.setProtocol(protocol);
        // An empty list keeps Qt's default suites instead of offering none.
        if (!ciphers.isEmpty())
            configuration.setCiphers(ciphers);
        // The handshake's outcome must not depend on whether this client trusts the server's
        // certificate.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(configuration);
    }
    bool connect(quint16 port) override
    {
        socket.connectToHostEncrypted(QHostAddress(QHostAddress::LocalHostIPv6).toString(), port);
        // A refused handshake drops the socket back to unconnected, so waiting for either outcome
        // avoids sitting out the whole deadline. The second isEncrypted() then tells success from
        // refusal.
        return waitFor([this] {
                   return socket.isEncrypted() ||
                          socket.state() == QAbstractSocket::UnconnectedState;
               }) &&
               socket.isEncrypted();
    }
    void send(const QByteArray &bytes) override
    {
        socket.write(bytes);
        socket.flush();
        // Two buffers have to empty: bytesToWrite() covers plain data not yet encrypted,
        // encryptedBytesToWrite() the encrypted data not yet given to the system.
        waitFor(
            [this] { return socket.encryptedBytesToWrite() == 0 && socket.bytesToWrite() == 0; });
    }
    void close() override { socket.disconnectFromHost(); }

    QSslSocket socket;
};

class OpensslPeer : public Peer
{
public:
    explicit OpensslPeer(const QStringList &options = {"-tls1_2"}) : m_options(options)
    {
        // With the channels merged, readAll() finds the line connect() looks for whether it is
        // printed to standard output or standard error.
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~OpensslPeer() override
    {
        // A test that fails early can leave the client running, so it is killed and waited for
        // before the QProcess member is destroyed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    bool connect(quint16 port) override
    {
        // -nocommands makes s_client pass its input on as data; otherwise letters such as Q or R
        // could be taken as commands. The caller's options come last and pick the protocol and
        // suites.
        process.start("openssl",
                      QStringList{"s_client", "-connect", QStringLiteral("[::1]:%1").arg(port),
                                  "-brief", "-nocommands"} +
                          m_options);
        if (!process.waitForStarted(10000))
            return false;
        waitFor([this] {
            // Output may arrive in pieces, so it is gathered and the whole text searched. It also
            // remains available for failure messages.
            output += QString::fromUtf8(process.readAll());
            return output.contains("CONNECTION ESTABLISHED") ||
                   process.state() == QProcess::NotRunning;
        });
        return output.contains("CONNECTION ESTABLISHED");
    }
    void send(const QByteArray &bytes) override
    {
        process.write(bytes);
        // An empty buffer only means the pipe took the bytes; openssl may not have sent them yet,
        // so tests wait for the server's side as well.
        waitFor([this] { return process.bytesToWrite() == 0; });
    }
    // End of input makes s_client finish and close the connection.
    void close() override { process.closeWriteChannel(); }

    QProcess process;
    QString output;

private:
    QStringList m_options;
};

std::unique_ptr<Peer> makePeer(const QString &kind)
{
    if (kind == QLatin1String("qt"))
        return std::make_unique<QtPeer>();
    return std::make_unique<OpensslPeer>();
}

} // namespace

// Qt Test keeps column values in QVariant, so both list types must be declared as metatypes before
// addColumn() and QFETCH can use them.
Q_DECLARE_METATYPE(Frames)
Q_DECLARE_METATYPE(Chunks)

class TestTlsLink : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestPlatform> m_platform;
    // Holds a plain pointer to the platform, so it is created after it and destroyed before it.
    std::unique_ptr<RecordingTcpServer> m_server;

    quint16 port() const { return m_server->serverPort(); }

private slots:
    // Runs before each test function and each data row, so the recorded frames and counters start
    // empty and link limits set by one test do not carry over.
    void init()
    {
        m_platform = std::make_unique<TestPlatform>();
        m_server = std::make_unique<RecordingTcpServer>(m_platform.get());
        QVERIFY(m_server->init());
    }
    void cleanup()
    {
        m_server.reset();
        m_platform.reset();
    }

    void requiredCiphers_data()
    {
        QTest::addColumn<QStringList>("available");
        QTest::addColumn<QStringList>("missing");
        // Expected names are compared as ordered lists, so each row must keep the order validate()
        // reports them in.
        const QStringList all = RequiredSslCiphers::required();
        QTest::newRow("none") << QStringList() << all;
        QTest::newRow("one") << QStringList{"ECDHE-ECDSA-AES256-SHA"}
                             << QStringList{"ECDH-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES256-SHA384",
                                            "ECDH-ECDSA-AES256-SHA"};
        QTest::newRow("this TLS library")
            << QStringList{"ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES256-SHA"}
            << QStringList{"ECDH-ECDSA-AES256-SHA384", "ECDH-ECDSA-AES256-SHA"};
    }
    void requiredCiphers()
    {
        QFETCH(QStringList, available);
        QFETCH(QStringList, missing);
        QList<QSslCipher> ciphers;
        for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers())
            if (available.contains(cipher.name()))
                ciphers << cipher;
        // Guards the test's own input: a suite the TLS library does not know would be left out of
        // the list and then be reported missing for the wrong reason.
        QCOMPARE(ciphers.size(), available.size());
        QCOMPARE(RequiredSslCiphers::validate(ciphers), missing);
    }

    // The TLS port is the one advertised as "invoke".
    void advertisesItsPort()
    {
        QCOMPARE(m_platform->registered,
                 (QList<QPair<QString, quint16>>{qMakePair(QStringLiteral("invoke"), port())}));
    }

    // The rows vary how messages meet the chunks sent: an empty payload, one message over many
    // chunks, two messages in one chunk, and a header announcing 100 bytes followed by only 10.
    // Type 65535 is the largest the two-byte field can hold.
    void frames_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<bool>("closeMidFrame");
        QTest::addColumn<Frames>("expected");

        // The tail is 7 characters but 11 bytes in UTF-8, so the payload is 100,001 bytes and the
        // whole message 100,007.
        const QString big = QString(99990, QLatin1Char('x')) + QStringLiteral("ünïcødé");
        const QByteArray bigFrame = frame(3, big);
        Chunks pieces;
        // Makes 101 pieces, the last of 7 bytes. That last cut falls between the two bytes of "ï",
        // so the text comes out right only if it is decoded after the pieces are joined.
        for (int at = 0; at < bigFrame.size(); at += 1000)
            pieces << bigFrame.mid(at, 1000);
        for (const QString client : {"qt", "openssl"}) {
            // Fills the client column and returns the row's address, so the caller can dereference
            // it and stream the remaining columns.
            auto row = [&](const char *name) -> QTestData * {
                return &(QTest::newRow(qPrintable(client + ": " + name)) << client);
            };
            *row("empty type 7, then a header") << Chunks{frame(7, ""), frame(2, "after")} << false
                                                << Frames{{7, ""}, {2, "after"}};
            *row("100,000 bytes in many records") << pieces << false << Frames{{3, big}};
            *row("two frames in one record") << Chunks{frame(4, "one") + frame(65535, "twö")}
                                             << false << Frames{{4, "one"}, {65535, "twö"}};
            *row("close mid-frame") << Chunks{frame(1, "whole"), header(100, 1) + "0123456789"}
                                    << true << Frames{{1, "whole"}};
        }
    }
    void frames()
    {
        QFETCH(QString, client);
        QFETCH(Chunks, chunks);
        QFETCH(bool, closeMidFrame);
        QFETCH(Frames, expected);

        std::unique_ptr<Peer> peer = makePeer(client);
        QVERIFY(peer->connect(port()));
        for (const QByteArray &chunk : chunks)
            peer->send(chunk);
        // Waiting for at least the expected number lets a surplus message reach the comparison
        // below and fail there, rather than as a time-out.
        QVERIFY(waitFor([&] { return m_server->frames.size() >= expected.size(); }));
        if (closeMidFrame) {
            peer->close();
            // Once the server has seen the close, a partial message wrongly delivered would
            // already be in the list.
            QVERIFY(waitFor([&] { return m_server->closedLinks == 1; }));
        }
        QCOMPARE(m_server->frames, expected);
    }

    // A header announcing more than 1 MiB ends the link before anything is
    // allocated for it; 1 MiB itself is read.
    void frameSizeBound_data()
    {
        QTest::addColumn<quint32>("length");
        QTest::addColumn<bool>("refused");
        QTest::newRow("1 MiB") << quint32(1024 * 1024) << false;
        QTest::newRow("1 MiB and 1") << quint32(1024 * 1024 + 1) << true;
        QTest::newRow("4 GiB") << quint32(0xFFFFFFFF) << true;
    }
    void frameSizeBound()
    {
        QFETCH(quint32, length);
        QFETCH(bool, refused);
        QtPeer peer;
        QVERIFY(peer.connect(port()));
        // Only the header goes out, so a refusal can rest on nothing but the announced length.
        peer.send(header(length, 9));
        if (refused) {
            QVERIFY(waitFor([&] {
                return peer.socket.state() == QAbstractSocket::UnconnectedState &&
                       m_server->closedLinks == 1;
            }));
            // A buffer still at header size shows that it never grew towards the announced length.
            QCOMPARE(m_server->capacities, QList<int>{TcpClient::HeaderSize});
            QVERIFY(m_server->frames.isEmpty());
            return;
        }
        // Only the accepted row gets here; 0xFFFFFFFF would not fit the int. Each 'a' is one byte,
        // so the text has as many characters as the payload has bytes, 1,048,576.
        peer.send(QByteArray(int(length), 'a'));
        QVERIFY(waitFor([&] { return m_server->frames.size() == 1; }));
        QCOMPARE(m_server->frames.first().text.size(), int(length));
        peer.close();
        QVERIFY(waitFor([&] { return m_server->closedLinks == 1; }));
        // The buffer grew to exactly the payload's length and no further.
        QCOMPARE(m_server->capacities, QList<int>{int(length)});
    }

    // Closed links are released: none is left after many connections, with
    // and without a finished handshake.
    void closedLinksReleased()
    {
        // These connections stop at TCP: abort() drops them before any TLS is spoken.
        for (int i = 0; i < 1000; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHostIPv6, port());
            QVERIFY(socket.waitForConnected(10000));
            socket.abort();
            // waitForConnected() does not run the server's event handling, so this gives it a turn
            // to accept the connection and notice its end.
            QTest::qWait(0);
        }
        for (int i = 0; i < 20; ++i) {
            QtPeer peer;
            QVERIFY(peer.connect(port()));
            peer.send(frame(1, "hello"));
            peer.close();
        }
        // 1000 aborted and 20 encrypted links make 1020 closings. links() must also reach 0, since
        // a closed link could otherwise linger as an object.
        QVERIFY(waitFor([&] { return m_server->closedLinks == 1020 && m_server->links() == 0; },
                        60000));
        // Only the encrypted links sent a message, one each.
        QCOMPARE(m_server->frames.size(), 20);
    }

    // Suites without ECDSA and TLS 1.3 find no common ground.
    void refusedClients_data()
    {
        QTest::addColumn<QString>("client");
        // The meaning depends on the client: command-line arguments for openssl, suite names for
        // Qt. An empty list for Qt selects TLS 1.3 with default suites.
        QTest::addColumn<QStringList>("options");
        QTest::newRow("openssl RSA only")
            << "openssl" << QStringList{"-tls1_2", "-cipher", "AES256-SHA:ECDHE-RSA-AES256-SHA"};
        QTest::newRow("openssl TLS 1.3") << "openssl" << QStringList{"-tls1_3"};
        QTest::newRow("Qt RSA only") << "qt" << QStringList{"ECDHE-RSA-AES256-SHA", "AES256-SHA"};
        QTest::newRow("Qt TLS 1.3") << "qt" << QStringList();
    }
    void refusedClients()
    {
        QFETCH(QString, client);
        QFETCH(QStringList, options);
        if (client == QLatin1String("openssl")) {
            OpensslPeer peer(options);
            QVERIFY(!peer.connect(port()));
            // The exit code means something only once the process has ended.
            QVERIFY(waitFor([&] { return peer.process.state() == QProcess::NotRunning; }));
            QVERIFY2(peer.process.exitCode() != 0, qPrintable(peer.output));
        } else {
            QList<QSslCipher> ciphers;
            for (const QString &name : options)
                ciphers << QSslCipher(name);
            QtPeer peer(options.isEmpty() ? QSsl::TlsV1_3OrLater : QSsl::TlsV1_2, ciphers);
            QVERIFY(!peer.connect(port()));
        }
        // A failed handshake still counts as a link, so it must be reported closed and released
        // like the others.
        QVERIFY(waitFor([&] { return m_server->closedLinks == 1 && m_server->links() == 0; }));
    }

    // Unauthenticated peers cannot hold links: more links than allowed are
    // turned away, and a handshake that does not come or a link that stays
    // quiet ends.
    void linkCap()
    {
        TcpServer::LinkLimits limits;
        limits.maxLinks = 2;
        m_server->setLinkLimits(limits);

        // Never starts TLS, yet takes one of the two places: a link counts from its acceptance,
        // not from its handshake.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHostIPv6, port());
        QVERIFY(silent.waitForConnected(10000));
        QtPeer quiet;
        QVERIFY(quiet.connect(port()));
        QTcpSocket third;
        third.connectToHost(QHostAddress::LocalHostIPv6, port());
        QVERIFY(third.waitForConnected(10000));
        // The TCP connection itself succeeds, because the system completes it before the server
        // decides; the refusal shows as a disconnect afterwards.
        QVERIFY(waitFor([&] { return third.state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(m_server->links(), 2);
        // The connection turned away never became a link, so it is not reported as a closed one
        // either.
        QCOMPARE(m_server->closedLinks, 0);

        // A link ends: room again.
        silent.abort();
        QVERIFY(waitFor([&] { return m_server->closedLinks == 1; }));
        QtPeer next;
        QVERIFY(next.connect(port()));
        // A delivered message proves that the new link is served, beyond its handshake having
        // succeeded.
        next.send(frame(1, "in"));
        QVERIFY(waitFor([&] { return m_server->frames.size() == 1; }));
    }
    void linkTimeouts()
    {
        TcpServer::LinkLimits limits;
        limits.handshakeTimeout = 300;
        limits.idleTimeout = 500;
        m_server->setLinkLimits(limits);

        // Three ways to stall: this peer never begins the handshake, the next finishes it and
        // sends nothing, and the last stops partway through a message.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHostIPv6, port());
        QVERIFY(silent.waitForConnected(10000));
        QtPeer quiet;
        QVERIFY(quiet.connect(port()));
        QtPeer partial;
        QVERIFY(partial.connect(port()));
        // Three of ten announced bytes, so the server is left waiting for seven more; an
        // unfinished message must not keep the link open.
        partial.send(header(10, 1) + "abc");

        QVERIFY(waitFor([&] {
            return silent.state() == QAbstractSocket::UnconnectedState &&
                   quiet.socket.state() == QAbstractSocket::UnconnectedState &&
                   partial.socket.state() == QAbstractSocket::UnconnectedState;
        }));
        QVERIFY(waitFor([&] { return m_server->links() == 0; }));
        QCOMPARE(m_server->closedLinks, 3);
        // The three bytes that did arrive must not be passed on as a message when the link ends.
        QVERIFY(m_server->frames.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTlsLink)
#include "tst_tlslink.moc"

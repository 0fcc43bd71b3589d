#pragma once
// Courierd's broker objects in the test's process, with peers that the test
// plays byte by byte on pipe pairs: a Tessel connection or a viewer one.
#include "BrowserProcessMonitor.h"
#include "InvokeBrokerClient.h"
#include "InvokeServer.h"
#include "TcpServer.h"
#include "TestPlatform.h"
#include "platformintegration/AnonymousSocket.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

// One connection to the broker: the test holds the far ends of the pipes.
struct Peer
{
    Peer(InvokeServer &server, TcpServer &tcp, Courierd::PlatformIntegration &platform, bool viewer)
    {
        int toBroker[2], fromBroker[2];
        if (::pipe2(toBroker, O_CLOEXEC) != 0 || ::pipe2(fromBroker, O_CLOEXEC) != 0)
            return;
        m_write = toBroker[1];
        m_read = fromBroker[0];
        ::fcntl(m_read, F_SETFL, O_NONBLOCK);
        auto *socket = new AnonymousSocket(&server);
        socket->openHandles(toBroker[0], fromBroker[1]);
        if (viewer)
            client = new InvokeBrokerClientEx(socket, &server, &tcp, &platform,
                                              server.browserMonitor(), &server);
        else
            client = new InvokeBrokerClient(socket, &server, &tcp, &platform,
                                            server.browserMonitor(), &server);
        client->LocalClient::initialize(QString());
        server.clientConnected(client);
    }
    ~Peer()
    {
        ::close(m_write);
        ::close(m_read);
    }

    void send(const QJsonObject &object)
    {
        const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        const QByteArray frame = QByteArray::number(body.size()) + '\n' + body;
        QCOMPARE(::write(m_write, frame.constData(), size_t(frame.size())), ssize_t(frame.size()));
    }
    void send(int id, QJsonObject object = QJsonObject())
    {
        object.insert("command", id);
        send(object);
    }

    // The next frame from the broker; empty on time-out.
    QJsonObject next()
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const int newline = m_buffer.indexOf('\n');
            if (newline > 0) {
                const int length = m_buffer.left(newline).toInt();
                if (m_buffer.size() >= newline + 1 + length) {
                    const QByteArray body = m_buffer.mid(newline + 1, length);
                    m_buffer.remove(0, newline + 1 + length);
                    return QJsonDocument::fromJson(body).object();
                }
            }
            char chunk[65536];
            const ssize_t n = ::read(m_read, chunk, sizeof chunk);
            if (n > 0) {
                m_buffer.append(chunk, int(n));
                continue;
            }
            if (timer.hasExpired(5000))
                return QJsonObject();
            QTest::qWait(2);
        }
    }
    // The next frame's command id, -1 on time-out.
    int nextId() { return last = next(), last.isEmpty() ? -1 : last.value("command").toInt(); }

    // Everything the broker sent before it answered a probe: the paired-host
    // list request is answered in order, so what came before its answer came
    // first. lists is how many paired-host lists are expected before it.
    QList<QJsonObject> drain(int lists = 0)
    {
        send(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST);
        QList<QJsonObject> frames;
        for (QJsonObject frame = next(); !frame.isEmpty(); frame = next()) {
            if (frame.value("command").toInt() == InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST &&
                lists-- == 0)
                return frames;
            frames << frame;
        }
        frames << QJsonObject{{"peer-timed-out", true}};
        return frames;
    }

    InvokeBrokerClient *client = nullptr;
    QJsonObject last;

private:
    int m_write = -1;
    int m_read = -1;
    QByteArray m_buffer;
};

// Collects what the code under test logs.
class LogCapture
{
public:
    LogCapture() { s_lines.clear(), m_previous = qInstallMessageHandler(handler); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static bool contains(const QString &pattern)
    {
        const QRegularExpression re(pattern);
        for (const QString &line : s_lines)
            if (re.match(line).hasMatch())
                return true;
        return false;
    }
    static void clear() { s_lines.clear(); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        s_lines << message;
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

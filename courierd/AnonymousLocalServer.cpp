/*
 * Takes a viewer from a fresh pipe pair to a connected broker client. createPipePair() puts our
 * ends into a pending socket with a timer, and closeChildHandles() later closes our copies of the
 * viewer's ends. A pending socket leaves the list in one of two ways: receiveHello() takes it once
 * a full line has arrived, or dropPending() discards it on timeout or disconnect. The launch ids
 * ride along as socket properties, so they can be handed to the client or reported through
 * viewerLost.
 */
#include "AnonymousLocalServer.h"

#include "InvokeBrokerClient.h"
#include "InvokeServer.h"
#include "platformintegration/AnonymousSocket.h"
#include "platformintegration/PipeHandshake.h"

#include <QDebug>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char HandshakeTimerName[] = "handshakeTimer";
const char ReservedIdProperty[] = "reservedClientId";
const char LauncherIdProperty[] = "launcherClientId";

// Ignores close() errors; meant for ends that nobody else has taken over yet.
void closeAll(std::initializer_list<int> handles)
{
    for (int handle : handles)
        ::close(handle);
}

} // namespace

AnonymousLocalServer::AnonymousLocalServer(BrokerClientFactory *factory, QObject *parent)
    : QObject(parent), m_factory(factory)
{
}

bool AnonymousLocalServer::createPipePair(QString &handleText, int reservedClientId,
                                          int launcherClientId)
{
    // A: the viewer writes, we read. B: we write, the viewer reads. All four
    // ends are close-on-exec: the viewer's two are handed to it by name when
    // it starts (ViewerProcessMonitor), and no other child gets them.
    int a[2];
    int b[2];
    if (::pipe2(a, O_CLOEXEC) != 0) {
        qCritical("[%s] cannot create a pipe: %d", "AnonymousLocalServer::createPipePair", errno);
        return false;
    }
    // The first pair exists by now and has no owner, so a failure here must close it.
    if (::pipe2(b, O_CLOEXEC) != 0) {
        qCritical("[%s] cannot create a pipe: %d", "AnonymousLocalServer::createPipePair", errno);
        closeAll({a[0], a[1]});
        return false;
    }

    auto *socket = new AnonymousSocket(this);
    // With a = {10, 11} and b = {12, 13}, the socket gets 10 and 13, and the viewer is told
    // "12:11": it reads from 12 and writes to 11.
    socket->openHandles(a[0], b[1]);
    socket->setProperty(ReservedIdProperty, reservedClientId);
    socket->setProperty(LauncherIdProperty, launcherClientId);
    connect(socket, &LocalSocket::readyRead, this, &AnonymousLocalServer::receiveHello);
    connect(socket, &LocalSocket::disconnected, this, [this, socket] {
        if (!m_pendingSockets.contains(socket))
            return;
        qDebug("[%s] viewer left before its greeting", "AnonymousLocalServer::receiveHello");
        dropPending(socket);
    });
    // The timer is a child of the socket, so it dies with it; its name is how receiveHello() finds
    // it again.
    auto *timer = new QTimer(socket);
    timer->setObjectName(QLatin1String(HandshakeTimerName));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, socket] {
        if (!m_pendingSockets.contains(socket))
            return;
        qCritical("[%s] handshake failed: no greeting within %d ms",
                  "AnonymousLocalServer::receiveHello", m_handshakeTimeout);
        dropPending(socket);
    });
    // The timeout is read here, so a later setHandshakeTimeout() does not alter a wait already
    // running.
    timer->start(m_handshakeTimeout);
    m_pendingSockets.append(socket);

    m_childHandles << b[0] << a[1];
    handleText = QStringLiteral("%1:%2").arg(b[0]).arg(a[1]);
    return true;
}

// Must run after the viewer has inherited its ends. While our copy of the write end stays open,
// reading from the viewer's pipe would not reach end of file when the viewer exits.
void AnonymousLocalServer::closeChildHandles(const QString &handleText)
{
    int readHandle = -1;
    int writeHandle = -1;
    AnonymousSocket::parseHandleText(handleText, &readHandle, &writeHandle);
    for (int handle : {readHandle, writeHandle}) {
        // Only the viewer ends made here, and each once.
        if (m_childHandles.remove(handle))
            ::close(handle);
        else
            qWarning("[%s] %d is not an open viewer pipe handle",
                     "AnonymousLocalServer::closeChildHandles", handle);
    }
}

// A viewer made without a launch is reported too, with both ids 0.
void AnonymousLocalServer::reportLost(AnonymousSocket *socket)
{
    emit viewerLost(socket->property(ReservedIdProperty).toInt(),
                    socket->property(LauncherIdProperty).toInt());
}

void AnonymousLocalServer::dropPending(AnonymousSocket *socket)
{
    reportLost(socket);
    m_pendingSockets.removeAll(socket);
    // Cut before close(), so that a disconnected signal raised by closing does not come back here.
    disconnect(socket, nullptr, this, nullptr);
    socket->close();
    // Deferred, because this can run inside a signal of the socket or of its child timer.
    socket->deleteLater();
}

void AnonymousLocalServer::receiveHello()
{
    auto *socket = qobject_cast<AnonymousSocket *>(sender());
    if (!socket || !m_pendingSockets.contains(socket))
        return;
    // Part of a line stays in the socket until the next readyRead; the timer keeps running
    // meanwhile.
    if (!socket->canReadLine()) {
        qDebug("[%s] wait for eol", "AnonymousLocalServer::receiveHello");
        return;
    }
    // From here the handshake is decided, so the pending handlers and the timer go before anything
    // else can fire them.
    m_pendingSockets.removeAll(socket);
    disconnect(socket, nullptr, this, nullptr);
    delete socket->findChild<QTimer *>(QLatin1String(HandshakeTimerName),
                                       Qt::FindDirectChildrenOnly);

    const QByteArray line = socket->readLine(0);
    if (line != PipeHandshake::Greeting) {
        qCritical("[%s] handshake failed", "AnonymousLocalServer::receiveHello");
        reportLost(socket);
        socket->close();
        socket->deleteLater();
        return;
    }
    socket->write(PipeHandshake::replyLine());
    socket->flush();
    // Writing the reply can reveal a closed pipe, so the state is checked again before a client is
    // made.
    if (!socket->isOpen()) {
        // The viewer went away right after greeting.
        reportLost(socket);
        socket->deleteLater();
        return;
    }
    qDebug("[%s] anonymous client connected to local server", "AnonymousLocalServer::receiveHello");
    InvokeBrokerClient *client = m_factory->createClient(socket, true);
    // Set before signal_clientConnected, so that receivers of that signal already find the ids on
    // the client.
    client->setLaunchReservation(socket->property(ReservedIdProperty).toInt(),
                                 socket->property(LauncherIdProperty).toInt());
    connect(client, &LocalClient::disconnected, this, &AnonymousLocalServer::clientDisconnected);
    // The qualified name calls LocalClient's version even if the client class overrides
    // initialize(). The disconnect handler is connected before this, so a loss from here on is
    // noticed.
    client->LocalClient::initialize(QString());
    emit signal_clientConnected(client);
}

void AnonymousLocalServer::clientDisconnected()
{
    if (auto *client = qobject_cast<InvokeBrokerClient *>(sender())) {
        emit signal_clientDisconnected(client);
        // The client is the sender and still on the call stack, so it cannot be deleted at once.
        client->deleteLater();
    }
}

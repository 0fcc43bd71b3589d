/*
 * Serves a named local socket and turns each accepted connection into a client. init() claims the
 * name through a lock file and a trial connection before it listens; clientConnected() then passes
 * every waiting connection to the virtual createClient(), which may refuse it. NamedInvokeServer
 * overrides that step to check the connecting process and limit the open links, and builds its
 * clients with the broker's factory. Its two signals let the owner keep a list of them.
 */
#include "LocalServer.h"

#include "InvokeBrokerClient.h"
#include "InvokeClient.h"
#include "InvokeServer.h"
#include "LocalClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "ProcessInfo.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

// The lock has a file of its own, "x.lock" for a socket "x", because init() removes and recreates
// the socket file and a lock on that would be lost with it.
LocalServer::LocalServer(const QString &pipeName, QObject *parent)
    : QObject(parent), m_pipeName(pipeName), m_lock(pipeName + QStringLiteral(".lock"))
{
}

// The false passed to lock() makes it fail at once instead of waiting for the holder. After
// success the lock stays held for as long as this server lives; later failures release it so that
// another process can try.
bool LocalServer::init()
{
    // The lock keeps two servers from taking over each other's socket file.
    if (!m_lock.open(QIODevice::ReadWrite) ||
        !m_lock.lock(QtLP_Private::QtLockedFile::WriteLock, false)) {
        qDebug("[%s] %s is held by another process", "LocalServer::init",
               qUtf8Printable(m_pipeName));
        qDebug("Error creating QLocalServer");
        return false;
    }
    {
        // The lock says nothing about a server that does not use it, so a real connection is tried
        // too, for up to one second. Only when that fails may the socket file be removed below.
        QLocalSocket probe;
        probe.connectToServer(m_pipeName);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            qDebug("[%s] another process serves %s", "LocalServer::init",
                   qUtf8Printable(m_pipeName));
            qDebug("Error creating QLocalServer");
            m_lock.unlock();
            return false;
        }
    }
    // Nobody answers: a socket file still there was left by a crashed server.
    QLocalServer::removeServer(m_pipeName);
    m_server = new QLocalServer(this);
    // The option is applied when listening starts, so it has to be set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_pipeName)) {
        qDebug("Error creating QLocalServer");
        qDebug("[%s] %s", "LocalServer::init", qUtf8Printable(m_server->errorString()));
        m_lock.unlock();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &LocalServer::clientConnected);
    return true;
}

LocalClient *LocalServer::createClient(LocalSocket *socket)
{
    return new LocalClient(new LocalClientHelper(socket), this);
}

void LocalServer::clientConnected()
{
    // One newConnection signal may stand for several waiting connections, hence the loop.
    while (m_server->hasPendingConnections()) {
        qDebug("Client connected to local server");
        QLocalSocket *connection = m_server->nextPendingConnection();
        // Without a limit the socket would buffer whatever arrives. With it, data beyond 64 KiB
        // waits in the kernel until the client reads.
        connection->setReadBufferSize(ReadBufferBytes);
        auto *socket = new LocalSocketWrapper(connection, this);
        LocalClient *client = createClient(socket);
        // A refusing createClient() has already disposed of the socket, so there is nothing to
        // clean up.
        if (!client)
            continue;
        // Connected before initialize(), so a link that breaks during it is still noticed. The
        // slot is virtual, and a subclass's override is the one that runs.
        connect(client, &LocalClient::disconnected, this, &LocalServer::clientDisconnected);
        client->initialize(QString());
    }
}

void LocalServer::clientDisconnected()
{
    // The client is still inside its own signal here, so it cannot be deleted directly.
    if (QObject *client = sender())
        client->deleteLater();
}

NamedInvokeServer::NamedInvokeServer(BrokerClientFactory *factory, QObject *parent)
    : LocalServer(InvokeClient::defaultServerName(), parent), m_factory(factory)
{
}

bool NamedInvokeServer::init()
{
    return LocalServer::init();
}

bool NamedInvokeServer::isTesselPeer(int socketDescriptor)
{
    // The kernel supplies these values for the connecting process; they do not come from anything
    // the peer sends.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (socketDescriptor < 0 ||
        ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.pid <= 0) {
        qWarning("[%s] cannot identify the connected process", "NamedInvokeServer::createClient");
        return false;
    }
    if (peer.uid != ::getuid()) {
        qWarning("[%s] refused process %d of user %u", "NamedInvokeServer::createClient",
                 int(peer.pid), unsigned(peer.uid));
        return false;
    }
    const QString clientPath = ProcessInfo::executablePath(peer.pid);
    const QString ownPath = ProcessInfo::executablePath();
    qDebug().noquote() << "Process connected with name " + clientPath;
    qDebug().noquote() << "Process name " + ownPath;
    if (clientPath.isEmpty() || ownPath.isEmpty())
        return false;
    const QFileInfo client(clientPath);
    // With our program at /opt/a/courierd, a peer at /opt/a/tessel passes; /opt/a/bin/tessel fails
    // on the folder and /opt/a/Tessel on the case of its name.
    return client.path() == QFileInfo(ownPath).path() &&
           client.fileName() == QLatin1String(TesselProgramName);
}

LocalClient *NamedInvokeServer::createClient(LocalSocket *socket)
{
    auto *wrapper = qobject_cast<LocalSocketWrapper *>(socket);
    const bool reject =
        !wrapper || !isTesselPeer(static_cast<int>(wrapper->socket()->socketDescriptor()));
    qDebug() << "Close" << reject;
    if (!reject && m_links >= MaxLinks)
        qWarning("[%s] %d links are open already: refusing another one",
                 "NamedInvokeServer::createClient", m_links);
    // With 16 links open the next one is refused. No client exists yet to own the socket, so it is
    // closed and deleted here.
    if (reject || m_links >= MaxLinks) {
        socket->abort();
        socket->deleteLater();
        return nullptr;
    }
    ++m_links;
    InvokeBrokerClient *client = m_factory->createClient(socket, false);
    // Sent before the caller connects disconnected() and calls initialize(), so receivers see a
    // client that is not initialized yet.
    emit signal_clientConnected(client);
    return client;
}

void NamedInvokeServer::clientDisconnected()
{
    if (auto *client = qobject_cast<InvokeBrokerClient *>(sender())) {
        // Balances the increment in createClient(); without it, 16 past connections would shut out
        // every later one.
        --m_links;
        emit signal_clientDisconnected(client);
        client->deleteLater();
    }
}

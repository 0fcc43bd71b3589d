/*
 * Settles through a lock file which process of an application id receives, and carries one message
 * per connection over a local socket. A sender writes a length and UTF-8 bytes, then waits for
 * "ack"; the receiver gathers the bytes per socket, answers, and emits messageReceived. Both roles
 * start in isClient(), which takes the lock if it is free and then listens. m_incoming and
 * m_waiting hold the same sockets, and a socket leaves both together, when its message is complete
 * or when it is dropped.
 */
#include "QtLocalPeer.h"

#include "ProcessInfo.h"
#include "StandardPaths.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtEndian>

QString QtLocalPeer::socketBaseName(const QString &appId)
{
    QString id = appId;
    QString prefix = id;
    if (id.isEmpty()) {
        // File names are case-sensitive here, so the path is taken as it is.
        id = ProcessInfo::executablePath();
        // The prefix comes from the file name but the checksum from the full path: "/opt/my-app2"
        // gives the prefix "myapp", and a copy in another folder normally gets another checksum.
        prefix = id.section(QLatin1Char('/'), -1);
    }
    static const QRegularExpression notLetter(QStringLiteral("[^a-zA-Z]"));
    prefix.remove(notLetter);
    prefix.truncate(6);
    const QByteArray bytes = id.toUtf8();
    // Sixteen bits are at most four hex digits, so the whole name has at most 23 characters. Local
    // socket paths have a small length limit.
    const quint16 checksum = qChecksum(bytes.constData(), static_cast<uint>(bytes.size()));
    // The runtime folder is per user already; the login session does not
    // enter the name.
    return QStringLiteral("qtsingleapp-") + prefix + QLatin1Char('-') +
           QString::number(checksum, 16);
}

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId) : QObject(parent), m_id(appId)
{
    if (m_id.isEmpty())
        m_id = ProcessInfo::executablePath();
    const QString folder = StandardPaths::runtimePath();
    // Takes appId, not m_id: an empty id must reach the branch that cuts the prefix from the file
    // name, or "/usr/bin/foo" would give "usrbin".
    m_socketName = folder + QLatin1Char('/') + socketBaseName(appId);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_lockFile.setFileName(m_socketName + QStringLiteral("-lockfile"));
    if (!m_lockFile.open(QIODevice::ReadWrite))
        qWarning("[%s] cannot open lock file %s", __FUNCTION__,
                 qUtf8Printable(m_lockFile.fileName()));
}

bool QtLocalPeer::isClient()
{
    // An earlier call already made this process the receiver; it stays so while it holds the lock.
    if (m_lockFile.isLocked())
        return false;
    // Does not block, so a lock held elsewhere answers at once. A lock file that could not be
    // opened also ends here, as a client.
    if (!m_lockFile.lock(QtLP_Private::QtLockedFile::WriteLock, false))
        return true;
    // We hold the lock: a socket file left by a crashed holder is stale.
    QLocalServer::removeServer(m_socketName);
    if (!m_server->listen(m_socketName))
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s",
                 qPrintable(m_server->errorString()));
    connect(m_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection,
            Qt::UniqueConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout)
{
    // This may take a free lock and turn the caller into the receiver; there is then nobody to
    // send to.
    if (!isClient())
        return false;

    QLocalSocket socket;
    bool connected = false;
    // The holder takes the lock before it listens, so a sender can come between the two and find
    // no socket yet. A time-out of 5000 gives two tries of 2500 ms with a 250 ms pause.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(m_socketName);
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt == 1)
            break;
        QThread::msleep(250);
    }
    if (!connected)
        return false;

    const QByteArray bytes = message.toUtf8();
    QDataStream stream(&socket);
    // Puts a big-endian 32-bit length before the data, the header that readFrom() decodes: "hi"
    // travels as 00 00 00 02 68 69.
    stream.writeBytes(bytes.constData(), static_cast<uint>(bytes.size()));
    if (!socket.waitForBytesWritten(timeout))
        return false;
    // The answer may arrive in pieces; all of it must be there within the time-out.
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesAvailable() < 3) {
        const qint64 left = timeout - clock.elapsed();
        if (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left)))
            return false;
    }
    return socket.read(3) == "ack";
}

void QtLocalPeer::receiveConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // Room is made before the new socket is added, so the limit is never exceeded.
        if (m_waiting.size() >= kMaxWaitingSenders)
            drop(m_waiting.first(), QStringLiteral("too many senders waiting"));
        m_incoming.insert(socket, Incoming());
        m_waiting.append(socket);
        // Having this object as context lets the later disconnect calls remove both lambdas.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (m_incoming.contains(socket))
                drop(socket, QStringLiteral("the sender left before its message was complete"));
        });
        // The timer goes with the socket.
        QTimer::singleShot(kReceiveDeadlineMs, socket, [this, socket] { expire(socket); });
        // Bytes that came before readyRead was connected would otherwise wait for a signal that
        // may not come again.
        readFrom(socket);
    }
}

void QtLocalPeer::readFrom(QLocalSocket *socket)
{
    auto it = m_incoming.find(socket);
    if (it == m_incoming.end())
        return;
    Incoming &incoming = it.value();
    if (!incoming.sizeKnown) {
        // A partial header stays in the socket until all four bytes are there.
        if (socket->bytesAvailable() < static_cast<qint64>(sizeof(quint32)))
            return;
        char header[sizeof(quint32)];
        socket->read(header, sizeof header);
        incoming.size = qFromBigEndian<quint32>(header);
        incoming.sizeKnown = true;
        // Checked before any of the body is read, so a large announced size costs no memory.
        if (incoming.size > kMaxMessageBytes) {
            // drop() removes the entry that incoming refers to, so the function has to return
            // right after it.
            drop(socket, QStringLiteral("message of %1 bytes refused").arg(incoming.size));
            return;
        }
    }
    // Only the announced bytes; the buffer grows as they arrive.
    const quint32 missing = incoming.size - static_cast<quint32>(incoming.bytes.size());
    if (missing > 0)
        incoming.bytes += socket->read(missing);
    // An announced size of 0 passes at once and delivers an empty message.
    if (static_cast<quint32>(incoming.bytes.size()) < incoming.size)
        return;

    // Copied out first, because erasing the entry ends the life of incoming.
    const QString message = QString::fromUtf8(incoming.bytes);
    m_incoming.erase(it);
    m_waiting.removeAll(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->write("ack", 3);
    // Leaves once the answer is out; the deadline timer ends a sender that
    // holds the connection open after that.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromServer();
    // Emitted last, when the socket is already out of both containers, so a slot that runs an
    // event loop meets a consistent state. The "ack" therefore tells of arrival, not of handling.
    emit messageReceived(message);
}

void QtLocalPeer::expire(QLocalSocket *socket)
{
    if (!m_incoming.contains(socket)) {
        // Answered already.
        socket->abort();
        socket->deleteLater();
        return;
    }
    // value() returns a copy, which stays valid while drop() removes the entry.
    const Incoming &incoming = m_incoming.value(socket);
    drop(socket, incoming.sizeKnown
                     ? QStringLiteral("incomplete message (%1 of %2 bytes)")
                           .arg(incoming.bytes.size())
                           .arg(incoming.size)
                     : QStringLiteral("no message within %1 ms").arg(kReceiveDeadlineMs));
}

void QtLocalPeer::drop(QLocalSocket *socket, const QString &reason)
{
    if (!reason.isEmpty())
        qWarning("QtLocalPeer: Message reception failed %s", qPrintable(reason));
    // The entry and the connections go before abort(), which can emit disconnected and would
    // otherwise lead back here.
    m_incoming.remove(socket);
    m_waiting.removeAll(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // Not deleted directly, since this can run inside one of the socket's own signals.
    socket->deleteLater();
}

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
#include <QtEndian>

QString QtLocalPeer::socketBaseName(const QString &appId)
{
    QString id = appId;
    QString prefix = id;
    if (id.isEmpty()) {
        // File names are case-sensitive here, so the path is taken as it is.
        id = ProcessInfo::executablePath();
        prefix = id.section(QLatin1Char('/'), -1);
    }
    static const QRegularExpression notLetter(QStringLiteral("[^a-zA-Z]"));
    prefix.remove(notLetter);
    prefix.truncate(6);
    const QByteArray bytes = id.toUtf8();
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
    if (m_lockFile.isLocked())
        return false;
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
    if (!isClient())
        return false;

    QLocalSocket socket;
    bool connected = false;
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
    QLocalSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;

    auto drop = [socket] { delete socket; };
    while (socket->bytesAvailable() < static_cast<qint64>(sizeof(quint32))) {
        if (socket->state() != QLocalSocket::ConnectedState || !socket->waitForReadyRead(30000)) {
            if (socket->bytesAvailable() >= static_cast<qint64>(sizeof(quint32)))
                break;
            drop();
            return;
        }
    }

    char header[4];
    socket->read(header, sizeof header);
    const quint32 size = qFromBigEndian<quint32>(header);
    if (size > kMaxMessageBytes) {
        qWarning("QtLocalPeer: Message reception failed %s",
                 qPrintable(QStringLiteral("message of %1 bytes refused").arg(size)));
        drop();
        return;
    }
    QByteArray block;
    block.reserve(static_cast<int>(size));
    while (static_cast<quint32>(block.size()) < size) {
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(2000))
            break;
        const QByteArray part = socket->read(size - static_cast<quint32>(block.size()));
        if (part.isEmpty() && socket->error() != QLocalSocket::UnknownSocketError &&
            socket->error() != QLocalSocket::PeerClosedError) {
            qWarning("QtLocalPeer: Message reception failed %s", qPrintable(socket->errorString()));
            drop();
            return;
        }
        block += part;
    }
    if (static_cast<quint32>(block.size()) < size) {
        // The sender stopped mid-message: a partial message is no message.
        qWarning(
            "QtLocalPeer: Message reception failed %s",
            qPrintable(
                QStringLiteral("incomplete message (%1 of %2 bytes)").arg(block.size()).arg(size)));
        drop();
        return;
    }

    const QString message = QString::fromUtf8(block);
    socket->write("ack", 3);
    socket->waitForBytesWritten(1000);
    if (socket->state() != QLocalSocket::UnconnectedState)
        socket->waitForDisconnected(1000);
    drop();
    emit messageReceived(message);
}

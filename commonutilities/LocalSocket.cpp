#include "LocalSocket.h"

#include <sys/socket.h>

#include <cerrno>

LocalSocketWrapper::LocalSocketWrapper(QLocalSocket *socket, QObject *parent)
    : LocalSocket(parent), m_socket(socket)
{
    m_socket->setParent(this);
    connect(m_socket, &QLocalSocket::disconnected, this, &LocalSocket::disconnected);
    connect(m_socket, &QLocalSocket::stateChanged, this, &LocalSocket::stateChanged);
    connect(m_socket, &QLocalSocket::readyRead, this, &LocalSocket::readyRead);
    connect(m_socket, &QLocalSocket::bytesWritten, this, &LocalSocket::bytesWritten);
    connect(
        m_socket, &QLocalSocket::errorOccurred, this,
        static_cast<void (LocalSocket::*)(QLocalSocket::LocalSocketError)>(&LocalSocket::error));
}

void LocalSocketWrapper::connectToServer(const QString &name)
{
    m_socket->connectToServer(name, QIODevice::ReadWrite);
}

qint64 LocalSocketWrapper::write(const QByteArray &data)
{
    const qintptr fd = m_socket->socketDescriptor();
    if (data.isEmpty() || fd < 0 || m_socket->state() != QLocalSocket::ConnectedState
        || m_socket->bytesToWrite() > 0)
        return m_socket->write(data);
    ssize_t sent;
    do {
        // Never blocks, and a peer that has gone raises no SIGPIPE.
        sent = ::send(int(fd), data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // What left at once never waited, so no bytesWritten: a receiver of it
    // must not close the socket while this write is still under way.
    if (sent == data.size())
        return sent;
    if (sent < 0) {
        // Full, or failed: the socket queues it, or finds and reports the
        // failure, as for any write of its own.
        return m_socket->write(data);
    }
    const qint64 rest = m_socket->write(data.constData() + sent, data.size() - sent);
    return rest < 0 ? sent : sent + rest;
}

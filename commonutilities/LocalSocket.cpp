#include "LocalSocket.h"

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

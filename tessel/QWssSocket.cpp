/*
 * Wraps a QWebSocket for secure connections whose TLS settings are borrowed from another socket.
 * Set the resource name first, then call connectToHost(), and write once connected() has arrived.
 * TLS errors are handed to the owner, who decides on them in a slot of sslErrors.
 */
#include "QWssSocket.h"

#include <QNetworkRequest>
#include <QSslSocket>
#include <QUrl>
#include <QWebSocket>

// The inner socket is a child and dies with this object. tlsSocket is only borrowed: it may be
// null, but otherwise must still exist whenever connectToHost() is called.
QWssSocket::QWssSocket(QObject *parent, QSslSocket *tlsSocket, int protocolVersion)
    : QObject(parent),
      m_socket(new QWebSocket(QString(),
                              protocolVersion == 13 ? QWebSocketProtocol::Version13
                                                    : QWebSocketProtocol::VersionLatest,
                              this)),
      m_tlsSocket(tlsSocket)
{
    connect(m_socket, &QWebSocket::connected, this, &QWssSocket::connected);
    connect(m_socket, &QWebSocket::disconnected, this, &QWssSocket::disconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &QWssSocket::frameReceived);
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &QWssSocket::error);
    connect(m_socket, &QWebSocket::sslErrors, this, &QWssSocket::sslErrors);
}

QWssSocket::~QWssSocket() = default;

void QWssSocket::setHost(const QString &host)
{
    m_host = host;
}

void QWssSocket::setResourceName(const QString &resourceName)
{
    m_resourceName = resourceName;
}

void QWssSocket::connectToHost(const QString &host, quint16 port, QIODevice::OpenMode mode)
{
    Q_UNUSED(mode);
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(host);
    url.setPort(port);
    // Must begin with "/", since a URL with a host is invalid with a relative path.
    url.setPath(m_resourceName);
    // The handshake's Host header comes from the URL: "[address]:port",
    // which is what setHost names.
    QNetworkRequest request(url);
    // Taken at each connect, so changes made to the TLS socket up to this point count. Without
    // one, Qt's default configuration applies.
    if (m_tlsSocket)
        m_socket->setSslConfiguration(m_tlsSocket->sslConfiguration());
    m_socket->open(request);
}

qint64 QWssSocket::write(const QString &text)
{
    if (!isConnected())
        return -1;
    const qint64 sent = m_socket->sendTextMessage(text);
    m_socket->flush(); // on the wire even when an abort follows
    return sent;
}

void QWssSocket::abort(const QString &reason)
{
    Q_UNUSED(reason);
    // Drops the connection at once, without a closing handshake, so the reason is never sent.
    m_socket->abort();
}

void QWssSocket::ignoreSslErrors(const QList<QSslError> &errors)
{
    m_socket->ignoreSslErrors(errors);
}

bool QWssSocket::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

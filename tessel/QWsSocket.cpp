/*
 * Adapts QWebSocket to a small client interface, plain or over TLS. Signals of the inner socket
 * are passed on one to one, and connectToHost() builds the URL from the scheme and resource name,
 * so the name must be set before it.
 */
#include "QWsSocket.h"

#include <QHostAddress>
#include <QSslKey>
#include <QSslSocket>
#include <QUrl>

QWsSocket::QWsSocket(QObject *parent, Version)
    : QObject(parent), m_socket(QString(), QWebSocketProtocol::Version13)
{
    // The socket is a member, destroyed before the QObject base deletes children, so the parent
    // link causes no second delete. It makes the socket follow this object to another thread.
    m_socket.setParent(this);
    connect(&m_socket, &QWebSocket::connected, this, &QWsSocket::connected);
    connect(&m_socket, &QWebSocket::disconnected, this, &QWsSocket::disconnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &QWsSocket::frameReceived);
    connect(&m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &QWsSocket::error);
}

void QWsSocket::connectToHost(const QString &host, quint16 port, QIODevice::OpenMode)
{
    QUrl url;
    // Virtual, and asked only when connecting, so the TLS subclass gets "wss".
    url.setScheme(scheme());
    url.setHost(host);
    url.setPort(port);
    url.setPath(m_resourceName);
    QNetworkRequest request(url);
    Q_UNUSED(m_host); // Qt names the address it connects to in the Host header
    m_socket.open(request);
}

qint64 QWsSocket::write(const QString &text)
{
    return m_socket.sendTextMessage(text);
}

void QWsSocket::abort(const QString &)
{
    m_socket.abort();
}

QWssSocket::QWssSocket(QObject *parent, QSslSocket *sslSocket, Version version)
    : QWsSocket(parent, version)
{
    // A copy taken now: later changes to sslSocket have no effect, and it must not be null.
    QSslConfiguration tls = sslSocket->sslConfiguration();
    tls.setPeerVerifyMode(sslSocket->peerVerifyMode());
    tls.setLocalCertificate(sslSocket->localCertificate());
    tls.setPrivateKey(sslSocket->privateKey());
    m_socket.setSslConfiguration(tls);
    connect(&m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &) {
        // Read when errors arrive, so ignoreSslErrors() may be called before connecting.
        if (m_ignoreSslErrors)
            m_socket.ignoreSslErrors();
    });
}

void QWssSocket::ignoreSslErrors()
{
    m_ignoreSslErrors = true;
    m_socket.ignoreSslErrors();
}

QSslCertificate QWssSocket::peerCertificate() const
{
    return m_socket.sslConfiguration().peerCertificate();
}

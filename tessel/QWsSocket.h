#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QWebSocket>

class QSslSocket;

// A thin websocket client over Qt WebSockets with the calls Tessel's pairing
// and push code make: connect to a host and port with a resource name, write
// text frames, abort, and read the peer's certificate. Protocol version 13.
class QWsSocket : public QObject
{
    Q_OBJECT
public:
    enum Version
    {
        V13 = 13
    };

    explicit QWsSocket(QObject *parent = nullptr, Version version = V13);

    // The name the peer is asked for; the connection goes to the address given
    // to connectToHost.
    void setHost(const QString &host) { m_host = host; }
    void setResourceName(const QString &resourceName) { m_resourceName = resourceName; }
    QString resourceName() const { return m_resourceName; }
    void connectToHost(const QString &host, quint16 port,
                       QIODevice::OpenMode mode = QIODevice::ReadWrite);
    // Sends one text frame; the number of bytes queued.
    qint64 write(const QString &text);
    void abort(const QString &reason = QString());
    QAbstractSocket::SocketState state() const { return m_socket.state(); }

signals:
    void connected();
    void disconnected();
    void frameReceived(const QString &frame);
    void error(QAbstractSocket::SocketError error);

protected:
    virtual QString scheme() const { return QStringLiteral("ws"); }

    QWebSocket m_socket;

private:
    QString m_host;
    QString m_resourceName = QStringLiteral("/");
};

// The same over TLS. The caller's TLS socket supplies the configuration (local
// certificate, private key, peer verification); peer errors are ignored once
// ignoreSslErrors is called.
class QWssSocket : public QWsSocket
{
    Q_OBJECT
public:
    QWssSocket(QObject *parent, QSslSocket *sslSocket, Version version = V13);

    void ignoreSslErrors();
    // The certificate the peer presented in the TLS handshake.
    QSslCertificate peerCertificate() const;

protected:
    QString scheme() const override { return QStringLiteral("wss"); }

private:
    bool m_ignoreSslErrors = false;
};

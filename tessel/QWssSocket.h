#pragma once

#include <QAbstractSocket>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

class QSslSocket;
class QWebSocket;

// A secure websocket client with the calls Tessel's code makes: the TLS
// settings come from the TLS socket handed in (its local certificate, key and
// CA certificates), the host and resource name are set before connecting, and
// every text frame arrives as one frameReceived. A thin adapter over Qt
// WebSockets.
class QWssSocket : public QObject
{
    Q_OBJECT
public:
    QWssSocket(QObject *parent, QSslSocket *tlsSocket, int protocolVersion = 13);
    ~QWssSocket() override;

    // The Host header's value, e.g. "[fd00::1]:2708".
    void setHost(const QString &host);
    void setResourceName(const QString &resourceName);
    void connectToHost(const QString &host, quint16 port,
                       QIODevice::OpenMode mode = QIODevice::ReadWrite);
    // Sends one text frame; the number of bytes sent, -1 when not connected.
    qint64 write(const QString &text);
    void abort(const QString &reason = QString());
    // Only from a slot of sslErrors: lets these errors pass.
    void ignoreSslErrors(const QList<QSslError> &errors);
    bool isConnected() const;

signals:
    void connected();
    void disconnected();
    void frameReceived(const QString &text);
    void error(QAbstractSocket::SocketError code);
    void sslErrors(const QList<QSslError> &errors);

private:
    QWebSocket *m_socket;
    QSslSocket *m_tlsSocket;
    QString m_host;
    QString m_resourceName = QStringLiteral("/");
};

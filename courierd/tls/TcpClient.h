#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSslSocket;
namespace Courierd {
class PlatformIntegration;
}

// The type of a frame on the TLS link; no value has a meaning here.
using TcpMessageType = quint16;

// How long a TLS link may take to handshake and may stay quiet.
struct TcpLinkTimeouts
{
    int handshakeTimeout = 10000; // ms from the connection to an encrypted link
    int idleTimeout = 300000;     // ms without a byte from the peer
};

// One accepted connection of Courierd's TLS link. The peer sends frames of a
// 4-byte big-endian payload length, a 2-byte big-endian type and a UTF-8
// payload; each frame read whole is handed on by onMessageProcessed.
//
// The peer is not authenticated, so a link is closed when its handshake or a
// quiet spell lasts too long, and a frame over MaxPayload is refused before
// anything is allocated for it.
class TcpClient : public QObject
{
    Q_OBJECT
public:
    static constexpr quint32 MaxPayload = 1024 * 1024;
    static constexpr int HeaderSize = 6;

    TcpClient(QObject *parent, Courierd::PlatformIntegration *platform);
    ~TcpClient() override;

    // Starts the server side of the TLS handshake on the accepted socket
    // with the link's certificate and private key. False when the socket or
    // the key material cannot be used.
    bool init(const QByteArray &certificatePem, const QByteArray &keyPem, qintptr descriptor,
              const TcpLinkTimeouts &timeouts = TcpLinkTimeouts());
    // Ends the link (once): closed is emitted.
    void close();
    bool isClosed() const { return m_closed; }
    // Bytes held for incoming frames; grows to the largest frame read.
    int bufferCapacity() const { return m_buffer.size(); }

signals:
    void onTcpClientConnect(TcpClient *client, bool success);
    void onMessageProcessed(TcpClient &client, const QString &message, TcpMessageType type);
    void closed(TcpClient &client);

public slots:
    void handleDataInput();

private slots:
    void errorCallback(QAbstractSocket::SocketError error);
    void onEncrypted();
    void onTimeout();

private:
    enum class ReadState
    {
        Header,
        Payload
    };

    void handleHeader();
    void handlePayload();

    QSslSocket *m_socket = nullptr;
    Courierd::PlatformIntegration *m_platform;
    QByteArray m_buffer;
    int m_received = 0;
    int m_required = HeaderSize;
    ReadState m_state = ReadState::Header;
    TcpMessageType m_type = 0;
    bool m_closed = false;
    TcpLinkTimeouts m_timeouts;
    QTimer m_timer; // the handshake, then the idle time-out
};

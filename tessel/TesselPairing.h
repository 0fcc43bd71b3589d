#pragma once

#include "PairingBase.h"

#include <QAbstractSocket>

class QSslSocket;
class QWssSocket;

// Pairing with a phone the desktop has not paired with yet: over a websocket
// on TLS to the phone's pairing service both sides exchange a commitment and
// two nonces, the desktop shows a passkey made from both certificates and
// both nonces, and the user confirms that the phone shows the same. Over USB
// the phone's peer-to-peer certificate comes along; it is registered with the
// connection manager only once the pairing has succeeded.
class TesselPairing : public PairingBase
{
    Q_OBJECT
public:
    enum State
    {
        StateIdle = 0,
        StateConnecting = 1,
        StateRequestSent = 2,
        StateNonceSent = 3,
        StateCodeShown = 4,
        StateAcceptedOnDevedaz = 5,
        StateDeviceClosed = 6,
        StateSucceeded = 7,
        StateFailed = 8
    };

    enum WebSocketClosingCode
    {
        CloseNone = 0,
        CloseNotJson = 4100,
        CloseProtocolError = 4101,
        CloseProtocolUnsupported = 4110,
        CloseProtocolDeprecated = 4111
    };

    static constexpr quint16 kPort = 2709;
    static constexpr int kNetworkErrorDelayMs = 2000;

    TesselPairing(const TesselDevice &device, const QSslCertificate &devedazCertificate,
                  const QSslKey &devedazKey, QObject *parent = nullptr);

    void start() override;
    void confirm(bool accepted) override;
    int state() const { return m_state; }

    // SHA-512 over DER(a), DER(b), t2 and t1 (when given), as 128 upper-case
    // hexadecimal characters; empty when a certificate cannot be encoded.
    static QByteArray hash_f1_g(const QSslCertificate &a, const QSslCertificate &b,
                                const QString *t1, const QString &t2);
    // n random bytes as 2n lower-case hexadecimal characters; empty on failure.
    static QString randomData(int n);

signals:
    void signal_prompt(const QString &code);

private slots:
    void webSocketConnected();
    void webSocketDisconnected();
    void webSocketFrameReceived(const QString &frame);
    void webSocketError(QAbstractSocket::SocketError error);
    void delayedNotifyFailure();

private:
    void sendMessage(const QJsonObject &message);
    void endOfSocket();
    void handleSuccess();
    void handleError(int error, WebSocketClosingCode code);

    int m_state = StateIdle;
    QWssSocket *m_wsSocket = nullptr;
    QSslSocket *m_sslSocket = nullptr;
    bool m_overUsb;
    QString m_ownNonce;
    QString m_commitment;
    QString m_deviceP2pCertificate; // registered on success only
};

#pragma once

#include "TesselDevice.h"

#include <QObject>
#include <QSslCertificate>
#include <QSslKey>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// One attempt at pairing the desktop with a phone. The device authentication
// machine makes one, connects finished and its own cancellation, calls start,
// and reads error, pairingFlags and deviceUpgradeRequired afterwards.
class PairingBase : public QObject
{
    Q_OBJECT
public:
    enum PairingError
    {
        PairingNone = 0,
        PairingDisconnected = 200,
        PairingRejected = 500,
        PairingSocketError = 900,
        PairingCancelled = 902,
        PairingAlreadyPaired = 904,
        PairingDisabledByUser = 905,
        PairingProxyError = 906,
        PairingBlocked = 907,
        PairingProtocolError = 908
    };

    enum PairingFlag
    {
        PairedP2p = 1,   // the phone's peer-to-peer certificate is registered
        PairedTessel = 2 // the passkey pairing completed
    };

    PairingBase(const TesselDevice &device, const QSslCertificate &devedazCertificate,
                const QSslKey &devedazKey, QObject *parent = nullptr);
    ~PairingBase() override;

    virtual void start() = 0;
    virtual void confirm(bool accepted) = 0;

    // The phone may report any integer as its error; it is kept unchanged.
    int error() const { return m_error; }
    int pairingFlags() const { return m_pairingFlags; }
    bool deviceUpgradeRequired() const { return m_deviceUpgradeRequired; }

    // The desktop's peer-to-peer identity: its workstation id and its
    // certificate in PEM, percent-encoded.
    bool tryGetP2pDevedazCert(QString &id, QByteArray &cert);
    // Registers the phone's peer-to-peer certificate with the connection manager.
    bool tryAddP2pDevicePairing(const QString &pin, const QString &certPem);

    // A 400 answer carrying the phone's certificate error page: Content-Type
    // exactly "text/html" and a first "title" holding "SSL certificate error".
    static bool isCertificateErrorPage(QNetworkReply *reply);
    // Lets exactly the host-name mismatches of errors through; the rest stay fatal.
    static void ignoreHostNameMismatches(QNetworkReply *reply, const QList<QSslError> &errors);

public slots:
    void cancel();

signals:
    void finished(bool success);
    void cancelled();

protected:
    TesselDevice m_device;
    QSslCertificate m_devedazCertificate;
    QSslKey m_devedazKey;
    int m_pairingFlags = 0;
    int m_error = PairingNone;
    bool m_deviceUpgradeRequired = false;
};

// Pairing over HTTPS on the USB link: hands the phone the desktop's
// peer-to-peer certificate and registers the phone's in return, so that the
// connection manager can reach the phone later without a cable.
class ManualPairing : public PairingBase
{
    Q_OBJECT
public:
    static constexpr int kMaxAttempts = 4;
    static constexpr int kRetryMs = 10000;

    ManualPairing(const TesselDevice &device, const QSslCertificate &devedazCertificate,
                  const QSslKey &devedazKey, QObject *parent = nullptr);
    ~ManualPairing() override;

    void start() override;
    void confirm(bool accepted) override;

    // The wait between refused requests; tests shorten it.
    void setRetryInterval(int ms) { m_retryMs = ms; }

private slots:
    void sendRequest();
    void processReply(QNetworkReply *reply);

private:
    QNetworkAccessManager *m_networkManager;
    QTimer *m_retryTimer;
    int m_attempt = 0;
    int m_retryMs = kRetryMs;
};

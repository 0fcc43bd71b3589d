/*
 * Runs the desktop side of a pairing as a state machine driven by websocket signals. After the
 * request, the phone's commitment is answered with our nonce, then the phone's nonce is checked
 * against that commitment and the passkey is emitted. From there two things must happen, in either
 * order: the user's confirm(true) and the end of the connection; m_state records which came first.
 * handleSuccess() and handleError() are the two exits, and both set the final state before they
 * emit finished().
 */
#include "TesselPairing.h"

#include "OutsideJson.h"
#include "QWsSocket.h"
#include "log4qt/Logger.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

Log4Qt::Logger *logger()
{
    return Log4Qt::Logger::rootLogger();
}

} // namespace

TesselPairing::TesselPairing(const TesselDevice &device, const QSslCertificate &devedazCertificate,
                             const QSslKey &devedazKey, QObject *parent)
    : PairingBase(device, devedazCertificate, devedazKey, parent),
      m_overUsb(device.transports & TransportUsb)
{
    if (!m_overUsb)
        m_pairingFlags = PairedP2p; // reached over the network: already paired there
}

void TesselPairing::start()
{
    m_sslSocket = new QSslSocket(this);
    m_sslSocket->setLocalCertificate(m_devedazCertificate);
    m_sslSocket->setPrivateKey(m_devedazKey);
    // TLS accepts whatever certificate the phone presents. It is tied to the pairing later
    // instead: its DER form goes into both the commitment and the passkey hash, so another
    // certificate gives another passkey.
    m_sslSocket->setPeerVerifyMode(QSslSocket::VerifyNone);
    m_wsSocket = new QWssSocket(this, m_sslSocket, QWsSocket::V13);
    m_wsSocket->setHost(QStringLiteral("pairing"));
    m_wsSocket->setResourceName(QStringLiteral("/pairing/pair"));
    connect(m_wsSocket, &QWsSocket::connected, this, &TesselPairing::webSocketConnected);
    connect(m_wsSocket, &QWsSocket::disconnected, this, &TesselPairing::webSocketDisconnected);
    connect(m_wsSocket, &QWsSocket::frameReceived, this, &TesselPairing::webSocketFrameReceived);
    connect(m_wsSocket, &QWsSocket::error, this, &TesselPairing::webSocketError);
    connect(this, &PairingBase::cancelled, m_wsSocket, [this] { m_wsSocket->abort(); });
    m_wsSocket->ignoreSslErrors();
    m_state = StateConnecting;
    m_wsSocket->connectToHost(m_overUsb ? m_device.ipv4Address : m_device.ipv6Address, kPort,
                              QIODevice::ReadWrite);
}

// Expected after signal_prompt. A refusal sends the phone no error code, it only drops the
// connection. An acceptance completes the pairing if the socket has already closed
// (StateDeviceClosed); otherwise StateAcceptedOnDevedaz waits for endOfSocket() to do it.
void TesselPairing::confirm(bool accepted)
{
    if (!accepted) {
        handleError(PairingRejected, CloseNone);
        return;
    }
    logger()->debug("[%s] pairing code accepted on desktop", "TesselPairing::confirm");
    if (m_state == StateDeviceClosed)
        handleSuccess();
    else
        m_state = StateAcceptedOnDevedaz;
}

void TesselPairing::sendMessage(const QJsonObject &message)
{
    QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Indented));
    // Only line breaks of the indented layout are affected; one inside a string value is already
    // escaped by the JSON writer.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    m_wsSocket->write(text);
}

void TesselPairing::webSocketConnected()
{
    QJsonObject request{{"protocol", 2}, {"command", "request"}};
    if (m_overUsb) {
        QString id;
        QByteArray cert;
        if (tryGetP2pDevedazCert(id, cert)) {
            request.insert("p2p_client_id", id);
            request.insert("p2p_client_cert", QString::fromLatin1(cert));
        }
    }
    sendMessage(request);
    // Must be set before processEvents(), which can deliver a reply or a disconnect that is judged
    // by m_state.
    m_state = StateRequestSent;
    QCoreApplication::processEvents();
}

// Checks run from the outside in: JSON object, protocol number, error, command, type. The first
// that fails ends the pairing through handleError(), which also sends the close code to the phone
// unless it is CloseNone.
void TesselPairing::webSocketFrameReceived(const QString &frame)
{
    const QJsonDocument document = OutsideJson::parse(frame.toUtf8());
    if (!document.isObject()) {
        logger()->debug("[%s] json parse error", "TesselPairing::webSocketFrameReceived");
        // The phone may answer in plain text instead of JSON. The lines pairfail, code, 100 are
        // treated like an outdated protocol, so handleError() sets m_deviceUpgradeRequired; other
        // text counts as CloseNotJson.
        const QStringList parts = frame.split(QLatin1Char('\n'));
        if (parts.size() > 2 && parts.at(0) == QLatin1String("pairfail") &&
            parts.at(1) == QLatin1String("code") && parts.at(2) == QLatin1String("100"))
            handleError(PairingProtocolError, CloseProtocolDeprecated);
        else
            handleError(PairingProtocolError, CloseNotJson);
        return;
    }
    const QJsonObject message = document.object();
    const QJsonValue protocolValue = message.value(QLatin1String("protocol"));
    // A missing or non-numeric protocol becomes -1 and fails as missing. Only 2 passes: 1 is
    // deprecated, 3 is unsupported.
    const int protocol = protocolValue.isDouble() ? protocolValue.toInt() : -1;
    if (protocol == -1) {
        logger()->debug("[%s] protocol missing", "TesselPairing::webSocketFrameReceived");
        handleError(PairingProtocolError, CloseProtocolError);
        return;
    }
    if (protocol < 2) {
        logger()->debug("[%s] protocol deprecated", "TesselPairing::webSocketFrameReceived");
        handleError(PairingProtocolError, CloseProtocolDeprecated);
        return;
    }
    if (protocol > 2) {
        logger()->debug("[%s] protocol unsupported", "TesselPairing::webSocketFrameReceived");
        handleError(PairingProtocolError, CloseProtocolUnsupported);
        return;
    }
    if (message.contains(QLatin1String("error"))) {
        logger()->debug("[%s] server error!", "TesselPairing::webSocketFrameReceived");
        // CloseNone, because an error from the phone is not answered with another one. An error
        // value that is not a number reads as 0 but still fails the pairing.
        handleError(message.value(QLatin1String("error")).toInt(0), CloseNone);
        return;
    }
    const QString command = message.value(QLatin1String("command")).toString();
    if (command != QLatin1String("exchange")) {
        logger()->debug("[%s] unexpected or missing command: %s",
                        "TesselPairing::webSocketFrameReceived", qPrintable(command));
        handleError(PairingProtocolError, CloseProtocolError);
        return;
    }
    const QString type = message.value(QLatin1String("type")).toString();
    const QJsonValue data = message.value(QLatin1String("data"));
    if (type == QLatin1String("commitment")) {
        logger()->debug("[%s] receiving commitment", "TesselPairing::webSocketFrameReceived");
        if (!data.isString()) {
            handleError(PairingProtocolError, CloseProtocolError);
            return;
        }
        // Kept for the comparison when the phone's nonce arrives. Our nonce goes out only in reply
        // to a commitment: in such a scheme the phone must have fixed its nonce before it learns
        // ours.
        m_commitment = data.toString();
        if (m_overUsb) {
            const QJsonValue cert = message.value(QLatin1String("p2p_device_cert"));
            if (!cert.isString()) {
                logger()->debug("[%s] warning! p2p cert not returned",
                                "TesselPairing::webSocketFrameReceived");
                handleError(PairingProtocolError, CloseProtocolError);
                return;
            }
            // Kept until the user and the phone have both accepted.
            m_deviceP2pCertificate = QUrl::fromPercentEncoding(cert.toString().toUtf8());
        }
        // 32 bytes give 64 hexadecimal characters. That text, not the raw bytes, is both sent and
        // hashed, so the two sides must hash the same characters.
        m_ownNonce = randomData(32);
        if (m_ownNonce.isEmpty()) {
            handleError(PairingProtocolError, CloseProtocolError);
            return;
        }
        sendMessage(QJsonObject{
            {"protocol", 2}, {"command", "exchange"}, {"type", "nonce"}, {"data", m_ownNonce}});
        m_state = StateNonceSent;
    } else if (type == QLatin1String("nonce")) {
        logger()->debug("[%s] receiving nounce", "TesselPairing::webSocketFrameReceived");
        if (!data.isString()) {
            handleError(PairingProtocolError, CloseProtocolError);
            return;
        }
        const QString phoneNonce = data.toString();
        const QSslCertificate phoneCertificate = m_wsSocket->peerCertificate();
        // No own nonce here: the commitment covers the two certificates and the phone's nonce
        // only.
        const QByteArray expected =
            hash_f1_g(m_devedazCertificate, phoneCertificate, nullptr, phoneNonce);
        // The empty test matters: a failed hash would otherwise equal a commitment that never
        // arrived. The comparison is case-sensitive, so the phone must send upper-case hexadecimal
        // digits.
        if (expected.isEmpty() || QString::fromLatin1(expected) != m_commitment) {
            logger()->debug("[%s] commitment check failed",
                            "TesselPairing::webSocketFrameReceived");
            logger()->debug("=================\n%s%s%s\n%s\n%s\n=================",
                            m_devedazCertificate.toPem().constData(),
                            phoneCertificate.toPem().constData(), qPrintable(phoneNonce),
                            qPrintable(m_commitment), expected.constData());
            handleError(PairingProtocolError, CloseProtocolError);
            return;
        }
        // Set before the signal, since a directly connected slot may call confirm() at once.
        m_state = StateCodeShown;
        // Now both nonces enter. Eight of the 128 digits are kept, 32 bits of the hash: a result
        // starting with 3FA90C1B7D is shown as 3fa90c1b.
        const QString passkey = QString::fromLatin1(
            hash_f1_g(m_devedazCertificate, phoneCertificate, &m_ownNonce, phoneNonce)
                .left(8)
                .toLower());
        emit signal_prompt(passkey);
    } else {
        logger()->debug("[%s] unexpected or missing type: %s",
                        "TesselPairing::webSocketFrameReceived", qPrintable(type));
        handleError(PairingProtocolError, CloseProtocolError);
    }
}

// With the passkey on screen, the end of the connection counts as the phone's acceptance and waits
// for the user; after the user's acceptance it completes the pairing; before the passkey it is a
// failure. webSocketError() and webSocketDisconnected() may both report the same close: the second
// call finds a state not listed here and does nothing.
void TesselPairing::endOfSocket()
{
    if (m_state == StateCodeShown)
        m_state = StateDeviceClosed;
    else if (m_state == StateAcceptedOnDevedaz)
        handleSuccess();
    else if (m_state == StateRequestSent || m_state == StateNonceSent)
        handleError(PairingDisconnected, CloseNone);
}

void TesselPairing::webSocketDisconnected()
{
    logger()->debug("[%s] disconnected", "TesselPairing::webSocketDisconnected");
    endOfSocket();
}

void TesselPairing::webSocketError(QAbstractSocket::SocketError socketError)
{
    logger()->debug("[%s] socket error %d", "TesselPairing::webSocketError", int(socketError));
    if (m_error == 1223 || m_state == StateDeviceClosed || m_state == StateSucceeded ||
        m_state == StateFailed)
        return;
    switch (socketError) {
    case QAbstractSocket::ConnectionRefusedError:
        handleError(PairingBlocked, CloseNone);
        break;
    case QAbstractSocket::RemoteHostClosedError:
        endOfSocket();
        break;
    case QAbstractSocket::NetworkError:
        // During this delay a disconnect can still decide the outcome; handleError() changes
        // nothing once the pairing has failed or succeeded.
        QTimer::singleShot(kNetworkErrorDelayMs, this, &TesselPairing::delayedNotifyFailure);
        break;
    default:
        handleError(PairingSocketError, CloseNone);
    }
}

void TesselPairing::delayedNotifyFailure()
{
    handleError(PairingSocketError, CloseNone);
}

void TesselPairing::handleSuccess()
{
    if (m_state == StateSucceeded)
        return;
    if (m_state != StateAcceptedOnDevedaz && m_state != StateDeviceClosed) {
        logger()->debug("[%s] internal error", "TesselPairing::handleSuccess");
        return;
    }
    m_state = StateSucceeded;
    // Both sides accepted: only now does the connection manager learn the
    // phone's certificate.
    if (m_overUsb)
        tryAddP2pDevicePairing(m_device.pin, m_deviceP2pCertificate);
    m_pairingFlags |= PairedTessel;
    emit finished(true);
}

void TesselPairing::handleError(int error, WebSocketClosingCode code)
{
    if (m_state == StateFailed)
        return;
    if (m_state == StateSucceeded) {
        logger()->debug("[%s] internal error", "TesselPairing::handleError");
        return;
    }
    m_error = error;
    // Set before the calls below, because processEvents() and abort() can bring further signals
    // back into this object, which then find the pairing settled.
    m_state = StateFailed;
    m_deviceP2pCertificate.clear();
    m_deviceUpgradeRequired = error == PairingProtocolError && code == CloseProtocolDeprecated;
    if (code != CloseNone && m_wsSocket) {
        sendMessage(QJsonObject{{"protocol", 2}, {"error", int(code)}});
        // Gives the error message a chance to leave before abort() drops the connection.
        QCoreApplication::processEvents();
    }
    if (m_wsSocket)
        m_wsSocket->abort(QString());
    emit finished(false);
}

// Feeds the parts in the order a, b, t2, t1; both sides must use the same order to get equal
// results. A failing step returns an empty array, which callers have to tell apart from a real
// hash.
QByteArray TesselPairing::hash_f1_g(const QSslCertificate &a, const QSslCertificate &b,
                                    const QString *t1, const QString &t2)
{
    const EVP_MD *digest = EVP_get_digestbyname("SHA512");
    if (!digest) {
        logger()->debug("[%s] missing digest", "TesselPairing::hash_f1_g");
        return {};
    }
    const QByteArray derA = a.toDer();
    if (derA.isEmpty()) {
        logger()->debug("[%s] failed to generate PKa digest", "TesselPairing::hash_f1_g");
        return {};
    }
    const QByteArray derB = b.toDer();
    if (derB.isEmpty()) {
        logger()->debug("[%s] failed to generate PKb digest", "TesselPairing::hash_f1_g");
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const QByteArray second = t2.toUtf8();
    // Without t1 the last update has length zero and leaves the hash as it is, so one code path
    // serves commitment and passkey.
    const QByteArray first = t1 ? t1->toUtf8() : QByteArray();
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), derA.constData(), size_t(derA.size())) != 1 ||
        EVP_DigestUpdate(context.get(), derB.constData(), size_t(derB.size())) != 1 ||
        EVP_DigestUpdate(context.get(), second.constData(), size_t(second.size())) != 1 ||
        EVP_DigestUpdate(context.get(), first.constData(), size_t(first.size())) != 1 ||
        EVP_DigestFinal_ex(context.get(), out, &size) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(size)).toHex().toUpper();
}

QString TesselPairing::randomData(int n)
{
    QByteArray bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), n) != 1) {
        logger()->debug("Failed to read random bytes");
        return {};
    }
    return QString::fromLatin1(bytes.toHex());
}

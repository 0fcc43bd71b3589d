/*
 * Pairs the desktop with a phone by swapping peer-to-peer certificates, and holds the helpers that
 * pairing needs. start() leads to sendRequest(), which posts the workstation id and certificate;
 * processReply() then retries, sets an error or registers the certificate that came back. The
 * outcome leaves through finished(), with m_error and m_pairingFlags as the state to read
 * afterwards. Cancelling is the exception: it is announced by cancelled(), and the reply it cuts
 * short is dropped without a finished().
 */
#include "PairingBase.h"

#include "log4qt/Logger.h"
#include "zel_p2p.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

namespace {

Log4Qt::Logger *logger()
{
    return Log4Qt::Logger::rootLogger();
}

} // namespace

// The device, certificate and key are copied into members, so later changes to the caller's
// objects do not reach a pairing already under way.
PairingBase::PairingBase(const TesselDevice &device, const QSslCertificate &devedazCertificate,
                         const QSslKey &devedazKey, QObject *parent)
    : QObject(parent), m_device(device), m_devedazCertificate(devedazCertificate),
      m_devedazKey(devedazKey)
{
}

PairingBase::~PairingBase()
{
    logger()->debug("[%s] destroyed", "PairingBase::~PairingBase");
}

void PairingBase::cancel()
{
    // Must be set before the signal. cancelled() aborts a reply in flight, which can run
    // processReply() before emit returns, and that method knows a cancellation only by this value.
    m_error = PairingCancelled;
    emit cancelled();
}

bool PairingBase::tryGetP2pDevedazCert(QString &id, QByteArray &cert)
{
    // Cleared first and filled only after the last call has succeeded, so a false return leaves
    // both outputs empty.
    id.clear();
    cert.clear();
    char uid[64] = {};
    int uidLength = sizeof uid;
    int result = zel_p2p_get_workstation_uid(uid, &uidLength);
    if (result != 0) {
        logger()->debug("[%s] zel_p2p_get_workstation_uid failed.  Error: %d",
                        "PairingBase::tryGetP2pDevedazCert", result);
        return false;
    }
    zel_p2p_certificate certificate = nullptr;
    result = zel_p2p_get_workstation_certificate(&certificate);
    if (result != 0) {
        logger()->debug("[%s] zel_p2p_get_workstation_certificate failed.  Error: %d",
                        "PairingBase::tryGetP2pDevedazCert", result);
        return false;
    }
    QByteArray pem(4096, '\0');
    int pemLength = pem.size();
    result = zel_p2p_certificate_pem(certificate, pem.data(), &pemLength);
    // Freed before the result is looked at, so the failure return below does not leak the handle.
    zel_p2p_free_certificate(certificate);
    if (result != 0) {
        logger()->debug("[%s] zel_p2p_certificate_pem failed.  Error: %d",
                        "PairingBase::tryGetP2pDevedazCert", result);
        return false;
    }
    // The reported length is clamped to the buffer: a negative one gives an empty text, one above
    // 4096 gives 4096 bytes. The id below is clamped to 0 to 63 in the same way.
    pem.truncate(qBound(0, pemLength, pem.size()));
    id = QString::fromUtf8(uid, qBound(0, uidLength, int(sizeof uid) - 1));
    // Percent-encoding keeps the certificate intact as a form value: a "+" from its base64 text
    // becomes %2B and a line feed %0A.
    cert = QUrl::toPercentEncoding(QString::fromUtf8(pem));
    return true;
}

bool PairingBase::tryAddP2pDevicePairing(const QString &pin, const QString &certPem)
{
    if (certPem.isEmpty()) {
        logger()->debug("[%s] invalid certificate returned", "PairingBase::tryAddP2pDevicePairing");
        return false;
    }
    // The UTF-8 temporaries live until the end of this statement, so the pointers are valid only
    // during the call.
    const int result = zel_p2p_add_manual_pairing(pin.toUtf8().constData(), "Vantor",
                                                  certPem.toUtf8().constData());
    if (result != 0) {
        logger()->debug("[%s] Failed to add device certificate",
                        "PairingBase::tryAddP2pDevicePairing");
        return false;
    }
    logger()->debug("[%s] Manual P2P pairing succeeded.", "PairingBase::tryAddP2pDevicePairing");
    // Added to the flags already there: a ManualPairing starts with PairedTessel (2) and ends with
    // 3.
    m_pairingFlags |= PairedP2p;
    return true;
}

// Reads the reply's body once status and content type match, so that body cannot be read again
// afterwards. The page is parsed as XML: markup that is not well formed before the title ends the
// loop and gives false.
bool PairingBase::isCertificateErrorPage(QNetworkReply *reply)
{
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 400 ||
        reply->rawHeader("Content-Type") != "text/html")
        return false;
    QXmlStreamReader xml(reply->readAll());
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() == QXmlStreamReader::StartElement &&
            xml.name() == QLatin1String("title"))
            return xml.readElementText(QXmlStreamReader::IncludeChildElements)
                .contains(QLatin1String("SSL certificate error"));
    }
    return false;
}

void PairingBase::ignoreHostNameMismatches(QNetworkReply *reply, const QList<QSslError> &errors)
{
    QList<QSslError> ignored;
    for (const QSslError &error : errors)
        if (error.error() == QSslError::HostNameMismatch)
            ignored << error;
    reply->ignoreSslErrors(ignored);
}

ManualPairing::ManualPairing(const TesselDevice &device, const QSslCertificate &devedazCertificate,
                             const QSslKey &devedazKey, QObject *parent)
    : PairingBase(device, devedazCertificate, devedazKey, parent),
      m_networkManager(new QNetworkAccessManager(this)), m_retryTimer(new QTimer(this))
{
    m_pairingFlags = PairedTessel; // no passkey pairing on this path
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &ManualPairing::processReply);
    connect(m_networkManager, &QNetworkAccessManager::sslErrors, this,
            &PairingBase::ignoreHostNameMismatches);
    // One timeout stands for one new request; processReply() starts the timer again for each
    // further retry.
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &ManualPairing::sendRequest);
    // Between two attempts there is no reply to abort, so a cancellation in that gap has to stop
    // the timer or another request would go out.
    connect(this, &PairingBase::cancelled, m_retryTimer, &QTimer::stop);
}

ManualPairing::~ManualPairing()
{
    m_retryTimer->stop();
    // Deleting the manager also destroys its running replies. Disconnecting first keeps a last
    // finished signal from calling processReply() on an object that is being destroyed.
    m_networkManager->disconnect(this);
    delete m_networkManager;
}

// Resets the attempt count but not m_error, so an object that was cancelled discards later
// replies. Use a new object for a new pairing.
void ManualPairing::start()
{
    m_attempt = 0;
    sendRequest();
}

// This path has no question for the user to answer, so the call does nothing.
void ManualPairing::confirm(bool) {}

void ManualPairing::sendRequest()
{
    // Counted before sending, so processReply() sees 1 for the first request.
    ++m_attempt;
    logger()->debug("[%s] p2p manual pair, attempt = %d", "ManualPairing::sendRequest", m_attempt);

    QNetworkRequest request(QUrl(QStringLiteral("%1://%2:2708/pairing/sbroker/p2p")
                                     .arg(QStringLiteral("https"), m_device.ipv4Address)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setSslOption(QSsl::SslOptionDisableServerNameIndication, true);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setLocalCertificate(m_devedazCertificate);
    tls.setPrivateKey(m_devedazKey);
    request.setSslConfiguration(tls);

    const QByteArray boundary =
        "---------" + QByteArray::number(QRandomGenerator::global()->bounded(RAND_MAX));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.setRawHeader("User-Agent", "OsmicWebClient ");

    QString id;
    QByteArray cert;
    if (!tryGetP2pDevedazCert(id, cert)) {
        // This can happen inside start() itself, so finished must be connected before start() is
        // called. m_error is left untouched here; the signal's argument tells of the failure.
        emit finished(false);
        return;
    }
    QByteArray body;
    // Two form parts, deviceId and cert. Each opens with "--" and the boundary, a blank line
    // separates its header from its value, and the closing delimiter carries a further "--".
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"deviceId\"\r\n\r\n";
    body += id.toUtf8() + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"cert\"\r\n\r\n";
    body += cert + "\r\n";
    body += "--" + boundary + "--";
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());

    QNetworkReply *reply = m_networkManager->post(request, body);
    // The connection goes away with the reply, so a cancellation reaches only a request that still
    // exists.
    connect(this, &PairingBase::cancelled, reply, &QNetworkReply::abort);
    reply->ignoreSslErrors();
}

void ManualPairing::processReply(QNetworkReply *reply)
{
    // Deferred because the reply is still in use below and by the code that emitted the signal.
    reply->deleteLater();
    if (m_error == PairingCancelled)
        return;
    const QNetworkReply::NetworkError networkError = reply->error();
    if (networkError != QNetworkReply::NoError) {
        logger()->debug("[%s] Error %d: %s", "ManualPairing::processReply", int(networkError),
                        qPrintable(reply->errorString()));
        const bool refused = networkError == QNetworkReply::ConnectionRefusedError;
        // Only a refused connection is retried. With kMaxAttempts at 4, refusals of attempts 1, 2
        // and 3 each start the timer, while the fourth falls through and ends as PairingBlocked.
        // At the default interval that is 30 seconds of waiting in all.
        if (refused && m_attempt < kMaxAttempts) {
            logger()->debug("[%s] Starting re-try timer, proxi down?",
                            "ManualPairing::processReply");
            m_retryTimer->start(m_retryMs);
            return;
        }
        // Without an HTTP answer the attribute is empty and the status is 0, which matches none of
        // the codes below and fails the 400 test of the certificate page. The last branch then
        // decides between a refusal and other socket errors.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 502 || status == 504)
            m_error = PairingProxyError;
        else if (status == 598)
            m_error = PairingDisabledByUser;
        else if (isCertificateErrorPage(reply))
            m_error = PairingAlreadyPaired;
        else
            m_error = refused ? PairingBlocked : PairingSocketError;
        emit finished(false);
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Reached by answers Qt does not count as errors, yet only 200 to 299 can carry the
    // certificate. m_error stays as it was.
    if (status < 200 || status > 299) {
        logger()->debug("[%s] Status: %d", "ManualPairing::processReply", status);
        emit finished(false);
        return;
    }
    const QString pem = QString::fromUtf8(reply->readAll());
    // The body is the phone's certificate. An empty body makes the registration return false, and
    // so the pairing is reported as failed.
    emit finished(tryAddP2pDevicePairing(m_device.pin, pem));
}

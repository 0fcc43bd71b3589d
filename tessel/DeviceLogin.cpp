// The login exchange of the device authentication machine: the states
// "TesselAuth" and "TesselAuthReply", the way into "Success" and out of it.
#include "AppSettings.h"
#include "AutoUpdate.h"
#include "DeviceAuthentication.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "OutsideJson.h"
#include "PairingBase.h"
#include "VantorP2P.h"
#include "auth/EncryptionUtilities.h"
#include "log4qt/Logger.h"
#include "zel_p2p.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStateMachine>
#include <QXmlStreamReader>

#include <limits>

namespace {

Log4Qt::Logger *logger()
{
    return Log4Qt::Logger::rootLogger();
}

// One boundary serves one request: the same value has to go into the Content-Type header and into
// the body, or the phone cannot split the parts.
QByteArray makeBoundary()
{
    return "---------" + QByteArray::number(QRandomGenerator::global()->bounded(RAND_MAX));
}

// The phone's numbers, rounded half up and held within an int.
int rounded(const QJsonValue &value)
{
    return OutsideJson::roundedInt(value.toDouble(), std::numeric_limits<int>::min(),
                                   std::numeric_limits<int>::max());
}

// Password attempts, few enough that their differences cannot overflow.
int attempts(const QJsonValue &value)
{
    // At the extremes, 1000000 - (-1000000) + 1 gives 2000001, which is well within an int.
    return OutsideJson::roundedInt(value.toDouble(), -1000000, 1000000);
}

// A reply body fit for the log: members that carry secrets are masked, and a
// body that is not a JSON object is only measured.
QString loggableBody(const QByteArray &body)
{
    const QJsonDocument document = OutsideJson::parse(body);
    if (!document.isObject())
        return QStringLiteral("<%1 bytes, not a JSON object>").arg(body.size());
    QJsonObject object = document.object();
    // Inserting would also add a member that was absent, so the test keeps the log true to which
    // members the phone sent.
    for (const char *secret : {"token", "ltoken", "password", "cookie"})
        if (object.contains(QLatin1String(secret)))
            object.insert(QLatin1String(secret), QStringLiteral("***"));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool isCertificateErrorPage(QNetworkReply *reply)
{
    return PairingBase::isCertificateErrorPage(reply);
}

} // namespace

// Fills in the address, TLS setup and headers for a POST to the phone's login page. It needs the
// phone's certificate as well as the desktop's own certificate and key; if one is missing or null
// it returns false and leaves the request untouched, so the caller must not send it.
bool DeviceAuthentication::initTesselAuthRequest(QNetworkRequest &request,
                                                 const QByteArray &boundary)
{
    logger()->debug("[%s] now logging into tessel for device pin: %s", __FUNCTION__,
                    qPrintable(m_device.pin));
    // The square brackets are required around an IPv6 address in a URL; without them its colons
    // would be confused with the one before the port.
    const QUrl url(QStringLiteral("%1://[%2]:2708/auth/broker/login")
                       .arg(QStringLiteral("https"), m_device.ipv6Address));
    QSslCertificate deviceCertificate;
    if (!VantorP2P::deviceCertificate(m_device.pin, deviceCertificate)) {
        logger()->debug("[%s] no peer cert", __FUNCTION__);
        return false;
    }
    if (deviceCertificate.isNull()) {
        logger()->debug("[%s] invalid device cert", __FUNCTION__);
        return false;
    }
    const QSharedPointer<QSslCertificate> certificate =
        m_connectionState ? m_connectionState->getDevedazCert() : nullptr;
    const QSharedPointer<QSslKey> key =
        m_connectionState ? m_connectionState->getDevedazKey() : nullptr;
    if (!certificate || certificate->isNull() || !key || key->isNull()) {
        logger()->debug("[%s] invalid device cert", __FUNCTION__);
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(*certificate);
    tls.setPrivateKey(*key);
    // This replaces the default list of authorities, so the phone's certificate is checked against
    // these two and not against the system's roots.
    tls.setCaCertificates({deviceCertificate, *certificate});
    tls.setSslOption(QSsl::SslOptionDisableServerNameIndication, true);
    request.setSslConfiguration(tls);
    request.setUrl(url);
    request.setRawHeader("User-Agent", "OsmicWebClient ");
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    return true;
}

// Builds the multipart form by hand. Each part is a "--" plus boundary line, a header line, an
// empty line and the value, with CRLF line ends throughout. The password part is sent even when
// empty, while token, remember and timeout appear only when they apply. The boundary must be the
// one given to initTesselAuthRequest.
QByteArray DeviceAuthentication::loginBody(const QByteArray &boundary, const QString &password,
                                           const QString &token, bool remember) const
{
    QByteArray body;
    const auto part = [&](const char *name, const QByteArray &value) {
        body += "--" + boundary + "\r\n";
        body += QByteArray("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
        body += value + "\r\n";
    };
    part("password", password.toUtf8());
    part("perimeter", "personal");
    if (!token.isEmpty())
        part("token", token.toUtf8());
    if (remember)
        part("remember", "true");
    // An unset timeout reads as 0 and is left out, as is any value outside 30 to 830: 30 is sent,
    // 29 and 831 are not.
    const int timeout = AppSettings::instance().intValue(m_device.pin, "timeout", 0);
    if (timeout >= 30 && timeout <= 830)
        part("timeout", QByteArray::number(timeout));
    // The trailing "--" marks the end of the form; the parts before it have only the leading one.
    body += "--" + boundary + "--";
    return body;
}

// Sends the login with the password from the event and, if one is stored, the long-term token. The
// stored token is decrypted into m_ltoken first. The state is then left by the reply, or by the
// error posted here when the request cannot be set up.
void DeviceAuthentication::onStateTesselAuthEntered(AuthEvent *e)
{
    progress(5);
    QString ltoken;
    const QString stored = AppSettings::instance().stringValue(m_device.pin, "token2", QString());
    if (!stored.isEmpty())
        ltoken = EncryptionUtilities::decrypt(stored);
    {
        QMutexLocker lock(&m_mutex);
        m_ltoken = ltoken;
    }
    // A stored token turns "remember" on even if the event does not ask for it. A token that
    // decrypts to an empty string counts as none.
    const bool remember = e->remember || !ltoken.isEmpty();
    const QByteArray boundary = makeBoundary();
    QNetworkRequest request;
    if (!initTesselAuthRequest(request, boundary)) {
        // Without the certificates no login can be made: end the run rather
        // than wait in "TesselAuth" for ever.
        postError(AuthError::UsbPairingFailed);
        return;
    }
    const QByteArray body = loginBody(boundary, e->password, ltoken, remember);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    {
        // Set before the request goes out, so that another thread never sees a posted login with
        // the flag still false.
        QMutexLocker lock(&m_mutex);
        m_loginInFlight = true;
    }
    QNetworkReply *reply = m_networkManager->post(request, body);
    // Aborting makes the reply finish, so a cancelled login still comes back through the network
    // manager instead of vanishing.
    connect(this, &DeviceAuthentication::sessionCancelled, reply, &QNetworkReply::abort);
}

// Takes the long-term token from a login reply and stores it encrypted under the phone's pin.
// Without a string "ltoken" member, m_ltoken ends up empty but the stored "token2" stays as it
// was. It locks m_mutex itself, and the mutex is not recursive, so a caller holding it would
// deadlock.
void DeviceAuthentication::saveLongTermToken(const QJsonObject &reply)
{
    QMutexLocker lock(&m_mutex);
    m_ltoken.clear();
    const QJsonValue value = reply.value(QLatin1String("ltoken"));
    if (value.isString()) {
        m_ltoken = value.toString();
        AppSettings::instance().setStringValue(m_device.pin, "token2",
                                               EncryptionUtilities::encrypt(m_ltoken));
    }
}

// Turns the login reply into the next event. The event starts as an error event with no error set;
// the branches below fill in the error, or change the code to success, challenge or a new
// discovery. Once created, it is either posted or deleted on each way out, and the reply is
// released with deleteLater.
void DeviceAuthentication::onStateTesselAuthReplyEntered(AuthEvent *e)
{
    {
        QMutexLocker lock(&m_mutex);
        m_loginInFlight = false;
    }
    QNetworkReply *reply = e->reply;
    // An event without a reply stands for a request that was aborted, so there is nothing to read.
    if (!reply) {
        handleAbortedRequest();
        return;
    }
    AuthEvent *next = newEvent(AuthEvent::AuthCodeError);
    next->error = AuthError::None;
    const int err = reply->error();

    bool keepToken = false;
    bool logout = false;
    {
        // The flags are copied out under a short lock, because saveLongTermToken and the later
        // block lock the same mutex again.
        QMutexLocker lock(&m_mutex);
        keepToken = m_cancelKeepsToken;
        logout = m_cancelLogout;
    }
    // This comes before the error handling because the run has already been cancelled: neither an
    // error nor a success is reported, and only a long-term token in the reply is worth keeping.
    if (keepToken) {
        if (err == QNetworkReply::NoError)
            saveLongTermToken(OutsideJson::parse(reply->readAll()).object());
        {
            QMutexLocker lock(&m_mutex);
            m_cancelKeepsToken = false;
            m_cancelLogout = false;
        }
        delete next;
        reply->deleteLater();
        // A cancel with logout that came in while the login was under way is
        // not lost: the phone is logged out before the machine goes idle.
        if (logout)
            sendLogout();
        cancelLogin(false);
        return;
    }

    if (err != QNetworkReply::NoError) {
        // Without an HTTP answer the attribute is empty and the status reads as 0, which matches
        // none of the codes below and ends as LoginNoAnswer unless the connection was refused.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        logger()->debug("[%s] Network Error loading from sys.loom - error %d, status %d: %s",
                        __FUNCTION__, err, status, qPrintable(reply->errorString()));
        if (err == QNetworkReply::ConnectionRefusedError) {
            next->error = AuthError::WebServerNoAnswer;
        } else if (status == 400 && isCertificateErrorPage(reply)) {
            // The first and second such pages only send the machine back to discovery. The third
            // also marks the phone as not paired before going there, and restarts the count.
            if (++m_certErrorReplies >= 3) {
                AppSettings::instance().setIntValue(m_device.pin, "paired", 0);
                m_certErrorReplies = 0;
            }
            next->code = AuthEvent::AuthCodeDiscover;
        } else if (status == 502 || status == 504) {
            next->error = AuthError::ProxyNoAnswer;
        } else if (status == 598) {
            next->error = AuthError::DisabledByUser;
        } else {
            next->error = AuthError::LoginNoAnswer;
        }
    } else {
        m_server = QString::fromUtf8(reply->rawHeader("Server"));
        logger()->debug("[%s] Device is running %s", __FUNCTION__, qPrintable(m_server));
        const QStringList serverParts = m_server.split(QLatin1Char('/'));
        // A header such as "name/1.2" splits into two parts and gives version 1.2. With no slash,
        // or more than one, a default Version is used. The result matters only for the update
        // lookup further down.
        const Version serverVersion =
            serverParts.size() == 2 ? Version(serverParts.at(1)) : Version();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status <= 299) {
            logger()->debug("[%s] Network response sys.loom loaded %d", __FUNCTION__, status);
            const QByteArray body = reply->readAll();
            const QJsonDocument document = OutsideJson::parse(body);
            if (!document.isObject()) {
                logger()->debug("[%s] json parse error, response: %s", __FUNCTION__,
                                qPrintable(loggableBody(body)));
                next->error = AuthError::LoginRejected;
            } else {
                const QJsonObject object = document.object();
                // Region and locale are replaced only by strings; if the member is missing or of
                // another type, the earlier value stays.
                if (object.value(QLatin1String("region")).isString())
                    m_region = object.value(QLatin1String("region")).toString();
                if (object.value(QLatin1String("locale")).isString())
                    m_locale = object.value(QLatin1String("locale")).toString();
                m_isCorpLiable = object.value(QLatin1String("isCorpLiable")).toBool(false);
                // This case ends the login before the platform version, the error code and the
                // tokens are looked at, so nothing from the reply is stored in the settings.
                if (object.value(QLatin1String("isAdarp")).toBool(false) && m_isCorpLiable) {
                    next->error = AuthError::CorpLiableAdarp;
                    post(next);
                    reply->deleteLater();
                    return;
                }
                logger()->debug("[%s] Device has region %s, locale %s", __FUNCTION__,
                                qPrintable(m_region), qPrintable(m_locale));
                const QJsonValue codeValue = object.value(QLatin1String("error"));
                // A missing or non-numeric "error" counts as 0, which is the success code, so
                // success still depends on the token check below.
                const int code = codeValue.isDouble() ? rounded(codeValue) : 0;
                const QJsonValue levelValue = object.value(QLatin1String("platformVersion"));
                const double levelNumber = levelValue.isDouble() ? levelValue.toDouble() : 0;
                // Only whole numbers count, unlike the rounded values elsewhere: 2.0 gives level
                // 2, but 2.5 is cut to 2, differs from the original and gives 0. A missing version
                // also gives 0, and both end as LoomUpgradeRequired.
                const int level = levelNumber == int(levelNumber) ? int(levelNumber) : 0;
                // The version is judged before the error code, so a phone at another level is
                // turned away even if it accepted the password, and its tokens are not kept.
                if (level < 2) {
                    logger()->debug("[%s] not at the minimum required vpk version", __FUNCTION__);
                    next->error = AuthError::LoomUpgradeRequired;
                } else if (level > 2) {
                    logger()->debug("[%s] not at a comptible version with the desktop version",
                                    __FUNCTION__);
                    next->error = AuthError::DesktopUpgradeRequired;
                    // The extra argument is the download address, or the display address if there
                    // is no download. It stays empty without an updater or a valid record, and the
                    // error is reported all the same.
                    if (m_autoUpdate) {
                        const UpdateInfo record = m_autoUpdate->updateInfoFor(serverVersion);
                        if (record.valid)
                            next->errorAuxArg = record.downloadUrl.isEmpty() ? record.displayUrl
                                                                             : record.downloadUrl;
                    }
                } else if (code == 0) {
                    saveLongTermToken(object);
                    const QJsonValue token = object.value(QLatin1String("token"));
                    if (!token.isString()) {
                        logger()->debug("[%s] invalid token", __FUNCTION__);
                        logger()->debug("[%s] response: %s", __FUNCTION__,
                                        qPrintable(loggableBody(body)));
                        next->error = AuthError::LoginRejected;
                    } else {
                        const QJsonValue timeout = object.value(QLatin1String("timeout"));
                        // Wrong or missing types fall back to defaults here instead of failing the
                        // login: 900 for the timeout and true for auto-renew.
                        m_timeout = timeout.isDouble() ? rounded(timeout) : 900;
                        const QJsonValue pword = object.value(QLatin1String("pword"));
                        m_autoRenew = pword.isBool() ? pword.toBool() : true;
                        m_cookie = QStringLiteral("Authi_P=") + token.toString();
                        // From here the event is no longer an error event; posting it leads to
                        // onTransitionToSuccess, which reads the members set just above.
                        next->code = AuthEvent::AuthCodeSuccess;
                        if (m_isCorpLiable) {
                            logger()->debug(
                                "[%s] CorpLiable device, so send the workspace unlocked event.",
                                __FUNCTION__);
                            if (m_invoke)
                                m_invoke->sendWorkspaceUnlocked(true);
                        }
                    }
                } else if (code == 1) {
                    const QJsonValue current = object.value(QLatin1String("currentAttempt"));
                    const QJsonValue remote = object.value(QLatin1String("remoteAttempts"));
                    if (current.isDouble() && remote.isDouble()) {
                        // The phone counts the coming try: with currentAttempt 3 and
                        // remoteAttempts 10, 2 tries have failed and 10 - 3 + 1 = 8 remain, the
                        // coming one included. Both numbers are required, otherwise the reply is
                        // treated as a rejected login.
                        m_failedAttempts = attempts(current) - 1;
                        m_remainingAttempts = attempts(remote) - attempts(current) + 1;
                        next->code = AuthEvent::AuthCodeChallenge;
                    } else {
                        logger()->debug("[%s] invalid response: %s", __FUNCTION__,
                                        qPrintable(loggableBody(body)));
                        next->error = AuthError::LoginRejected;
                    }
                } else if (code == 3) {
                    logger()->debug("[%s] maximum password attempts exceeded", __FUNCTION__);
                    next->error = AuthError::PasswordAttemptsExhausted;
                } else {
                    logger()->debug("[%s] an error occurred: %d", __FUNCTION__, code);
                    next->error = AuthError::LoginRejected;
                }
            }
        }
    }
    post(next);
    reply->deleteLater();
}

// Copies what the reply state gathered into m_device and announces it. All fields have to be
// filled in before the signal, since listeners receive m_device as it is at that moment.
void DeviceAuthentication::onTransitionToSuccess(AuthEvent *)
{
    Log4Qt::Logger::logger(QStringLiteral("vovad_uzividaza!"))
        ->info(QStringLiteral("login succeeded, connected! (%1)").arg(m_device.pin));
    m_firstSeen.remove(m_device.pin);
    m_device.token = m_cookie;
    {
        // Only m_ltoken needs the lock here, and it is released before the signal, so a slot
        // called directly can take the mutex itself.
        QMutexLocker lock(&m_mutex);
        m_device.ltoken = m_ltoken;
    }
    // This field receives the "Server" header text, not the "platformVersion" number from the JSON
    // reply.
    m_device.platformVersion = m_server;
    m_device.autoRenew = m_autoRenew;
    m_device.timeout = m_timeout;
    m_device.locale = m_locale;
    m_device.region = m_region;
    emit loginSucceeded(m_device);
}

// The logout is a POST to the login address with an empty password and neither token nor
// "remember". It uses m_device for the address, certificate and pin, so m_device must still
// describe the phone that is to be logged out.
void DeviceAuthentication::sendLogout()
{
    const QByteArray boundary = makeBoundary();
    QNetworkRequest request;
    // If the certificates are missing no request is sent, but the steps after this block run
    // regardless: the stored token is emptied and the workspace is reported as locked.
    if (initTesselAuthRequest(request, boundary)) {
        const QByteArray body = loginBody(boundary, QString(), QString(), false);
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        auto *manager = new QNetworkAccessManager(this);
        // The manager is made for this one request, so its signals have to be connected here; the
        // answer then arrives in onNetworkReply like other replies.
        connect(manager, &QNetworkAccessManager::finished, this,
                &DeviceAuthentication::onNetworkReply);
        connect(manager, &QNetworkAccessManager::sslErrors, this, &DeviceAuthentication::sslErrors);
        manager->post(request, body);
    }
    AppSettings::instance().setStringValue(m_device.pin, "token2", QString());
    logger()->debug("[%s] send the workspace locked event.", __FUNCTION__);
    if (m_invoke)
        m_invoke->sendWorkspaceUnlocked(false);
}

// Leaving "Success" does not by itself log the phone out; only an event that carries the logout
// flag does, and otherwise the stored token remains for the next login.
void DeviceAuthentication::onStateSuccessExited(AuthEvent *e)
{
    if (e->logout)
        sendLogout();
}

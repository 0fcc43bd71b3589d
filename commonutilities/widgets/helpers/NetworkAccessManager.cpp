/*
 * Prepares each request of the manager, times its reply and keeps the TLS setup that requests
 * carry. createRequest copies the request, adds the shared TLS configuration, headers and cache
 * attributes, then tries the file transfer route and falls back to Qt's own HTTP stack. It stamps
 * the reply with its start time, from which onFinished feeds the usage counters and, with traffic
 * logging on, onReplyFinished logs the elapsed milliseconds. The TLS configuration is one static
 * object for the whole process; addDevedazCert builds it and addDeviceCert extends it, so
 * addDevedazCert has to run first.
 */
#include "NetworkAccessManager.h"

#include "FileTransferEngine.h"
#include "FileTransferReply.h"
#include "StandardPaths.h"
#include "debugconfig/TesselConfig.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkDiskCache>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

const QString kDashes = QString(83, QLatin1Char('-'));
// The closing bracket ends an IPv6 literal in a URL, so hosts written without brackets don't
// match. The digits have to agree with kPhonePortNumber, which onFinished compares against.
const char kPhonePort[] = "]:2708";
constexpr int kPhonePortNumber = 2708;

QSslConfiguration &shared()
{
    // Created on the first call, so it doesn't depend on the initialization order of other static
    // objects. Returning a reference lets setSharedSslConfiguration replace the object in place.
    static QSslConfiguration configuration;
    return configuration;
}

// Headers whose values carry credentials: their names are logged, never their values.
bool isSecretHeader(const QByteArray &name)
{
    // Entries have to be in lower case, because the name is lowered before the comparison:
    // "Set-Cookie" becomes "set-cookie" and matches.
    static const char *secret[] = {"cookie", "set-cookie", "authorization", "proxy-authorization"};
    const QByteArray lower = name.toLower();
    for (const char *s : secret) {
        if (lower == s)
            return true;
    }
    return false;
}

void logHeader(const QByteArray &name, const QByteArray &value)
{
    qDebug().noquote() << QString::fromLatin1(name) + QStringLiteral(": ") +
                              (isSecretHeader(name) ? QStringLiteral("<hidden>")
                                                    : QString::fromUtf8(value));
}

// "number:value" for a known header that has a value; cookies stay hidden.
void logKnownHeader(int header, const QVariant &value)
{
    QString text = value.toString();
    // A cookie value holds a list of cookies, for which toString() gives an empty text. Its
    // presence is therefore judged by isNull(), or the header would be missing from the log
    // instead of showing as hidden.
    if (header == QNetworkRequest::CookieHeader || header == QNetworkRequest::SetCookieHeader)
        text = value.isNull() ? QString() : QStringLiteral("<hidden>");
    if (!text.isEmpty())
        qDebug().noquote() << QString::number(header) + QLatin1Char(':') + text;
}

// Reads one private key from PEM text; a fresh native handle per call.
EVP_PKEY *readPrivateKey(BIO *bio)
{
    // Moves the BIO past the key it reads and returns null when no key can be parsed. The caller
    // owns the returned handle.
    return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
}

} // namespace

NetworkAccessManager::NetworkAccessManager(QObject *parent) : QNetworkAccessManager(parent)
{
    // Without a cache object, the cache attributes that createRequest sets have nothing to act on.
    // The manager owns the cache and deletes it.
    if (!TesselConfig::debugNoCache()) {
        auto *cache = new QNetworkDiskCache(this);
        cache->setCacheDirectory(StandardPaths::dataPath() + QStringLiteral("/cache"));
        setCache(cache);
        qDebug() << "NetworkAccessManager::NetworkAccessManager"
                 << "Dir: " << cache->cacheDirectory();
    }
    // Both signals come from the manager itself, so one connection each covers the replies of
    // either route, Qt's or the transfer engine's.
    connect(this, &QNetworkAccessManager::sslErrors, this, &NetworkAccessManager::handleSslErrors);
    connect(this, &QNetworkAccessManager::finished, this, &NetworkAccessManager::onFinished);
}

// Out of line: the transfer engine is complete here.
NetworkAccessManager::~NetworkAccessManager() = default;

QSslConfiguration NetworkAccessManager::sharedSslConfiguration()
{
    return shared();
}

void NetworkAccessManager::setSharedSslConfiguration(const QSslConfiguration &configuration)
{
    // Requests already created hold their own copy of the old configuration; the new one reaches
    // requests created from here on.
    shared() = configuration;
}

QString NetworkAccessManager::operationName(int operation)
{
    switch (operation) {
    case HeadOperation:
        return QStringLiteral("HEAD");
    case GetOperation:
        return QStringLiteral("GET");
    case PutOperation:
        return QStringLiteral("PUT");
    case PostOperation:
        return QStringLiteral("POST");
    case DeleteOperation:
        return QStringLiteral("DELETE");
    case CustomOperation:
        return QStringLiteral("CUSTOM");
    default:
        return QString();
    }
}

QString NetworkAccessManager::shortUrl(const QString &url)
{
    // The text after the last match is kept. sizeof counts the terminating zero, hence the -1: in
    // "x]:2708/a?b=1" the match is at 1, so mid(1 + 7 - 1) gives "/a?b=1". A URL without the
    // marker comes back whole.
    const int at = url.lastIndexOf(QLatin1String(kPhonePort));
    if (at < 0)
        return url;
    return url.mid(at + int(sizeof(kPhonePort)) - 1);
}

bool NetworkAccessManager::isNoStorePath(const QString &path)
{
    // The two broker paths match anywhere in the path, the others just at its start:
    // "/x/tesselcore/broker/a" is a match, "/x/tesselcore/device/a" is not. The trailing slash
    // counts too, so "/tesselcore/device" alone doesn't match.
    return path.contains(QLatin1String("/tesselcore/broker/")) ||
           path.contains(QLatin1String("/tesselcore/sbroker/")) ||
           path.startsWith(QLatin1String("/tesselcore/parley/files/")) ||
           path.startsWith(QLatin1String("/tesselcore/device/")) ||
           path.startsWith(QLatin1String("/tesselcore/tessel/locale/")) ||
           path.startsWith(QLatin1String("/tesselcore/tessel/locale_region/"));
}

QStringList NetworkAccessManager::counterGroups(int operation, const QUrl &url)
{
    // The query isn't part of path(), so it adds no groups; a question mark can only come from an
    // encoded %3F that decoding restored. A GET of "/tesselcore/device/info" gives OS_Win, GET,
    // tesselcore, device, info.
    static const QRegularExpression separators(QStringLiteral("\\/|\\?"));
    QStringList groups{QStringLiteral("OS_Win"), operationName(operation)};
    groups += url.adjusted(QUrl::RemoveFragment)
                  .path(QUrl::FullyDecoded)
                  .split(separators, Qt::SkipEmptyParts);
    return groups;
}

QNetworkReply *NetworkAccessManager::createRequest(Operation op, const QNetworkRequest &original,
                                                   QIODevice *outgoingData)
{
    QNetworkRequest request(original);
    // Replaces whatever TLS configuration the caller put on the request. An empty locale or
    // region, by contrast, leaves the caller's own header as it was.
    request.setSslConfiguration(sharedSslConfiguration());
    if (!m_locale.isEmpty())
        request.setRawHeader("Accept-Language", m_locale.toUtf8());
    if (!m_region.isEmpty())
        request.setRawHeader("TesselRegion", m_region.toUtf8());

    // The path is decoded first, so that an encoded spelling such as "/tesselcore/%64evice/x" is
    // recognized as well.
    const bool noStore = isNoStorePath(request.url().path(QUrl::FullyDecoded));
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, !noStore);
    if (op == PostOperation) {
        // A POST bypasses the cache when loading, and Qt may buffer its body, even if the caller
        // asked otherwise. The other operations may use a cached entry that is still current.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, false);
    } else {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::PreferNetwork);
    }

    // The value has to be a real bool: a number such as 1 stored under the same attribute by other
    // code doesn't select the transfer route. A null result from createFileTransfer sends the
    // request on to Qt's stack.
    const QVariant fileTransfer = request.attribute(FileTransferAttribute);
    QNetworkReply *reply = fileTransfer.userType() == QMetaType::Bool && fileTransfer.toBool()
                               ? createFileTransfer(op, request, outgoingData)
                               : nullptr;
    if (!reply)
        reply = QNetworkAccessManager::createRequest(op, request, outgoingData);
    // Set before the reply is handed out, since both finish handlers compute the elapsed time from
    // this property.
    reply->setProperty("t0", QDateTime::currentMSecsSinceEpoch());
    if (TesselConfig::debugHttpTraffic()) {
        dumpRequest(op, reply);
        connect(reply, &QNetworkReply::finished, this, &NetworkAccessManager::onReplyFinished);
    }
    // Connected for replies of both routes, so one cancel() reaches them alike. Qt drops the
    // connection when the reply is destroyed.
    connect(this, &NetworkAccessManager::cancel, reply, &QNetworkReply::abort);
    return reply;
}

bool NetworkAccessManager::reachesDirectly(const QUrl &url) const
{
    // The manager's own proxy decides if one is set. DefaultProxy means none is, or that a factory
    // chooses, so the manager's factory is asked first and the application-wide settings
    // otherwise.
    const QNetworkProxyQuery query(url);
    QNetworkProxy chosen = proxy();
    if (chosen.type() == QNetworkProxy::DefaultProxy) {
        // Just the first proposal counts. An empty list yields a default-constructed proxy, whose
        // type is DefaultProxy, so the URL then counts as not directly reachable.
        chosen = (proxyFactory() ? proxyFactory()->queryProxy(query)
                                 : QNetworkProxyFactory::proxyForQuery(query))
                     .value(0);
    }
    return chosen.type() == QNetworkProxy::NoProxy;
}

QNetworkReply *NetworkAccessManager::createFileTransfer(Operation op,
                                                        const QNetworkRequest &request,
                                                        QIODevice *outgoingData)
{
    // Through a proxy, with a redirection policy or a transfer time-out the
    // request stays with Qt's HTTP stack, which implements them.
    if (redirectPolicy() != QNetworkRequest::ManualRedirectPolicy || transferTimeout() > 0 ||
        !FileTransferReply::canCarry(op, request, outgoingData) || !reachesDirectly(request.url()))
        return nullptr;
    // The engine is created with the first request that qualifies and kept for later ones, so a
    // manager without file transfers doesn't start one. If it turns out invalid, this and later
    // transfers go through Qt's stack.
    if (!m_transferEngine)
        m_transferEngine = std::make_shared<FileTransferEngine>();
    if (!m_transferEngine->isValid())
        return nullptr;
    // QNetworkAccessManager connects the reply it is handed back from here
    // to its own signals (finished, sslErrors), as for any reply.
    return new FileTransferReply(m_transferEngine, op, request, outgoingData, cookieJar(), this);
}

void NetworkAccessManager::dumpHeaders(const QNetworkRequest &request)
{
    // The known headers are numbered from 0 without gaps, so counting up to UserAgentHeader visits
    // each one in that range; unset ones have an empty value and are skipped by logKnownHeader.
    for (int header = 0; header <= QNetworkRequest::UserAgentHeader; ++header)
        logKnownHeader(header, request.header(static_cast<QNetworkRequest::KnownHeaders>(header)));
}

void NetworkAccessManager::dumpRawHeaders(const QList<QPair<QByteArray, QByteArray>> &headers)
{
    for (const auto &header : headers)
        logHeader(header.first, header.second);
}

void NetworkAccessManager::dumpRequest(Operation op, const QNetworkReply *reply)
{
    // Read back from the reply rather than from the caller's request, so the log shows the headers
    // and attributes that createRequest added.
    const QNetworkRequest &request = reply->request();
    qDebug() << "";
    qDebug().noquote() << QStringLiteral(">> ") + operationName(op) + QStringLiteral(": ") +
                              shortUrl(reply->url().toString());
    qDebug().noquote() << kDashes;
    dumpHeaders(request);
    QList<QPair<QByteArray, QByteArray>> raw;
    for (const QByteArray &name : request.rawHeaderList())
        raw.append({name, request.rawHeader(name)});
    dumpRawHeaders(raw);
    qDebug() << "CacheLoadControlAttribute:"
             << request.attribute(QNetworkRequest::CacheLoadControlAttribute).toInt();
    qDebug() << "DoNotBufferUploadDataAttribute:"
             << request.attribute(QNetworkRequest::DoNotBufferUploadDataAttribute).toBool();
    qDebug() << "CacheSaveControlAttribute"
             << request.attribute(QNetworkRequest::CacheSaveControlAttribute).toBool();
}

void NetworkAccessManager::onReplyFinished()
{
    // sender() is set only while a signal is being delivered, so a direct call returns here
    // without effect.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - reply->property("t0").toLongLong();
    qDebug() << "";
    qDebug().noquote()
        << QStringLiteral("<< ") +
               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString() +
               QLatin1Char('/') +
               reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString() +
               QLatin1Char(' ') + QString::number(elapsed) + QStringLiteral(" ms") +
               QLatin1Char(' ') + shortUrl(reply->url().toString()) + QStringLiteral(" SPDY:") +
               reply->attribute(QNetworkRequest::SpdyWasUsedAttribute).toString() +
               QStringLiteral(" Pipelining:") +
               reply->attribute(QNetworkRequest::HttpPipeliningWasUsedAttribute).toString();
    qDebug().noquote() << kDashes;
    if (reply->error() != QNetworkReply::NoError)
        qDebug() << "error:" << int(reply->error());
    for (int header = 0; header <= QNetworkRequest::UserAgentHeader; ++header)
        logKnownHeader(header, reply->header(static_cast<QNetworkRequest::KnownHeaders>(header)));
    dumpRawHeaders(reply->rawHeaderPairs());
    // peek leaves the bytes in the reply, so whoever reads the body still gets it from the start.
    // The log shows at most 128 bytes.
    const QByteArray body = reply->peek(128);
    if (!body.isEmpty())
        qDebug() << "response:" << body;
    qDebug() << "Came from cache:"
             << reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
    // The reply lives on until the event loop carries out the deletion; disconnecting keeps a
    // cancel() emitted in between from calling abort() on it.
    disconnect(this, &NetworkAccessManager::cancel, reply, &QNetworkReply::abort);
    reply->deleteLater();
}

void NetworkAccessManager::handleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    // The phone is reached by an address its certificate does not name; trust
    // rests on the certificate list alone.
    QList<QSslError> ignored;
    // Errors of other kinds are left out of the list, so they still end the connection: a name
    // mismatch together with an expired certificate fails.
    for (const QSslError &error : errors) {
        if (error.error() == QSslError::HostNameMismatch)
            ignored.append(error);
    }
    // Has to happen before this slot returns, because the handshake goes on or fails as soon as
    // the sslErrors signal has been delivered.
    reply->ignoreSslErrors(ignored);
}

void NetworkAccessManager::onFinished(QNetworkReply *reply)
{
    // A URL without an explicit port gives -1 and isn't counted. A reply without the NoPexa
    // property reads as false and is counted if its port fits.
    if (reply->property("NoPexa").toBool() || reply->url().port(-1) != kPhonePortNumber)
        return;
    const QVariant t0 = reply->property("t0");
    const qint64 elapsed =
        QDateTime::currentMSecsSinceEpoch() - (t0.isValid() ? t0.toLongLong() : 0);
    // The same groups serve the latency and both counters, so each counted reply adds one latency
    // value, one of the two acceleration counters and one of the two cache counters.
    const QStringList groups = counterGroups(reply->operation(), reply->url());
    m_counters.countLatency(groups, elapsed);
    const bool accelerated =
        reply->attribute(QNetworkRequest::SpdyWasUsedAttribute).toBool() ||
        reply->attribute(QNetworkRequest::HttpPipeliningWasUsedAttribute).toBool();
    m_counters.incrementCounter(groups, accelerated ? QStringLiteral("Accelerated")
                                                    : QStringLiteral("Un-Accelerated"));
    const bool fromCache = reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
    m_counters.incrementCounter(groups, fromCache ? QStringLiteral("From-Cache")
                                                  : QStringLiteral("Not-From-Cache"));
}

void NetworkAccessManager::addDevedazCert(const QString &certificatePem,
                                          const QString &privateKeyPem)
{
    static const char kWhere[] = "NetworkAccessManager::addDevedazCert";
    // Runs before any check, so a failing call has still dropped the device certificates and reset
    // both member configurations. The shared configuration stays as it was, because it is replaced
    // only at the end.
    m_certificates.clear();
    m_requestConfiguration = QSslConfiguration::defaultConfiguration();
    m_defaultConfiguration = QSslConfiguration::defaultConfiguration();

    const QSslCertificate certificate(certificatePem.toUtf8(), QSsl::Pem);
    if (certificate.isNull()) {
        qDebug("[%s] error: null desktop certificate", kWhere);
        return;
    }
    m_certificates.append(certificate);
    // Replaces the CA list taken from the default configuration instead of adding to it, so the
    // system's authorities no longer count for these two configurations.
    m_requestConfiguration.setCaCertificates(m_certificates);
    m_defaultConfiguration.setCaCertificates(m_certificates);
    m_requestConfiguration.setLocalCertificate(certificate);
    m_defaultConfiguration.setLocalCertificate(certificate);

    const QByteArray keyBytes = privateKeyPem.toUtf8();
    // The BIO reads straight from keyBytes without copying, so the array has to outlive it.
    BIO *bio = BIO_new_mem_buf(keyBytes.constData(), keyBytes.size());
    if (!bio) {
        qDebug("[%s] error: failed to allocate bio mem", kWhere);
        return;
    }
    // Two reads give two native keys, one for each configuration: a key made
    // from a native handle owns it.
    EVP_PKEY *first = readPrivateKey(bio);
    // Rewinds the BIO to the start of the text; otherwise the second read would begin after the
    // key and find none.
    BIO_reset(bio);
    EVP_PKEY *second = readPrivateKey(bio);
    BIO_free(bio);
    // One read may have succeeded while the other failed. EVP_PKEY_free accepts null, so both
    // handles can be passed without a check.
    if (!first || !second) {
        EVP_PKEY_free(first);
        EVP_PKEY_free(second);
        qDebug("[%s] error: failed to initialize private key", kWhere);
        return;
    }
    const QSslKey requestKey(Qt::HANDLE(first), QSsl::PrivateKey);
    const QSslKey defaultKey(Qt::HANDLE(second), QSsl::PrivateKey);
    if (requestKey.isNull() || defaultKey.isNull()) {
        qDebug("[%s] error: null desktop private key", kWhere);
        return;
    }
    m_requestConfiguration.setPrivateKey(requestKey);
    m_defaultConfiguration.setPrivateKey(defaultKey);
    m_requestConfiguration.setSslOption(QSsl::SslOptionDisableCompression, false);
    m_defaultConfiguration.setSslOption(QSsl::SslOptionDisableCompression, false);

    QSslConfiguration processDefault = QSslConfiguration::defaultConfiguration();
    processDefault.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(processDefault);

    // Published last, when certificate and key are both in place, so new requests don't pick up a
    // half-built configuration.
    setSharedSslConfiguration(m_requestConfiguration);
    QSslConfiguration::setDefaultConfiguration(m_defaultConfiguration);
}

void NetworkAccessManager::addDeviceCert(const QString &certificatePem)
{
    const QSslCertificate certificate(certificatePem.toUtf8(), QSsl::Pem);
    if (certificate.isNull()) {
        qDebug("[%s] error: null device certificate", "NetworkAccessManager::addDeviceCert");
        return;
    }
    m_certificates.append(certificate);
    // A configuration is a value, and the shared and default ones are copies. Changing the members
    // alone would have no effect on new requests, so both are published again after each added
    // certificate.
    m_requestConfiguration.setCaCertificates(m_certificates);
    m_defaultConfiguration.setCaCertificates(m_certificates);
    setSharedSslConfiguration(m_requestConfiguration);
    QSslConfiguration::setDefaultConfiguration(m_defaultConfiguration);
    QSslConfiguration processDefault = QSslConfiguration::defaultConfiguration();
    processDefault.addCaCertificates(m_certificates);
    QSslConfiguration::setDefaultConfiguration(processDefault);
}

void NetworkAccessManager::dbgPrintReply(const QNetworkReply *reply)
{
    // Stops at SetCookieHeader, which has the number 5, so this prints fewer known headers than
    // dumpHeaders.
    for (int header = 0; header <= 5; ++header)
        dbgPrintNetworkHeader(reply->header(static_cast<QNetworkRequest::KnownHeaders>(header)),
                              static_cast<QNetworkRequest::KnownHeaders>(header));
    dumpRawHeaders(reply->rawHeaderPairs());
}

void NetworkAccessManager::dbgPrintNetworkHeader(const QVariant &value,
                                                 QNetworkRequest::KnownHeaders header)
{
    logKnownHeader(header, value);
}

/*
 * Turns Qt's asynchronous network replies into blocking calls to the simulated phone. The
 * constructor fixes one TLS setup, request() sends it along and parses the answer, and the other
 * methods each name an endpoint and pick one field from the object. Waiting runs a nested event
 * loop, so the caller's own timers and slots may fire during a call.
 */
#include "qt/PhoneControl.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslKey>
#include <QTimer>

#include <memory>

PhoneControl::PhoneControl(const QUrl &origin, const QString &phoneCertificatePem,
                           const phonesim::KeyPair &desktop)
    : m_origin(origin), m_tls(QSslConfiguration::defaultConfiguration())
{
    // Replaces the default authorities instead of adding to them, so a certificate from a public
    // authority is refused too.
    m_tls.setCaCertificates(QSslCertificate::fromData(phoneCertificatePem.toLatin1()));
    if (desktop.valid()) {
        m_tls.setLocalCertificate(
            QSslCertificate(QByteArray::fromStdString(desktop.certificatePem), QSsl::Pem));
        m_tls.setPrivateKey(
            QSslKey(QByteArray::fromStdString(desktop.privateKeyPem), QSsl::Rsa, QSsl::Pem));
    }
    QObject::connect(&m_manager, &QNetworkAccessManager::sslErrors, &m_manager,
                     [](QNetworkReply *reply, const QList<QSslError> &errors) {
                         // The phone is reached by an address its certificate
                         // does not name; trust rests on the certificate alone.
                         QList<QSslError> mismatches;
                         for (const QSslError &error : errors) {
                             if (error.error() == QSslError::HostNameMismatch)
                                 mismatches << error;
                         }
                         // Passes over the listed errors only: any other, such as an unknown
                         // issuer, still fails the request. This has to happen inside the signal
                         // handler, before the handshake is decided.
                         reply->ignoreSslErrors(mismatches);
                     });
}

QJsonObject PhoneControl::request(const QByteArray &method, const QString &path,
                                  const QByteArray &body)
{
    QUrl url = m_origin;
    // Takes a bare path: a "?" in it would be percent-encoded, not start a query.
    url.setPath(path);
    QNetworkRequest request(url);
    request.setSslConfiguration(m_tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // The unique_ptr deletes the reply on return, which also aborts a request that ran out of
    // time.
    std::unique_ptr<QNetworkReply> reply(body.isEmpty()
                                             ? m_manager.sendCustomRequest(request, method)
                                             : m_manager.sendCustomRequest(request, method, body));
    // A reply that has already finished will not signal again, and the loop would then sit out the
    // whole of kPatienceMs.
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(kPatienceMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // A timeout, a refused connection and a body that is not JSON all end as an empty object, so
    // callers get an empty token or array. The HTTP status is not looked at.
    return QJsonDocument::fromJson(reply->readAll()).object();
}

QString PhoneControl::issueToken(const QString &perimeter)
{
    const QJsonObject issue{
        {QStringLiteral("issue"), QJsonObject{{QStringLiteral("perimeter"), perimeter}}}};
    return request("POST", QStringLiteral("/phonesim/renew"), QJsonDocument(issue).toJson())
        .value(QStringLiteral("token"))
        .toString();
}

QJsonArray PhoneControl::pageLog()
{
    return request("GET", QStringLiteral("/phonesim/pagelog"))
        .value(QStringLiteral("entries"))
        .toArray();
}

void PhoneControl::clearPageLog()
{
    request("DELETE", QStringLiteral("/phonesim/pagelog"));
}

QJsonArray PhoneControl::counterPosts()
{
    return request("GET", QStringLiteral("/phonesim/counters"))
        .value(QStringLiteral("posts"))
        .toArray();
}

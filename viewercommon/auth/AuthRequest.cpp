/*
 * Posts a token to the renewal URL as a multipart form and turns the phone's reply into a
 * renewResponse signal. renew builds the form and ties the new reply to two slots: onReadyRead
 * cuts off an answer that grows too long, and onFinished sorts out failures before readAnswer
 * judges the body. No reply pointer is kept; the slots find theirs through sender(), and cancel
 * reaches a running one through the cancelled signal.
 */
#include "AuthRequest.h"

#include "AuthCookieJar.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {

// Marks a reply that onReadyRead aborted for its length, since that abort gives the same error
// code as cancel.
const char kTooLarge[] = "authRequestTooLarge";

// The phone's JSON enters here, and only here in the token renewal.
QJsonDocument parsePhoneJson(const QByteArray &body, QJsonParseError *error)
{
    return QJsonDocument::fromJson(body, error);
}

// A JSON number rounded to an int, clamped first so that no value overflows.
int roundedNumber(double value)
{
    return int(std::lround(std::clamp(value, -1e9, 1e9)));
}

} // namespace

AuthRequest::AuthRequest(NetworkAccessManager *networkManager, const QUrl &renewalUrl,
                         QObject *parent)
    : QObject(parent), m_networkManager(networkManager), m_url(renewalUrl)
{
}

AuthRequest::~AuthRequest()
{
    // The connections still stand here, so a running reply is aborted before QObject's destructor
    // drops them.
    cancel();
}

void AuthRequest::cancel()
{
    emit cancelled();
}

QString AuthRequest::tokenValue(const QString &token, const QString &kind)
{
    // With kind "personal", "Authi_P=ab=c; path=/x" becomes "ab=c". A kind other than "enterprise"
    // is treated as personal, and a name of the other kind is left in the value.
    const QString prefix =
        QLatin1String(kind == QLatin1String("enterprise") ? AuthCookies::kEnterprise
                                                          : AuthCookies::kPersonal) +
        QLatin1Char('=');
    QString value = token.startsWith(prefix) ? token.mid(prefix.size()) : token;
    const int attributes = value.indexOf(QLatin1Char(';'));
    if (attributes >= 0)
        value.truncate(attributes);
    return value;
}

QByteArray AuthRequest::formBody(const QByteArray &boundary, const QString &token,
                                 const QString &kind, int offsetSeconds)
{
    // With boundary B and an offset of -42 the last part is "--B", its header naming "timeout", an
    // empty line and "-42"; the closing "--B--" tells the receiver that no part follows.
    const QByteArray parts[][2] = {{"token", token.toUtf8()},
                                   {"perimeter", kind.toUtf8()},
                                   {"timeout", QByteArray::number(offsetSeconds)}};
    QByteArray body;
    for (const auto &part : parts)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part[0] +
                "\"\r\n\r\n" + part[1] + "\r\n";
    body += "--" + boundary + "--";
    return body;
}

void AuthRequest::renew(const QString &token, const QString &kind, int offsetSeconds)
{
    const QByteArray boundary =
        "---------" + QByteArray::number(QRandomGenerator::global()->generate() & 0x7fffffffu);
    const QByteArray body = formBody(boundary, tokenValue(token, kind), kind, offsetSeconds);

    QNetworkRequest request(m_url);
    request.setRawHeader("User-Agent", kUserAgent);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("multipart/form-data; boundary=" + boundary));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QNetworkReply *reply = m_networkManager->post(request, body);
    // One byte over the limit, so that onReadyRead can see 65537 bytes waiting. With a buffer of
    // exactly 65536 a longer answer would look the same as one that just fits.
    reply->setReadBufferSize(kMaxAnswerBytes + 1);
    connect(reply, &QNetworkReply::finished, this, &AuthRequest::onFinished);
    connect(reply, &QNetworkReply::readyRead, this, &AuthRequest::onReadyRead);
    connect(this, &AuthRequest::cancelled, reply, &QNetworkReply::abort);
}

void AuthRequest::onReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (reply && reply->bytesAvailable() > kMaxAnswerBytes) {
        // Set before abort, because abort emits finished and onFinished looks for the mark.
        reply->setProperty(kTooLarge, true);
        reply->abort();
    }
}

void AuthRequest::onFinished()
{
    static const char kWhere[] = "AuthRequest::onFinished";
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        qDebug("[%s] no sender", kWhere);
        return;
    }
    // Deleted later because this slot runs inside the reply's own signal. Until then the reply
    // still exists, so it is disconnected to keep a later cancel from aborting it again.
    reply->deleteLater();
    disconnect(this, &AuthRequest::cancelled, reply, &QNetworkReply::abort);
    // Has to come before the error check, which would take this abort for a cancel and stay
    // silent.
    if (reply->property(kTooLarge).toBool()) {
        qDebug("[%s] renewal failed, answer longer than %lld bytes", kWhere, kMaxAnswerBytes);
        emit renewResponse(false, QString(), 0);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug("[%s] renewal failed, status: %d; error %d: %s", kWhere,
               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
               int(reply->error()), qUtf8Printable(reply->errorString()));
        if (reply->error() != QNetworkReply::OperationCanceledError)
            emit renewResponse(false, QString(), 0);
        return;
    }
    qDebug("[%s] auth renewal received", kWhere);
    const Answer answer = readAnswer(reply->readAll());
    emit renewResponse(answer.success, answer.token, answer.timeout);
}

// The first check that fails returns a default Answer: success false, empty token, timeout 0.
AuthRequest::Answer AuthRequest::readAnswer(const QByteArray &body)
{
    static const char kWhere[] = "AuthRequest::readAnswer";
    // The body may hold a token: only its length is logged.
    QJsonParseError parseError;
    const QJsonDocument document = parsePhoneJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qDebug("[%s] json parse error, response: %d bytes", kWhere, int(body.size()));
        return {};
    }
    if (!document.isObject()) {
        qDebug("[%s] json response is not an object: %d bytes", kWhere, int(body.size()));
        return {};
    }
    const QJsonObject object = document.object();
    // A numeric error wins over a token in the same answer; an error of another type is passed
    // over and the token and timeout decide.
    const QJsonValue error = object.value(QStringLiteral("error"));
    if (error.isDouble()) {
        qDebug("[%s] proxi error: %d", kWhere, roundedNumber(error.toDouble()));
        return {};
    }
    const QJsonValue token = object.value(QStringLiteral("token"));
    if (!token.isString()) {
        qDebug("[%s] missing token", kWhere);
        return {};
    }
    if (token.toString().isEmpty()) {
        qDebug("[%s] invalid token (empty)", kWhere);
        return {};
    }
    // The token becomes a cookie's value: one that would add cookie
    // attributes (a domain, a path) fails the renewal.
    if (!AuthCookieJar::isCookieValue(token.toString())) {
        qDebug("[%s] invalid token (not a cookie value)", kWhere);
        return {};
    }
    const QJsonValue timeout = object.value(QStringLiteral("timeout"));
    if (!timeout.isDouble()) {
        qDebug("[%s] missing timeout", kWhere);
        return {};
    }
    const int seconds = roundedNumber(timeout.toDouble());
    // Judged after rounding: 900.4 passes as 900, 900.5 becomes 901 and fails, and 1e12 is clamped
    // to 1000000000 and fails too.
    if (seconds < 0 || seconds > 900) {
        qDebug("[%s] invalid timeout: %d", kWhere, seconds);
        return {};
    }
    return Answer{true, token.toString(), seconds};
}

/*
 * A repeating timer drives the work: on each tick the collected counters are taken, wrapped by
 * hand in a multipart body and posted to an address derived from the base URL. The constructor
 * sets that address before it starts the timer, and setBaseUrl can redirect later posts without
 * disturbing the rhythm.
 */
#include "PexaCountersPost.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>

namespace {

const char kCountersPath[] = "/pexa/broker/counters";
const char kCrLf[] = "\r\n";

} // namespace

PexaCountersPost::PexaCountersPost(const QUrl &baseUrl, QNetworkAccessManager *manager,
                                   QObject *parent)
    : QObject(parent), m_manager(manager)
{
    setBaseUrl(baseUrl);
    m_timer.setSingleShot(false);
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &PexaCountersPost::onTimeout);
    m_timer.start();
}

void PexaCountersPost::setBaseUrl(const QUrl &baseUrl)
{
    // The path begins with a slash, so resolving replaces the base URL's own path: /a/b/ becomes
    // /pexa/broker/counters on the same host and port.
    m_targetUrl = baseUrl.resolved(QUrl(QLatin1String(kCountersPath)));
}

void PexaCountersPost::onTimeout()
{
    const QString counters = m_counters.takeCounters();
    if (counters.isEmpty())
        return;
    // Base64 text contains no hyphens, so the boundary cannot turn up inside the field.
    const QByteArray boundary =
        "---------" + QByteArray::number(QRandomGenerator::global()->bounded(RAND_MAX));
    QByteArray body = "--" + boundary + kCrLf;
    body += "Content-Disposition: form-data; name=\"counters\"";
    body += kCrLf;
    body += kCrLf;
    body += counters.toUtf8().toBase64();
    body += kCrLf;
    body += "--" + boundary + "--";

    QNetworkRequest request(m_targetUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("multipart/form-data; boundary=") + boundary);
    request.setRawHeader("User-Agent", "OsmicWebClient ");
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QNetworkReply *reply = m_manager->post(request, body);
    reply->setProperty("NoPexa", true);
    // The answer is not looked at; the reply goes once it ends.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void PexaCountersPost::flushCountersNow()
{
    // The check itself empties the store, so it must stay even if the warning goes.
    if (!m_counters.takeCounters().isEmpty())
        qWarning("PEXA Counters not empty but dropping them now...");
}

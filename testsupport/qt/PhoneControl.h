#pragma once

#include "Certificates.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

// A test's line to the simulated phone's control and record endpoints
// (/phonesim/...): one request at a time, waited for. It trusts the phone's
// certificate alone (by whatever address the phone is reached) and presents
// a desktop identity (RSA, as PhoneSim::makeIdentity makes them) when given
// one, for a phone that lets in only that one.
class PhoneControl
{
public:
    static constexpr int kPatienceMs = 30000;

    // origin: https://ADDRESS:PORT of the phone.
    PhoneControl(const QUrl &origin, const QString &phoneCertificatePem,
                 const phonesim::KeyPair &desktop = phonesim::KeyPair());

    // The answer's JSON object; empty when there was none in time or it was no object.
    QJsonObject request(const QByteArray &method, const QString &path,
                        const QByteArray &body = QByteArray());

    // Has the phone hand out a session token for the perimeter ("personal" or
    // "enterprise"): the token, empty on failure.
    QString issueToken(const QString &perimeter = QStringLiteral("personal"));
    // What the web applications' pages posted, oldest first.
    QJsonArray pageLog();
    void clearPageLog();
    // The usage-counter uploads the phone received, oldest first.
    QJsonArray counterPosts();

private:
    QUrl m_origin;
    QSslConfiguration m_tls;
    QNetworkAccessManager m_manager;
};

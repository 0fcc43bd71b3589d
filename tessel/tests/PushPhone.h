#pragma once

// A paired phone for the push tests: phonesim on ::1 that lets in only the
// desktop made here, its certificate known to the fake Meshkeeper under PIN,
// and the desktop's certificate and key in a connection state.

#include "GlobalConnectionState.h"
#include "meshkeeper/FakeMeshkeeperControl.h"
#include "qt/PhoneSim.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

class PushPhone
{
public:
    static constexpr const char *kPin = "2A5B";

    // extraDevices: more devices of the fake Meshkeeper's script (", {...}" JSON).
    bool start(const QStringList &arguments = {}, const QString &extraDevices = QString())
    {
        m_desktop = PhoneSim::makeIdentity(QStringLiteral("desktop-test"));
        const QString desktopCert = m_sim.workFolder() + "/desktop.crt";
        if (!PhoneSim::writeIdentity(m_desktop, desktopCert, m_sim.workFolder() + "/desktop.key"))
            return false;
        if (!m_sim.start(QStringList{"--address", "::1", "--desktop-cert", desktopCert} +
                         arguments))
            return false;
        QJsonObject device{{"pin", kPin},
                           {"name", "Push phone"},
                           {"ipv6", "::1"},
                           {"certificate", m_sim.certificatePem()}};
        const QString script =
            QStringLiteral(R"({"ecoid": "WS-1", "devices": [%1%2]})")
                .arg(QString::fromUtf8(QJsonDocument(device).toJson(QJsonDocument::Compact)),
                     extraDevices);
        FakeMeshkeeperControl::writeScript(script.toStdString());
        return true;
    }

    void giveKeys(GlobalConnectionState &state) const
    {
        state.setDevedazCert(QSharedPointer<QSslCertificate>::create(
            QByteArray::fromStdString(m_desktop.certificatePem), QSsl::Pem));
        state.setDevedazKey(QSharedPointer<QSslKey>::create(
            QByteArray::fromStdString(m_desktop.privateKeyPem), QSsl::Rsa, QSsl::Pem));
    }

    quint16 port() const { return m_sim.port(); }
    PhoneSim &sim() { return m_sim; }

    // The push broker's control: a script POSTed (or the state read with an
    // empty one). The reply's JSON, or an empty object on failure.
    QJsonObject control(const QByteArray &script = QByteArray())
    {
        return control(QUrl(m_sim.baseUrl().toString() + "/phonesim/push"), m_desktop, script);
    }

    // The same for a push broker at url that lets the desktop in.
    static QJsonObject control(const QUrl &url, const phonesim::KeyPair &desktop,
                               const QByteArray &script)
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(url);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(
            QSslCertificate(QByteArray::fromStdString(desktop.certificatePem), QSsl::Pem));
        tls.setPrivateKey(
            QSslKey(QByteArray::fromStdString(desktop.privateKeyPem), QSsl::Rsa, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply =
            script.isEmpty() ? manager.get(request) : manager.post(request, script);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject state = QJsonDocument::fromJson(reply->readAll()).object();
        delete reply;
        return state;
    }

    QStringList received()
    {
        QStringList texts;
        for (const QJsonValue &value : control().value("received").toArray())
            texts << value.toString();
        return texts;
    }

private:
    PhoneSim m_sim;
    phonesim::KeyPair m_desktop;
};

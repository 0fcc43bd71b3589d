/*
 * Signs one desktop in to a simulated phone and lets a test watch what the phone's pages logged.
 * start() builds the parts in the order they depend on each other: the desktop's identity, the
 * phone that is told of it, the control channel that needs the phone's address and certificate,
 * then the token and the manager that carries it. Tests send requests through manager() and look
 * for their effect with entries() or waitForEntries(). control() and manager() have no object
 * behind them until start() has got that far.
 */
#pragma once

// The simulated phone with its web applications on loopback, letting in one
// desktop, and a network manager of the viewer's kind that reaches them as
// that desktop, signed in: it presents the desktop's certificate, trusts the
// phone's and carries the session's "Authi_P" cookie.

#include "auth/AuthCookieJar.h"
#include "qt/PhoneControl.h"
#include "qt/PhoneSim.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

class WebAppsFixture
{
public:
    static constexpr int kPatienceMs = 30000;

    // Starts the phone (with extra arguments) and signs the manager in.
    bool start(const QStringList &arguments = {})
    {
        m_desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
        // The phone is given the desktop's certificate as a file path on its command line, so the
        // identity has to be on disk before the phone starts.
        const QString desktopFile = m_dir.filePath(QStringLiteral("desktop.pem"));
        if (!m_desktop.valid() ||
            !PhoneSim::writeIdentity(m_desktop, desktopFile, m_dir.filePath("desktop.key")) ||
            !m_phone.start(QStringList{"--desktop-cert", desktopFile} + arguments))
            return false;
        m_control =
            std::make_unique<PhoneControl>(m_phone.baseUrl(), m_phone.certificatePem(), m_desktop);
        m_token = m_control->issueToken();
        m_manager = std::make_unique<NetworkAccessManager>();
        m_manager->setCookieJar(new AuthCookieJar);
        m_manager->addDevedazCert(desktopCertificate(), desktopKey());
        m_manager->addDeviceCert(m_phone.certificatePem());
        m_manager->cookieJar()->setCookiesFromUrl(
            QNetworkCookie::parseCookies("Authi_P=" + m_token.toUtf8()), baseUrl());
        // An empty token is reported last: the manager exists by then but has no session to
        // present.
        return !m_token.isEmpty();
    }

    // https://127.0.0.1:PORT/tesselcore/
    QUrl baseUrl() const { return QUrl(m_phone.baseUrl().toString() + "/tesselcore/"); }
    QString url(const QString &path) const { return baseUrl().toString() + path; }
    PhoneSim &phone() { return m_phone; }
    const PhoneSim &phone() const { return m_phone; }
    PhoneControl &control() { return *m_control; }
    NetworkAccessManager *manager() const { return m_manager.get(); }
    QString token() const { return m_token; }
    QString desktopCertificate() const { return QString::fromStdString(m_desktop.certificatePem); }
    QString desktopKey() const { return QString::fromStdString(m_desktop.privateKeyPem); }

    // The page log's entries that match, oldest first by page load and number.
    QList<QJsonObject> entries(const std::function<bool(const QJsonObject &)> &match)
    {
        QList<QJsonObject> found;
        for (const QJsonValue &value : m_control->pageLog()) {
            if (match(value.toObject()))
                found << value.toObject();
        }
        // Page loads are compared as text and sequences as numbers, so within one load entry 10
        // follows entry 9.
        std::sort(found.begin(), found.end(), [](const QJsonObject &a, const QJsonObject &b) {
            const QString loadA = a.value("load").toString(), loadB = b.value("load").toString();
            return loadA != loadB ? loadA < loadB
                                  : a.value("sequence").toInt() < b.value("sequence").toInt();
        });
        return found;
    }
    QList<QJsonObject> entries(const QString &page, const QString &kind)
    {
        return entries([&](const QJsonObject &e) {
            return e.value("page").toString() == page && e.value("kind").toString() == kind;
        });
    }
    // Waits until at least count entries match.
    bool waitForEntries(const std::function<bool(const QJsonObject &)> &match, int count = 1)
    {
        // Each round fetches and filters the whole log again, until enough entries match or 30
        // seconds have passed.
        QDeadlineTimer deadline(kPatienceMs);
        while (!deadline.hasExpired()) {
            if (entries(match).size() >= count)
                return true;
            // qWait runs the event loop, so requests under way in this process go on between two
            // looks at the log; a plain sleep would stall them.
            QTest::qWait(100);
        }
        return false;
    }
    bool waitForEntries(const QString &page, const QString &kind, int count = 1)
    {
        return waitForEntries(
            [&](const QJsonObject &e) {
                return e.value("page").toString() == page && e.value("kind").toString() == kind;
            },
            count);
    }

private:
    // Members are destroyed in reverse order: the manager and the control channel go before the
    // phone they talk to, and the folder with the identity files goes last.
    QTemporaryDir m_dir;
    phonesim::KeyPair m_desktop;
    PhoneSim m_phone;
    std::unique_ptr<PhoneControl> m_control;
    std::unique_ptr<NetworkAccessManager> m_manager;
    QString m_token;
};

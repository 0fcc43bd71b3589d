#pragma once

#include "browser/CookieManager.h"

#include <QList>
#include <QMutex>
#include <QNetworkCookie>
#include <QObject>
#include <QUrl>

#include <memory>

// Copies Qt cookies into the engine's cookie store for one URL, on the
// engine's IO thread, and signals cookiesSet once per call when the store has
// them, so that the first request of a page already carries them.
//
// The authentication cookies go in as secure, host-only cookies of the URL
// (no domain, no expiry): cookies ignore ports, and a cookie without the
// secure flag would also go in clear to any plain-HTTP port of the phone's
// address.
class CookieHelper : public QObject
{
    Q_OBJECT
public:
    explicit CookieHelper(QObject *parent = nullptr);
    ~CookieHelper() override;

    // Returns at once; cookiesSet follows, also for an empty list. Several
    // calls complete in call order.
    void setCookies(const QList<QNetworkCookie> &cookies, const QUrl &url);

    // The engine cookie the store gets for a Qt cookie.
    static CookieRecord engineCookie(const QNetworkCookie &cookie);

    class CookieHelperPrivate;

signals:
    // Emitted from the engine's IO thread.
    void cookiesSet();

private:
    // Lets posted hand-overs find out whether their owner still exists.
    struct Owner
    {
        QMutex mutex;
        CookieHelper *helper;
    };
    std::shared_ptr<Owner> m_owner;
};

// One hand-over, shared between the GUI thread, which fills it, and the IO
// thread, which runs it.
class CookieHelper::CookieHelperPrivate
{
public:
    CookieHelperPrivate(const QString &url, std::shared_ptr<Owner> owner)
        : m_url(url), m_owner(std::move(owner))
    {
    }

    void addCookie(const CookieRecord &cookie) { m_cookies.append(cookie); }
    // The task body, on the IO thread.
    void setCookies();

private:
    QString m_url;
    std::shared_ptr<Owner> m_owner;
    QList<CookieRecord> m_cookies;
};

#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// One cookie as the engine's store takes it. An empty domain makes a host-only
// cookie for the URL it is set for; an empty path takes the URL's default path.
struct CookieRecord
{
    QString name;
    QString value;
    QString domain;
    QString path;
    bool secure = false;
    bool httpOnly = false;
    bool hasExpires = false;
    QDateTime expires;
};

// The engine's cookie store. Cookies are set from the engine's IO thread.
class CookieManager
{
public:
    virtual ~CookieManager() = default;

    virtual void setSupportedSchemes(const QStringList &schemes) = 0;
    // Hands one cookie to the store for url; returns at once.
    virtual void setCookie(const QUrl &url, const CookieRecord &cookie) = 0;
    // Runs done on the IO thread once every cookie handed over before this call
    // is in the store, or the store failed to confirm it within a bound (which
    // is logged). Calls complete in the order they were made.
    virtual void whenCookiesSet(std::function<void()> done) = 0;
};

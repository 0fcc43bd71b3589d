/*
 * Turns network cookies into engine records and hands them to the engine's cookie manager on the
 * IO thread. Each call fills its own batch, and the posted lambda keeps that batch alive until it
 * has run. The shared Owner outlives the helper, so a late completion finds a null pointer there
 * instead of a destroyed object.
 */
#include "CookieHelper.h"

#include "QtWindowProperties.h"
#include "browser/BrowserEngine.h"

#include <QMutexLocker>

CookieHelper::CookieHelper(QObject *parent) : QObject(parent), m_owner(std::make_shared<Owner>())
{
    m_owner->helper = this;
}

CookieHelper::~CookieHelper()
{
    QMutexLocker lock(&m_owner->mutex);
    m_owner->helper = nullptr;
}

CookieRecord CookieHelper::engineCookie(const QNetworkCookie &cookie)
{
    CookieRecord record;
    record.name = toQString(QString::fromLatin1(cookie.name()));
    record.value = toQString(QString::fromLatin1(cookie.value()));
    // No domain and no path: the store scopes the cookie by the URL, host-only.
    record.secure = true;
    return record;
}

void CookieHelper::setCookies(const QList<QNetworkCookie> &cookies, const QUrl &url)
{
    auto hand = std::make_shared<CookieHelperPrivate>(url.toString(), m_owner);
    for (const QNetworkCookie &cookie : cookies)
        hand->addCookie(engineCookie(cookie));
    if (!BrowserEngine::postTask(EngineThread::IO, [hand] { hand->setCookies(); }))
        qWarning("[%s] no browser engine: %d cookie(s) not handed over", "CookieHelper::setCookies",
                 int(cookies.size()));
}

void CookieHelper::CookieHelperPrivate::setCookies()
{
    CookieManager *manager = BrowserEngine::globalCookieManager();
    if (!manager)
        return;
    const QUrl url(m_url);
    for (const CookieRecord &cookie : qAsConst(m_cookies))
        manager->setCookie(url, cookie);
    m_cookies.clear();
    manager->whenCookiesSet([owner = m_owner] {
        // The lock is held through the emit, so the helper cannot be destroyed meanwhile. A
        // directly connected slot must not delete it, because the mutex is not recursive.
        QMutexLocker lock(&owner->mutex);
        if (owner->helper)
            emit owner->helper->cookiesSet();
    });
}

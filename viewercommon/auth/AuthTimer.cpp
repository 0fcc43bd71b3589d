/*
 * Keeps a session token and its cookie fresh with two timers that resetTimer starts together, one
 * for the renewal time and one for the end of the session. registerActivity marks use,
 * onRenewTimerExpired turns that mark into a renewal request or a warning, and onRenewResponse
 * stores a new token and cookie and restarts both timers. m_renewalPending shuts registerActivity
 * out before the first reset, while a renewal runs and after stopTimers. Subclasses supply the
 * kind and the cookie name.
 */
#include "AuthTimer.h"

#include "AuthClock.h"
#include "AuthCookieJar.h"
#include "AuthRequest.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QDebug>
#include <QNetworkCookie>

#include <climits>

namespace {

const char kEnterprise[] = "enterprise";
const char kPersonal[] = "personal";
const char kCookiePath[] = "; path=/tesselcore";

} // namespace

// The renewal URL is joined as plain text, so baseUrl has to end in a slash: "/tesselcore/" gives
// "/tesselcore/auth/broker/renew". m_clock must stay declared ahead of the two timers, which are
// created from it.
AuthTimer::AuthTimer(const QUrl &baseUrl, NetworkAccessManager *networkManager,
                     const QString &token, QObject *parent, AuthClock *clock)
    : QObject(parent), m_token(token), m_networkManager(networkManager),
      m_request(new AuthRequest(
          networkManager, QUrl(baseUrl.toString() + QStringLiteral("auth/broker/renew")), this)),
      m_baseUrl(baseUrl), m_clock(clock ? clock : AuthClock::system()),
      m_renewTimer(m_clock->createTimer(this)), m_sessionTimer(m_clock->createTimer(this))
{
    connect(m_request, &AuthRequest::renewResponse, this, &AuthTimer::onRenewResponse);
    connect(m_renewTimer, &AuthClockTimer::timeout, this, &AuthTimer::onRenewTimerExpired);
    connect(m_sessionTimer, &AuthClockTimer::timeout, this, &AuthTimer::onSessionExpired);
}

AuthTimer::~AuthTimer()
{
    m_renewTimer->stop();
    m_sessionTimer->stop();
    m_request->cancel();
}

void AuthTimer::resetTimer(int timeoutSeconds)
{
    // Bounded so that the milliseconds fit the timers.
    const int seconds = qBound(0, timeoutSeconds, INT_MAX / 1000);
    const int sessionMs = seconds * 1000;
    // For 900 seconds the session gets 900000 ms and the renewal 720000 ms. The product is taken
    // in 64 bits because seconds * 8000 overflows an int above 268435 seconds.
    const int renewMs = int(qint64(seconds) * 1000 * 8 / 10);
    qDebug("[%s] restarting %s timer with renewal time: %d", "AuthTimer::resetTimer",
           qUtf8Printable(kind()), renewMs);
    m_activity = false;
    m_renewalPending = false;
    m_renewalFailed = false;
    m_expired = false;
    m_renewTimer->start(renewMs);
    m_sessionTimer->start(sessionMs);
}

void AuthTimer::stopTimers()
{
    // Raised without a request of its own: otherwise registerActivity would find the renewal timer
    // stopped, take the renewal as due and post one.
    m_renewalPending = true;
    m_renewTimer->stop();
    m_sessionTimer->stop();
}

void AuthTimer::registerActivity()
{
    if (m_renewalPending)
        return;
    if (!m_renewTimer->isActive()) {
        // The renewal time passed without activity: renew now.
        renew(0);
        return;
    }
    m_lastActivity = m_clock->now();
    m_activity = true;
}

void AuthTimer::onRenewTimerExpired()
{
    static const char kWhere[] = "AuthTimer::onRenewTimerExpired";
    qDebug("[%s] renewal calculation, perimeter: %s", kWhere, qUtf8Printable(kind()));
    const bool regardless = renewRegardlessOfActivity();
    if (m_activity || regardless) {
        qDebug("[%s] %s renewal reached, last activity was %s", kWhere, qUtf8Printable(kind()),
               qUtf8Printable(m_lastActivity.toString()));
        // Truncated toward zero, so zero or negative.
        const qint64 sinceMs = m_clock->now().msecsTo(m_lastActivity);
        // Activity 90.5 seconds ago gives -90500 ms and an offset of -90. The upper bound of 0
        // covers a clock set back since then; the lower one keeps the cast in range.
        renew(regardless ? 0 : int(qBound<qint64>(INT_MIN, sinceMs / 1000, 0)));
        return;
    }
    qDebug("[%s] %s renewal timer was reached because no recent activity by the user was "
           "detected.  Not attempting to renew.",
           kWhere, qUtf8Printable(kind()));
    // m_renewalPending stays false, so activity in the rest of the session can still start a
    // renewal. Of 900 seconds about 180000 ms are left here.
    emit sessionExpiryWarning(m_sessionTimer->remainingTime());
}

void AuthTimer::renew(int offsetSeconds)
{
    // Cleared only by resetTimer, so further activity doesn't repeat a failed renewal.
    m_renewalPending = true;
    m_request->renew(m_token, kind(), offsetSeconds);
}

void AuthTimer::onSessionExpired()
{
    static const char kWhere[] = "AuthTimer::onSessionExpired";
    if (m_renewalFailed) {
        qDebug("[%s] session expired after a failed renew", kWhere);
        m_expired = true;
        emit expiryFailure();
    }
    if (kind() == QLatin1String(kEnterprise)) {
        qDebug("deleting enterprise cookie because user did not interact with Tessel");
        deleteCookies();
    }
    emit sessionExpired();
}

void AuthTimer::onRenewResponse(bool success, const QString &token, int timeout)
{
    static const char kWhere[] = "AuthTimer::onRenewResponse";
    if (success) {
        qDebug("[%s] renewal was successful for %s, timeout: %d", kWhere, qUtf8Printable(kind()),
               timeout);
        // Token, cookie and timers are updated before the signal, so that a slot of tokenRenewed
        // finds the new state.
        m_token = token;
        setCookie(token);
        resetTimer(timeout);
        emit tokenRenewed(token);
        return;
    }
    qDebug("[%s] %s renewal failed", kWhere, qUtf8Printable(kind()));
    // When the session timer ended first, onSessionExpired didn't know of the failure yet, so
    // expiryFailure is emitted here. While it still runs, m_renewalFailed leaves that to
    // onSessionExpired.
    if (!m_sessionTimer->isActive()) {
        qDebug("[%s] token expired timer is no longer running", kWhere);
        m_expired = true;
        emit expiryFailure();
    }
    m_renewalFailed = true;
    // An enterprise session ends with the failed renewal; a personal one keeps its cookie and runs
    // on until its timer ends.
    if (kind() == QLatin1String(kEnterprise)) {
        qDebug("deleting enteprise cookie because renewal failed");
        deleteCookies();
        emit sessionExpired();
    }
}

bool AuthTimer::setCookie(const QString &token)
{
    const QString value = AuthRequest::tokenValue(token, kind());
    if (!AuthCookieJar::isCookieValue(value)) {
        qDebug("[%s] no cookie for a token that is no plain cookie value", "AuthTimer::setCookie");
        return false;
    }
    auto *jar = qobject_cast<AuthCookieJar *>(m_networkManager->cookieJar());
    if (!jar) {
        qWarning("[%s] the network manager has no AuthCookieJar", "AuthTimer::setCookie");
        return false;
    }
    // The jar replaces a cookie only if name, domain and path all match, so cookies of this name
    // with another path are removed first.
    deleteCookies();
    jar->setCookiesFromUrl(QNetworkCookie::parseCookies(
                               (cookiePrefix() + value + QLatin1String(kCookiePath)).toUtf8()),
                           m_baseUrl);
    return true;
}

void AuthTimer::deleteCookies()
{
    auto *jar = qobject_cast<AuthCookieJar *>(m_networkManager->cookieJar());
    if (!jar) {
        qWarning("[%s] the network manager has no AuthCookieJar", "AuthTimer::deleteCookies");
        return;
    }
    const QByteArray name = cookieName().toUtf8();
    // cookiesForUrl returns a list of its own, so deleting from the jar doesn't disturb the loop.
    for (const QNetworkCookie &cookie : jar->cookiesForUrl(m_baseUrl)) {
        if (cookie.name() == name)
            jar->deleteCookie(cookie);
    }
}

AuthTimerEnterprise::AuthTimerEnterprise(const QUrl &baseUrl, NetworkAccessManager *networkManager,
                                         const QString &token, QObject *parent, AuthClock *clock)
    : AuthTimer(baseUrl, networkManager, token, parent, clock)
{
}

QString AuthTimerEnterprise::kind() const
{
    return QLatin1String(kEnterprise);
}

QString AuthTimerEnterprise::cookiePrefix() const
{
    return cookieName() + QLatin1Char('=');
}

QString AuthTimerEnterprise::cookieName() const
{
    return QLatin1String(AuthCookies::kEnterprise);
}

void AuthTimerEnterprise::enterpriseUnlocked(const QString &authi)
{
    setToken(authi);
    setCookie(authi);
    // Renewal comes due after 720 seconds. 900 is also the longest timeout that
    // AuthRequest::readAnswer accepts.
    resetTimer(900);
}

AuthTimerPersonal::AuthTimerPersonal(const QUrl &baseUrl, NetworkAccessManager *networkManager,
                                     const QString &token, int timeoutSeconds, bool autoRenew,
                                     bool remembered, QObject *parent, AuthClock *clock)
    : AuthTimer(baseUrl, networkManager, token, parent, clock), m_autoRenew(autoRenew),
      m_remembered(remembered)
{
    // Can't move into the AuthTimer constructor: resetTimer calls kind(), which is pure virtual
    // there.
    resetTimer(timeoutSeconds);
}

QString AuthTimerPersonal::kind() const
{
    return QLatin1String(kPersonal);
}

QString AuthTimerPersonal::cookiePrefix() const
{
    return cookieName() + QLatin1Char('=');
}

QString AuthTimerPersonal::cookieName() const
{
    return QLatin1String(AuthCookies::kPersonal);
}

bool AuthTimerPersonal::renewRegardlessOfActivity() const
{
    return m_remembered || !m_autoRenew;
}

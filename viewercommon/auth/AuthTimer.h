#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

class AuthClock;
class AuthClockTimer;
class AuthRequest;
class NetworkAccessManager;

// Keeps one of the phone's session tokens alive: renews it at 80 % of its
// lifetime when the user has been active since the last renewal (or always,
// for a timer that renews regardless), and otherwise lets the session run out
// with a warning at the renewal time. A renewed token replaces its cookie for
// the base URL in the network manager's AuthCookieJar.
class AuthTimer : public QObject
{
    Q_OBJECT
public:
    // clock: where the time comes from; the system clock when null.
    AuthTimer(const QUrl &baseUrl, NetworkAccessManager *networkManager, const QString &token,
              QObject *parent = nullptr, AuthClock *clock = nullptr);
    ~AuthTimer() override;

    // Restarts both timers for a token lifetime of timeoutSeconds.
    void resetTimer(int timeoutSeconds);
    // Stops both timers; nothing is renewed until the next reset.
    void stopTimers();

    QString token() const { return m_token; }

    virtual QString kind() const = 0;         // "personal" or "enterprise"
    virtual QString cookiePrefix() const = 0; // the cookie name and "="
    virtual QString cookieName() const = 0;
    virtual bool renewRegardlessOfActivity() const { return false; }

public slots:
    // The user did something.
    void registerActivity();

signals:
    void tokenRenewed(const QString &token);
    void expiryFailure();
    void sessionExpired();
    void sessionExpiryWarning(int msRemaining);

protected:
    void setToken(const QString &token) { m_token = token; }
    // Replaces the cookie of this timer's name for the base URL with one for
    // the token's value; false (and no cookie changed) for a value that is no
    // plain cookie value.
    bool setCookie(const QString &token);
    void deleteCookies();

private slots:
    void onRenewTimerExpired();
    void onSessionExpired();
    void onRenewResponse(bool success, const QString &token, int timeout);

private:
    void renew(int offsetSeconds);

    QString m_token;
    NetworkAccessManager *m_networkManager;
    AuthRequest *m_request;
    QUrl m_baseUrl;
    AuthClock *m_clock;
    AuthClockTimer *m_renewTimer;
    AuthClockTimer *m_sessionTimer;
    QDateTime m_lastActivity;
    bool m_activity = false;
    bool m_renewalPending = true;
    bool m_renewalFailed = false;
    bool m_expired = false;
};

// The enterprise (workspace) token: idle until the workspace is unlocked.
class AuthTimerEnterprise : public AuthTimer
{
    Q_OBJECT
public:
    AuthTimerEnterprise(const QUrl &baseUrl, NetworkAccessManager *networkManager,
                        const QString &token, QObject *parent = nullptr,
                        AuthClock *clock = nullptr);

    QString kind() const override;
    QString cookiePrefix() const override;
    QString cookieName() const override;

public slots:
    // Takes the workspace's token, sets its cookie and runs for 900 seconds.
    void enterpriseUnlocked(const QString &authi);
};

// The personal token, running from construction. It renews regardless of
// activity when the user is remembered or automatic renewal is off.
class AuthTimerPersonal : public AuthTimer
{
    Q_OBJECT
public:
    AuthTimerPersonal(const QUrl &baseUrl, NetworkAccessManager *networkManager,
                      const QString &token, int timeoutSeconds, bool autoRenew, bool remembered,
                      QObject *parent = nullptr, AuthClock *clock = nullptr);

    QString kind() const override;
    QString cookiePrefix() const override;
    QString cookieName() const override;
    bool renewRegardlessOfActivity() const override;

private:
    bool m_autoRenew;
    bool m_remembered;
};

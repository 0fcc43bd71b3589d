#include "AuthClock.h"

#include <QTimer>

namespace {

class SystemTimer : public AuthClockTimer
{
public:
    explicit SystemTimer(QObject *parent) : AuthClockTimer(parent)
    {
        m_timer.setSingleShot(true);
        // A coarse timer may be 5 % off: 36 s on a renewal time of 720 s.
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &AuthClockTimer::timeout);
    }
    void start(int msec) override { m_timer.start(msec); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    int remainingTime() const override { return m_timer.remainingTime(); }

private:
    QTimer m_timer;
};

class SystemClock : public AuthClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    AuthClockTimer *createTimer(QObject *parent) override { return new SystemTimer(parent); }
};

} // namespace

AuthClock *AuthClock::system()
{
    static SystemClock clock;
    return &clock;
}

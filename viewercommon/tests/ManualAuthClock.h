#pragma once

// A clock for the token timers that moves only when a test moves it; its
// timers fire, in order, as the time passes their deadlines.

#include "auth/AuthClock.h"

#include <QList>
#include <QPointer>

#include <limits>

class ManualAuthClock : public AuthClock
{
public:
    explicit ManualAuthClock(const QDateTime &start = QDateTime(QDate(2024, 3, 1), QTime(9, 0),
                                                                Qt::UTC))
        : m_start(start)
    {
    }

    QDateTime now() const override { return m_start.addMSecs(m_elapsed); }

    AuthClockTimer *createTimer(QObject *parent) override
    {
        auto *timer = new Timer(this, parent);
        m_timers.append(timer);
        return timer;
    }

    // Moves the time on by ms milliseconds, firing every timer that falls due
    // on the way at its own moment.
    void advance(qint64 ms)
    {
        const qint64 target = m_elapsed + ms;
        for (;;) {
            Timer *next = nullptr;
            for (const QPointer<Timer> &timer : m_timers) {
                if (timer && timer->m_active && timer->m_deadline <= target &&
                    (!next || timer->m_deadline < next->m_deadline))
                    next = timer;
            }
            if (!next)
                break;
            m_elapsed = qMax(m_elapsed, next->m_deadline);
            next->m_active = false;
            emit next->timeout();
        }
        m_elapsed = target;
    }

private:
    class Timer : public AuthClockTimer
    {
    public:
        Timer(ManualAuthClock *clock, QObject *parent) : AuthClockTimer(parent), m_clock(clock) {}
        void start(int msec) override
        {
            m_deadline = m_clock->m_elapsed + msec;
            m_active = true;
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }
        int remainingTime() const override
        {
            return m_active ? int(m_deadline - m_clock->m_elapsed) : -1;
        }

        ManualAuthClock *m_clock;
        qint64 m_deadline = 0;
        bool m_active = false;
    };

    QDateTime m_start;
    qint64 m_elapsed = 0;
    QList<QPointer<Timer>> m_timers;
};

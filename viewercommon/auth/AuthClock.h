#pragma once

#include <QDateTime>
#include <QObject>

// A single-shot timer of an AuthClock.
class AuthClockTimer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // (Re)starts it to fire once after msec milliseconds.
    virtual void start(int msec) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Milliseconds until it fires; -1 when it does not run.
    virtual int remainingTime() const = 0;

signals:
    void timeout();
};

// Where the token timers take the time from: the current time and single-shot
// timers. The system clock serves the viewers; tests give a clock they move.
class AuthClock
{
public:
    virtual ~AuthClock() = default;
    virtual QDateTime now() const = 0;
    virtual AuthClockTimer *createTimer(QObject *parent) = 0;

    // The wall clock with Qt's timers; lives as long as the process.
    static AuthClock *system();
};

#pragma once

#include <QAbstractTransition>
#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QState>
#include <QStateMachine>

// The small framework Tessel's state machines are built from: events that
// carry an integer code, named states that log their entry and exit, and
// transitions that fire when the event's code shares a bit with their mask.
// Each machine derives its own classes and turns the hooks into signals.
struct BEvent : public QEvent
{
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 1);

    explicit BEvent(int eventCode) : QEvent(kType), code(eventCode) {}
    BEvent(const BEvent &other) : QEvent(other), code(other.code) {}
    ~BEvent() override = default;

    int code;
};

class BState : public QState
{
    Q_OBJECT
public:
    explicit BState(const char *name, QState *parent = nullptr);

    QByteArray name() const { return m_name; }

protected:
    void onEntry(QEvent *event) override;
    void onExit(QEvent *event) override;
    virtual void entryHook(QEvent *event);
    virtual void exitHook(QEvent *event);

private:
    QByteArray m_name;
};

class BTransition : public QAbstractTransition
{
    Q_OBJECT
public:
    BTransition(int mask, QAbstractState *target);

    int mask() const { return m_mask; }
    QByteArray targetName() const { return m_targetName; }

protected:
    bool eventTest(QEvent *event) override;
    void onTransition(QEvent *event) override;
    virtual void transitionHook(QEvent *event);
    virtual bool guard(QEvent *event);

private:
    int m_mask;
    QByteArray m_targetName;
};

// Posts events to a machine from any thread. A machine takes events only once it
// runs: its start is queued, and what is posted before then Qt drops with a warning
// ("cannot post event when the state machine is not running"), or deletes when the
// start comes. Until the machine has started, events wait here, in order, with their
// priorities; the machine's started signal hands them on.
class BEventPoster
{
public:
    BEventPoster() = default;
    ~BEventPoster();
    BEventPoster(const BEventPoster &) = delete;
    BEventPoster &operator=(const BEventPoster &) = delete;

    // The machine, before it is started, on its own thread.
    void attach(QStateMachine *machine);
    void post(QEvent *event, QStateMachine::EventPriority priority = QStateMachine::NormalPriority);

private:
    void onStarted();

    QMutex m_lock;
    QStateMachine *m_machine = nullptr;
    bool m_running = false;
    QList<QPair<QEvent *, QStateMachine::EventPriority>> m_waiting;
};

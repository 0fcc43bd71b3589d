/*
 * Runs the hooks of states and transitions for events of BEvent::kType and lets other events pass
 * without them. A transition fires when its mask shares a bit with the event's code and its guard
 * agrees; Qt then calls exit, transition and entry in that order. The poster holds events back
 * until the machine reports that it has started, then hands them over in the order they came.
 */
#include "BStateMachine.h"

#include "log4qt/Logger.h"

namespace {

Log4Qt::Logger *frameworkLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("Main"));
}

} // namespace

BState::BState(const char *name, QState *parent) : QState(parent), m_name(name) {}

void BState::onEntry(QEvent *event)
{
    // Qt enters the initial states at start with an event that is not a BEvent, so their entry
    // hooks do not run then.
    if (!event || event->type() != BEvent::kType)
        return;
    frameworkLogger()->debug("[%s] Entering: %s::%s", "BState::onEntry", metaObject()->className(),
                             m_name.constData());
    entryHook(event);
}

void BState::onExit(QEvent *event)
{
    if (!event || event->type() != BEvent::kType)
        return;
    frameworkLogger()->debug("[%s] Exiting: %s::%s", "BState::onExit", metaObject()->className(),
                             m_name.constData());
    exitHook(event);
}

void BState::entryHook(QEvent *) {}

void BState::exitHook(QEvent *) {}

BTransition::BTransition(int mask, QAbstractState *target) : m_mask(mask)
{
    if (auto *state = qobject_cast<BState *>(target))
        m_targetName = state->name();
    else
        m_targetName = "QAbstractState";
    setTargetState(target);
}

bool BTransition::eventTest(QEvent *event)
{
    if (!event || event->type() != BEvent::kType)
        return false;
    // A mask of 6 takes code 2 or 4 but not 1 or 8, and code 0 matches nothing. The guard is asked
    // after a match.
    return (m_mask & static_cast<BEvent *>(event)->code) != 0 && guard(event);
}

void BTransition::onTransition(QEvent *event)
{
    if (!event || event->type() != BEvent::kType)
        return;
    frameworkLogger()->debug("[%s] Transition: %s, Target: %s", "BTransition::onTransition",
                             metaObject()->className(), m_targetName.constData());
    transitionHook(event);
}

void BTransition::transitionHook(QEvent *) {}

bool BTransition::guard(QEvent *)
{
    return true;
}

BEventPoster::~BEventPoster()
{
    QMutexLocker lock(&m_lock);
    for (const auto &waiting : qAsConst(m_waiting))
        delete waiting.first;
    m_waiting.clear();
}

void BEventPoster::attach(QStateMachine *machine)
{
    QObject::connect(machine, &QStateMachine::started, machine, [this] { onStarted(); });
    QMutexLocker lock(&m_lock);
    m_machine = machine;
}

void BEventPoster::post(QEvent *event, QStateMachine::EventPriority priority)
{
    QMutexLocker lock(&m_lock);
    if (!m_running) {
        m_waiting.append({event, priority});
        return;
    }
    m_machine->postEvent(event, priority);
}

void BEventPoster::onStarted()
{
    // Flag and handover share one hold of the lock, so an event posted from another thread cannot
    // overtake those still waiting.
    QMutexLocker lock(&m_lock);
    m_running = true;
    for (const auto &waiting : qAsConst(m_waiting))
        m_machine->postEvent(waiting.first, waiting.second);
    m_waiting.clear();
}

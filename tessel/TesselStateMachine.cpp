/*
 * Turns the generic hooks of the state machine into signals that carry a TesselEvent. Both hooks
 * try to cast the incoming event and stay silent when it is of another type, so receivers are not
 * handed a null pointer.
 */
#include "TesselStateMachine.h"

namespace {

TesselEvent *asTesselEvent(QEvent *event)
{
    return dynamic_cast<TesselEvent *>(event);
}

} // namespace

TesselEvent::TesselEvent(int eventCode) : BEvent(eventCode)
{
    static const int registered = qRegisterMetaType<TesselEvent>("TesselEvent");
    Q_UNUSED(registered)
}

// A new field must be added here too, or copies get its default value.
TesselEvent::TesselEvent(const TesselEvent &other)
    : BEvent(other), succeeded(other.succeeded), data(other.data), pin(other.pin),
      errorCode(other.errorCode), errorAuxArg(other.errorAuxArg), oldTransports(other.oldTransports)
{
}

void TesselState::entryHook(QEvent *event)
{
    if (TesselEvent *tessel = asTesselEvent(event))
        emit signal_entered(tessel);
}

void TesselTransition::connectFired(QObject *receiver, const char *slot)
{
    m_slots.append(qMakePair(QPointer<QObject>(receiver), QByteArray(slot)));
    connect(this, SIGNAL(signal_fired(TesselEvent *)), receiver, slot);
}

TesselTransition *TesselTransition::clone() const
{
    auto *copy = new TesselTransition(mask(), targetState());
    for (const auto &entry : m_slots) {
        // A receiver destroyed in the meantime has become null and is left out.
        if (entry.first)
            copy->connectFired(entry.first, entry.second.constData());
    }
    return copy;
}

void TesselTransition::transitionHook(QEvent *event)
{
    if (TesselEvent *tessel = asTesselEvent(event))
        emit signal_fired(tessel);
}

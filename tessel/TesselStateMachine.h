#pragma once

#include "BStateMachine.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QPointer>
#include <QString>

// The events, states and transitions of the connection flow.

// An event of the connection flow: its code is one bit, the other fields are
// what the event carries (empty, false or 0 unless set).
struct TesselEvent : public BEvent
{
    explicit TesselEvent(int eventCode = 0);
    TesselEvent(const TesselEvent &other);
    ~TesselEvent() override = default;

    bool succeeded = false;
    QByteArray data;
    QString pin;
    int errorCode = 0;
    QString errorAuxArg;
    int oldTransports = 0;
};

Q_DECLARE_METATYPE(TesselEvent)

// A named state that reports its entry by an event of the flow.
class TesselState : public BState
{
    Q_OBJECT
public:
    using BState::BState;

signals:
    void signal_entered(TesselEvent *event);

protected:
    void entryHook(QEvent *event) override;
};

// A transition that reports firing by an event of the flow. The slots
// connected through connectFired are remembered, so that clone() makes a
// transition of the same mask and target with the same slots connected: one
// prototype serves every source state that needs it.
class TesselTransition : public BTransition
{
    Q_OBJECT
public:
    using BTransition::BTransition;

    // slot as SLOT(name(TesselEvent*)).
    void connectFired(QObject *receiver, const char *slot);
    int firedSlotCount() const { return m_slots.size(); }
    TesselTransition *clone() const;

signals:
    void signal_fired(TesselEvent *event);

protected:
    void transitionHook(QEvent *event) override;

private:
    QList<QPair<QPointer<QObject>, QByteArray>> m_slots;
};

// The connection flow's events, states and transitions on a small machine.
#include "TesselStateMachine.h"

#include <QFinalState>
#include <QSignalSpy>
#include <QStateMachine>
#include <QtTest>

namespace {

class Receiver : public QObject
{
    Q_OBJECT
public:
    QStringList fired;

public slots:
    void onFired(TesselEvent *event) { fired << "a:" + event->pin; }
    void onFiredToo(TesselEvent *event) { fired << "b:" + QString::number(event->code); }
};

} // namespace

class TestTesselStateMachine : public QObject
{
    Q_OBJECT
private slots:
    void eventCarriesItsFieldsAndCopies()
    {
        TesselEvent event(0x1000);
        QCOMPARE(int(event.type()), 1001);
        QCOMPARE(event.code, 0x1000);
        QCOMPARE(event.succeeded, false);
        QCOMPARE(event.errorCode, 0);
        QVERIFY(event.pin.isEmpty() && event.data.isEmpty() && event.errorAuxArg.isEmpty());
        QCOMPARE(event.oldTransports, 0);
        QVERIFY(QMetaType::type("TesselEvent") != QMetaType::UnknownType);
        event.succeeded = true;
        event.data = "d";
        event.pin = "ABC";
        event.errorCode = 23;
        event.errorAuxArg = "aux";
        event.oldTransports = 3;
        const TesselEvent copy(event);
        QCOMPARE(copy.code, 0x1000);
        QVERIFY(copy.succeeded);
        QCOMPARE(copy.data, QByteArray("d"));
        QCOMPARE(copy.pin, QString("ABC"));
        QCOMPARE(copy.errorCode, 23);
        QCOMPARE(copy.errorAuxArg, QString("aux"));
        QCOMPARE(copy.oldTransports, 3);
    }

    // Clones of one prototype fire in their own source state, with the
    // prototype's slots, and the states report the entering event.
    void clonesFireWithThePrototypesSlots()
    {
        QStateMachine machine;
        auto *root = new QState(&machine);
        auto *first = new TesselState("first", root);
        auto *second = new TesselState("second", root);
        auto *third = new TesselState("third", root);
        root->setInitialState(first);
        machine.setInitialState(root);

        Receiver receiver;
        TesselTransition prototype(0x2 | 0x4, third);
        prototype.connectFired(&receiver, SLOT(onFired(TesselEvent *)));
        prototype.connectFired(&receiver, SLOT(onFiredToo(TesselEvent *)));
        QCOMPARE(prototype.firedSlotCount(), 2);
        TesselTransition *fromFirst = prototype.clone();
        TesselTransition *fromSecond = prototype.clone();
        QCOMPARE(fromFirst->mask(), 0x6);
        QCOMPARE(fromFirst->targetState(), third);
        QCOMPARE(fromFirst->targetName(), QByteArray("third"));
        QCOMPARE(fromFirst->firedSlotCount(), 2);
        first->addTransition(fromFirst);
        second->addTransition(fromSecond);
        QVERIFY(fromFirst->sourceState() == first && fromSecond->sourceState() == second);
        first->addTransition(new TesselTransition(0x1, second));

        QSignalSpy started(&machine, &QStateMachine::started);
        machine.start();
        QVERIFY(started.wait(2000));
        QVERIFY(machine.configuration().contains(first));

        QString enteredPin;
        connect(third, &TesselState::signal_entered, this,
                [&](TesselEvent *event) { enteredPin = event->pin; });
        auto *event = new TesselEvent(0x4);
        event->pin = "P1";
        QSignalSpy entered(third, &QState::entered);
        machine.postEvent(event);
        QVERIFY(entered.wait(2000));
        QCOMPARE(receiver.fired, (QStringList{"a:P1", "b:4"}));
        QCOMPARE(enteredPin, QString("P1"));

        // An event sharing no bit with any mask is dropped.
        machine.postEvent(new TesselEvent(0x8));
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(machine.configuration().contains(third));
    }

    // A state entered by an event that is not the flow's emits nothing.
    void otherEventsAreNotReported()
    {
        QStateMachine machine;
        auto *start = new QState(&machine);
        auto *target = new TesselState("target", &machine);
        auto *other = new BTransition(0x1, target);
        start->addTransition(other);
        machine.setInitialState(start);
        QSignalSpy started(&machine, &QStateMachine::started);
        machine.start();
        QVERIFY(started.wait(2000));
        QSignalSpy reported(target, &TesselState::signal_entered);
        QSignalSpy entered(target, &QState::entered);
        machine.postEvent(new BEvent(0x1));
        QVERIFY(entered.wait(2000));
        QCOMPARE(reported.count(), 0);
    }
};

QTEST_MAIN(TestTesselStateMachine)
#include "tst_tesselstatemachine.moc"

// The state-machine framework as the device authentication machine uses it,
// and the authentication error classification.
#include "AuthError.h"
#include "AuthStateMachine.h"
#include "TestLog.h"
#include "Version.h"
#include "VexidLoginService.h"

#include <QFinalState>
#include <QStateMachine>
#include <QtTest>

namespace {

// A → B on mask 20 (codes 4 and 16), B → final on mask 1.
struct SmallMachine
{
    // Builds and starts the machine, returning with A active. The states and the final state
    // become children of the machine through addState, and each transition belongs to the state it
    // was added to, so nothing is deleted by hand.
    SmallMachine()
    {
        a = new AuthState("A");
        b = new AuthState("B");
        done = new QFinalState;
        toB = new AuthTransition(20, b);
        toDone = new AuthTransition(1, done);
        a->addTransition(toB);
        b->addTransition(toDone);
        machine.addState(a);
        machine.addState(b);
        machine.addState(done);
        machine.setInitialState(a);
        // The spy is set up before start() because QStateMachine starts through the event loop;
        // wait() runs that loop. Returning earlier would leave no state active, and a machine that
        // is not yet running refuses posted events.
        QSignalSpy started(&machine, &QStateMachine::started);
        machine.start();
        started.wait(2000);
    }

    // Posts the event, then a marker that B does not react to, and waits for
    // the marker so that the first event has surely been handled.
    void deliver(QEvent *event)
    {
        // The machine takes ownership of the event and deletes it after processing, so callers
        // must pass one made with new and must not touch it afterwards.
        machine.postEvent(event);
        bool handled = false;
        QTimer::singleShot(0, [&] { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 2000);
        QCoreApplication::processEvents();
    }

    QStateMachine machine;
    AuthState *a;
    AuthState *b;
    QFinalState *done;
    AuthTransition *toB;
    AuthTransition *toDone;
};

} // namespace

// The state machine cases each build a fresh SmallMachine, send it events through deliver() and
// read the result from signal spies, the active configuration or the shared log. The remaining
// cases check the AuthError tables without a machine.
class TestAuthFramework : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void maskDecidesFiring_data();
    void maskDecidesFiring();
    void signalOrderAndEventCopy();
    void finalTargetIsNamedByItsBase();
    void foreignEventsLogButDoNotSignal();
    void errorClassification_data();
    void errorClassification();
    void phoneVersionRule_data();
    void phoneVersionRule();
    void classificationLineOnTheMilestoneLogger();

private:
    std::unique_ptr<TestLog> m_log;
};

void TestAuthFramework::initTestCase()
{
    m_log = std::make_unique<TestLog>(QStringLiteral("tst_authframework"));
    // The last case looks these types up by name, which only succeeds once they are registered.
    registerAuthErrorMetaTypes();
}

void TestAuthFramework::maskDecidesFiring_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("fires");
    QTest::newRow("0") << 0 << false;
    // Walks the single-bit codes 1 to 8192. Mask 20 is 16 + 4, so 4 & 20 and 16 & 20 are non-zero
    // and fire, while a code such as 8 shares no bit with it and leaves A active.
    for (int bit = 0; bit < 14; ++bit) {
        const int code = 1 << bit;
        QTest::newRow(qPrintable(QString::number(code))) << code << (code == 4 || code == 16);
    }
}

void TestAuthFramework::maskDecidesFiring()
{
    QFETCH(int, code);
    QFETCH(bool, fires);
    SmallMachine m;
    QSignalSpy fired(m.toB, &AuthTransition::signal_fired);
    m.deliver(new AuthEvent(code));
    QCOMPARE(fired.count(), fires ? 1 : 0);
    // The signal alone would not prove the move, so the active configuration must agree: B is in
    // it exactly when the transition fired.
    QCOMPARE(m.machine.configuration().contains(m.b), fires);
}

void TestAuthFramework::signalOrderAndEventCopy()
{
    SmallMachine m;
    QStringList order;
    // Kept only to compare identities after delivery. The machine has deleted the event by then,
    // so these pointers must not be dereferenced.
    const AuthEvent *seen[3] = {nullptr, nullptr, nullptr};
    QObject::connect(m.a, &AuthState::signal_exited, [&](AuthEvent *e) {
        order << "exited";
        seen[0] = e;
    });
    QObject::connect(m.toB, &AuthTransition::signal_fired, [&](AuthEvent *e) {
        order << "fired";
        seen[1] = e;
    });
    // The event's fields are checked inside the slot because the event is alive only while the
    // machine processes it.
    QObject::connect(m.b, &AuthState::signal_entered, [&](AuthEvent *e) {
        order << "entered";
        seen[2] = e;
        QCOMPARE(e->error, 22);
        QCOMPARE(e->device.pin, QStringLiteral("2A5B"));
    });
    AuthEvent original(AuthEvent::AuthCodePassword);
    original.error = 22;
    original.device.pin = QStringLiteral("2A5B");
    original.password = QStringLiteral("pw");
    m.deliver(new AuthEvent(original)); // a machine re-posts copies
    QCOMPARE(order, (QStringList{"exited", "fired", "entered"}));
    // The null check on the first pointer keeps three slots that never ran from passing as equal.
    // Equal pointers show that exit, transition and entry hand on the same event object.
    QVERIFY(seen[0] && seen[0] == seen[1] && seen[1] == seen[2]);
    QCOMPARE(m.toB->targetName(), QByteArray("B"));
}

void TestAuthFramework::finalTargetIsNamedByItsBase()
{
    SmallMachine m;
    // A QFinalState target is reported under its superclass, whereas an AuthState target gives its
    // own name, as "B" does in the case above.
    QCOMPARE(m.toDone->targetName(), QByteArray("QAbstractState"));
    QSignalSpy finished(&m.machine, &QStateMachine::finished);
    // The order matters: code 1 shares no bit with mask 20, so it does nothing in A. Code 4 has to
    // reach B first, and there 1 matches mask 1 and ends the machine.
    m.deliver(new AuthEvent(4));
    m.deliver(new AuthEvent(1));
    // finished may already have been emitted during deliver(), and wait() only notices a new
    // emission, so the count is looked at first.
    QVERIFY(finished.count() == 1 || finished.wait(2000));
    QVERIFY(m_log->text().contains(
        "[BTransition::onTransition] Transition: AuthTransition, Target: QAbstractState"));
}

void TestAuthFramework::foreignEventsLogButDoNotSignal()
{
    SmallMachine m;
    QSignalSpy exited(m.a, &AuthState::signal_exited);
    QSignalSpy fired(m.toB, &AuthTransition::signal_fired);
    QSignalSpy entered(m.b, &AuthState::signal_entered);
    // 4 & 20 is non-zero, so the transition is taken and B entered although the event is not an
    // AuthEvent; only the signals, which carry an AuthEvent pointer, stay silent.
    m.deliver(new VexidEvent(4)); // another machine's event class, same event type
    QVERIFY(m.machine.configuration().contains(m.b));
    QCOMPARE(exited.count() + fired.count() + entered.count(), 0);
    const QString log = m_log->text();
    QVERIFY(log.contains("[BState::onExit] Exiting: AuthState::A"));
    QVERIFY(log.contains("[BState::onEntry] Entering: AuthState::B"));

    // A sign-in state has no exit signal: leaving one only logs.
    VexidState state("S");
    QCOMPARE(state.metaObject()->indexOfSignal("signal_exited(VexidEvent*)"), -1);
}

// The line is compared character by character, spelling included. Its component text does not
// follow from the number alone: codes 0 and 12 both have component 6 but different texts, and
// components 4 and 5 share one text while only the rows with 5 count as WAN errors.
void TestAuthFramework::errorClassification_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("category");
    QTest::addColumn<int>("component");
    QTest::addColumn<bool>("wan");
    QTest::addColumn<QString>("line");
    QTest::newRow("0") << 0 << 0 << 6 << false
                       << "Error: 0, Category: None, Component: Connecting Device Back End";
    QTest::newRow("1") << 1 << 4 << 1 << false
                       << "Error: 1, Category: Failure, Component: Connecting Device Back End";
    QTest::newRow("3") << 3 << 1 << 6 << false
                       << "Error: 3, Category: Known issue, Component: Connecting Device Back End";
    QTest::newRow("7") << 7 << 3 << 6 << false
                       << "Error: 7, Category: Depricated, Component: Connecting Device Back End";
    QTest::newRow("20") << 20 << 5 << 6 << false
                        << "Error: 20, Category: Unknown, Component: Connecting Device Back End";
    QTest::newRow("22") << 22 << 4 << 3 << false
                        << "Error: 22, Category: Failure, Component: Connectin Device Back End "
                           "(tesselginx/Proxi)";
    QTest::newRow("29") << 29 << 2 << 6 << false
                        << "Error: 29, Category: Expected, Component: Connecting Device Back End";
    QTest::newRow("31") << 31 << 4 << 5 << true
                        << "Error: 31, Category: Failure, Component: Devedaz P2P";
    QTest::newRow("35") << 35 << 4 << 5 << true
                        << "Error: 35, Category: Failure, Component: Devedaz P2P";
    QTest::newRow("16") << 16 << 4 << 4 << false
                        << "Error: 16, Category: Failure, Component: Devedaz P2P";
    QTest::newRow("42") << 42 << 5 << 6 << false
                        << "Error: 42, Category: Unknown, Component: Connecting Device Back End";
    QTest::newRow("12") << 12 << 4 << 6 << false
                        << "Error: 12, Category: Failure, Component: Unassigned";
}

void TestAuthFramework::errorClassification()
{
    QFETCH(int, code);
    QFETCH(int, category);
    QFETCH(int, component);
    QFETCH(bool, wan);
    QFETCH(QString, line);
    QCOMPARE(AuthError::category(code), category);
    QCOMPARE(AuthError::component(code), component);
    QCOMPARE(AuthError::isWanError(code), wan);
    QCOMPARE(AuthError::classification(code), line);
    // 6 and 7 lie one past the highest category (5) and component (6) in the rows; such numbers
    // give an empty name.
    QCOMPARE(AuthError::categoryName(6), QString());
    QCOMPARE(AuthError::componentName(7), QString());
}

void TestAuthFramework::phoneVersionRule_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("error");
    QTest::newRow("10.3.0.9") << "10.3.0.9" << 25;
    QTest::newRow("9.9.9.9") << "9.9.9.9" << 25;
    QTest::newRow("10.3.1.0") << "10.3.1.0" << 38;
    QTest::newRow("10.4.0.0") << "10.4.0.0" << 38;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << 38;
    QTest::newRow("three parts") << "10.2.0" << 38;
}

void TestAuthFramework::phoneVersionRule()
{
    QFETCH(QString, version);
    QFETCH(int, error);
    QCOMPARE(AuthError::forPhoneVersion(Version(version)), error);
}

void TestAuthFramework::classificationLineOnTheMilestoneLogger()
{
    AuthError::logClassification(26);
    // The dot does not match a line break, so level, logger name and message must stand on one
    // line, and the closing \n demands that nothing follows the component text.
    const QRegularExpression line(QStringLiteral(
        "INFO +vovad_uzividaza! .*- Error: 26, Category: Expected, Component: Connecting "
        "Device Back End\\n"));
    QTRY_VERIFY(m_log->text().contains(line));
    QVERIFY(QMetaType::type("AuthError") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("AuthWarning") != QMetaType::UnknownType);
}

// The state machine and timers need an event loop but no GUI, so a QCoreApplication is enough and
// the test runs without a display.
QTEST_GUILESS_MAIN(TestAuthFramework)
#include "tst_authframework.moc"

// The shared connection state: first certificate and key win, readers wait.

#include "GlobalConnectionState.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

// Runs the shared connection state through its setters and its blocking getters. Each test makes
// its own state, so nothing carries over between them. A getter returns at once when a value is
// there; otherwise it waits, either until another thread sets the value or until about ten seconds
// have passed, and then returns null.
class TestGlobalConnectionState : public QObject
{
    Q_OBJECT
private slots:
    void firstCertificateAndKeyWin()
    {
        GlobalConnectionState state;
        QSignalSpy certSpy(&state, &GlobalConnectionState::signal_certUpdated);
        QSignalSpy keySpy(&state, &GlobalConnectionState::signal_keyUpdated);
        auto first = QSharedPointer<QSslCertificate>::create();
        auto second = QSharedPointer<QSslCertificate>::create();
        state.setDevedazCert(first);
        state.setDevedazCert(second);
        QCOMPARE(certSpy.count(), 1);
        auto key = QSharedPointer<QSslKey>::create();
        state.setDevedazKey(key);
        state.setDevedazKey(QSharedPointer<QSslKey>::create());
        QCOMPARE(keySpy.count(), 1);

        // With both values present the getters must not enter their wait, which can last about ten
        // seconds; staying under one second shows that.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(state.getDevedazCert(), first);
        QCOMPARE(state.getDevedazKey(), key);
        QVERIFY(clock.elapsed() < 1000);
    }

    void ecoidSignalOnlyOnChange()
    {
        GlobalConnectionState state;
        QSignalSpy spy(&state, &GlobalConnectionState::signal_ecoidUpdated);
        state.setEcoidHash(QStringLiteral("HASH-A"));
        state.setEcoidHash(QStringLiteral("HASH-A"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(state.ecoidHash(), QStringLiteral("HASH-A"));
        state.setSignedInToVtId(true);
        QCOMPARE(state.property("signedInToVtId").toBool(), true);
    }

    // A key delivered from another thread ends a wait on this one.
    void waitEndsWhenTheKeyArrives()
    {
        GlobalConnectionState state;
        auto key = QSharedPointer<QSslKey>::create();
        QThread deliverer;
        QTimer timer;
        timer.setSingleShot(true);
        timer.moveToThread(&deliverer);
        // The direct connection runs the lambda in the thread that fires the timer, so
        // setDevedazKey is called from deliverer while this thread is inside getDevedazKey.
        connect(
            &timer, &QTimer::timeout, &timer, [&] { state.setDevedazKey(key); },
            Qt::DirectConnection);
        deliverer.start();
        // A timer may only be started from the thread it lives in, so the start is queued to
        // deliverer's event loop instead of called here.
        QMetaObject::invokeMethod(&timer, "start", Qt::QueuedConnection, Q_ARG(int, 300));

        QTest::ignoreMessage(QtDebugMsg,
                             "[GlobalConnectionState::getDevedazKey] waiting for the desktop key");
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(state.getDevedazKey(), key);
        // The lower bound sits below the 300 ms delay because a coarse timer may fire early; the
        // upper one is well under the ten-second limit, so the key ended the wait.
        QVERIFY2(clock.elapsed() >= 250 && clock.elapsed() < 5000,
                 qPrintable(QString::number(clock.elapsed())));
        deliverer.quit();
        deliverer.wait();
    }

    void waitGivesUpAfterTenSeconds()
    {
        GlobalConnectionState state;
        int ticks = 0;
        QTimer tick; // the waiting thread keeps processing events
        connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(100);
        QTest::ignoreMessage(
            QtDebugMsg, "[GlobalConnectionState::getDevedazCert] waiting for the desktop cert");
        QTest::ignoreMessage(QtDebugMsg, "[GlobalConnectionState::getDevedazCert] failed");
        QElapsedTimer clock;
        clock.start();
        QVERIFY(state.getDevedazCert().isNull());
        QVERIFY(clock.elapsed() >= 9000); // a coarse timer may end up to 5% early
        // Ten seconds at 100 ms a tick would give about 100, so half of that leaves room for a
        // busy machine.
        QVERIFY(ticks > 50);
    }
};

QTEST_GUILESS_MAIN(TestGlobalConnectionState)
#include "tst_globalconnectionstate.moc"

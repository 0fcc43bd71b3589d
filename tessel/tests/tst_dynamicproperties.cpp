// The push client against phonesim's push broker (a real TLS websocket, the
// phone's certificate from the fake Meshkeeper), and the heartbeat monitor.

#include "DynamicProperties.h"
#include "PushPhone.h"
#include "TestLog.h"
#include "VantorP2P.h"

#include <QSignalSpy>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// Turns the recorded state changes into their enum numbers, so that a test can compare a whole run
// of changes as one joined text. The tests below show the mapping: 0 is BeatGood, 1 BeatSlow, 2
// BeatLimited and 3 BeatDead.
QStringList states(const QSignalSpy &spy)
{
    QStringList list;
    for (const auto &call : spy)
        list << QString::number(int(call.at(0).value<HeartBeatMonitor::HeartBeatState>()));
    return list;
}

} // namespace

// One phone, one log and one set of keys serve all the tests, while clients and monitors are made
// anew in each. Whatever a test changes on the phone therefore lasts until init() puts it back,
// and the log keeps growing from test to test.
class TestDynamicProperties : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    PushPhone m_phone;
    // Clients get a pointer to this, so it has to outlive them. They do not leave the test
    // functions, which keeps that true.
    GlobalConnectionState m_state;

    // Returns a client whose connection is up, or nullptr if that takes more than 10 seconds.
    // QVERIFY cannot be used here because it returns without a value, so each caller has to check
    // the pointer itself.
    std::unique_ptr<DynamicProperties> connectedClient(const QString &pin = PushPhone::kPin)
    {
        // A session of an earlier client could take what is meant for this one.
        QElapsedTimer wait;
        wait.start();
        // qWait keeps the event loop running, which closing sockets need. After 5 seconds the loop
        // gives up and goes on even with a session left.
        while (m_phone.control().value("sessions").toInt() != 0 && wait.elapsed() < 5000)
            QTest::qWait(20);
        auto client = std::make_unique<DynamicProperties>("::1", "Authi_P=tok-123", &m_state, pin);
        // The spy has to exist before start(), or an early signal would go unrecorded.
        QSignalSpy connected(client.get(), &DynamicProperties::signal_connected);
        client->start();
        if (!connected.wait(10000))
            return nullptr;
        return client;
    }

    // Feeds a frame to the client as if it had come from the socket, with no connection needed.
    // The slot is called by name, so renaming it breaks this only at run time, when invokeMethod
    // returns false. Client and test share a thread, so the slot has finished when this returns
    // and its signals can be checked at once.
    bool invokeFrame(DynamicProperties &client, const QString &text)
    {
        return QMetaObject::invokeMethod(&client, "onFrameReceived", Q_ARG(QString, text));
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy stores arguments as QVariant, which needs the type to be registered before a
        // spy can record signal_disconnected.
        qRegisterMetaType<DisconnectedReason>();
        m_log = std::make_unique<TestLog>("tst_dynamicproperties");
        QVERIFY(m_phone.start({"--push-period", "500"}));
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
        m_phone.giveKeys(m_state);
        // The port is known only once the phone has started. The setting is static, so it holds
        // for every client made afterwards.
        DynamicProperties::setPortForTesting(m_phone.port());
    }

    // Qt Test runs this before each test function and again before each data row. It undoes what
    // tests change on the phone: a phone left silent or locked would spoil the beats that the next
    // test waits for.
    void init()
    {
        m_phone.control("{\"period\": 500, \"lfactor\": 4, \"locked\": false, \"silent\": false, "
                        "\"locale\": \"en\", \"region\": \"US\"}");
    }

    void subscribesSendsTokensAndUnsubscribes()
    {
        auto client = std::make_unique<DynamicProperties>("::1", "Authi_P=tok-123", &m_state,
                                                          PushPhone::kPin);
        QSignalSpy connected(client.get(), &DynamicProperties::signal_connected);
        QSignalSpy beats(client.get(), &DynamicProperties::signal_heartBeat);
        QSignalSpy locale(client.get(), &DynamicProperties::signal_localeChanged);
        QSignalSpy lock(client.get(), &DynamicProperties::signal_personalLockedChanged);
        // The call reports failure, yet the token is kept: the subscription below sends "early"
        // and not the "tok-123" given to the constructor.
        QVERIFY(!client->updatePersonalToken("Authi_P=early")); // not connected yet
        client->start();
        QVERIFY(connected.wait(10000));
        QVERIFY(client->isConnected());
        // The token goes without its cookie name, then the listeners in order.
        const QStringList subscription{"personal-token:early", "addListener:personal-token",
                                       "addListener:enterprise-token", "addListener:device"};
        // Only the last four messages are compared, so whatever the phone received earlier does
        // not matter.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_phone.received().mid(m_phone.received().size() - 4) == subscription, 5000);

        QTRY_VERIFY_WITH_TIMEOUT(beats.count() >= 2, 5000);
        QCOMPARE(beats.last().at(0).toInt(), 500);
        QCOMPARE(client->beatPeriod(), 500);
        QCOMPARE(client->beatFactor(), 4);
        QVERIFY(!locale.isEmpty());
        QCOMPARE(locale.last().at(0).toString(), QString("en"));
        QCOMPARE(locale.last().at(1).toString(), QString("US"));
        // The phone starts out unlocked, as the client assumes, so the first device pushes are no
        // change and give no signal.
        QCOMPARE(lock.count(), 0);

        // Locked: the period times the factor, and one lock change signal.
        beats.clear();
        m_phone.control("{\"locked\": true, \"locale\": \"de\", \"region\": \"CH\"}");
        // The last beat is looked at, not the first, because a push with the old 500 ms may still
        // arrive after the clear. Locked, the beat is 500 * 4 = 2000 ms.
        QTRY_VERIFY_WITH_TIMEOUT(!beats.isEmpty() && beats.last().at(0).toInt() == 2000, 5000);
        QCOMPARE(lock.count(), 1);
        QVERIFY(client->isPersonalLocked());
        QCOMPARE(locale.last().at(0).toString(), QString("de"));
        QCOMPARE(locale.last().at(1).toString(), QString("CH"));

        QVERIFY(client->updatePersonalToken("Authi_P=renewed"));
        client->sendEnterpriseToken("ent-1");
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().contains("enterprise-token:ent-1"), 5000);
        // No waiting is needed: this token was sent first on the same connection, and a websocket
        // keeps the order, so it is there once "ent-1" is.
        QVERIFY(m_phone.received().contains("personal-token:renewed"));

        // Destroying the client is what unsubscribes. The goodbye has to be the last thing the
        // phone receives, and its order differs from that of the subscription: the device listener
        // goes first.
        client.reset();
        const QStringList goodbye{"removeListener:device", "removeListener:personal-token",
                                  "removeListener:enterprise-token"};
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().mid(m_phone.received().size() - 3) == goodbye,
                                 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_phone.control().value("sessions").toInt(), 0, 5000);
    }

    void tokenStatusesBecomeSignals_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("reason"); // -1: workspace token expired
        QTest::newRow("disconnected") << "personal-token"
                                      << "disconnectedByUser" << 1;
        QTest::newRow("disabled") << "personal-token"
                                  << "disabledByUser" << 2;
        QTest::newRow("deleted") << "personal-token"
                                 << "deletedByUser" << 3;
        QTest::newRow("expired") << "personal-token"
                                 << "expired" << 4;
        // The status is the same as in the row above. The token type alone decides that this
        // becomes signal_workspaceTokenExpired instead of a disconnect with reason 4.
        QTest::newRow("enterprise expired") << "enterprise-token"
                                            << "expired" << -1;
    }

    void tokenStatusesBecomeSignals()
    {
        QFETCH(QString, type);
        QFETCH(QString, status);
        QFETCH(int, reason);
        auto client = connectedClient();
        QVERIFY(client);
        // Earlier clients are gone: the status reaches this one.
        QTRY_COMPARE_WITH_TIMEOUT(m_phone.control().value("sessions").toInt(), 1, 5000);
        // Both spies are in place before the status is sent, so the test also notices if the wrong
        // one of the two signals comes.
        QSignalSpy disconnected(client.get(), &DynamicProperties::signal_disconnected);
        QSignalSpy workspace(client.get(), &DynamicProperties::signal_workspaceTokenExpired);
        // An unknown status first: ignored.
        m_phone.control(QStringLiteral("{\"status\": [{\"type\": \"%1\", \"status\": \"paused\"}, "
                                       "{\"type\": \"%1\", \"status\": \"%2\"}]}")
                            .arg(type, status)
                            .toUtf8());
        if (reason < 0) {
            // The control call's event loop may already have delivered it.
            QTRY_COMPARE_WITH_TIMEOUT(workspace.count(), 1, 5000);
            QVERIFY(m_log->text().contains("Workspace Token Expired push came through."));
            QCOMPARE(disconnected.count(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
            QCOMPARE(disconnected.count(), 1);
            // The numbers in the data rows are the values of DisconnectedReason, so reordering
            // that enum fails here.
            QCOMPARE(int(disconnected.at(0).at(0).value<DisconnectedReason>()), reason);
            QCOMPARE(workspace.count(), 0);
        }
    }

    void framesAreCheckedBeforeUse_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<int>("beat"); // -1: none
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("locale"); // "-": no locale signal
        // An empty text demands that onFrameReceived logs nothing at all, not merely that no
        // particular line is looked for.
        QTest::addColumn<QString>("logLine");
        // The message is JSON text inside a JSON string, hence the double escaping in the rows. %1
        // takes an optional "locked" member with its trailing comma, %2 the message.
        const QString device = "{\"type\":\"device\",%1\"message\":\"%2\"}";
        // The lock state travels as the text "true" or "false", not as a JSON boolean. Locked, the
        // beat is 30000 * 4 = 120000 ms.
        QTest::newRow("locked") << device.arg("\"locked\":\"true\",",
                                              "{\\\"period\\\":30000,\\\"lfactor\\\":4}")
                                << 120000 << true << "-"
                                << "";
        // Unlocked, the factor is left out and the beat is the plain period.
        QTest::newRow("unlocked") << device.arg("\"locked\":\"false\",",
                                                "{\\\"period\\\":30000,\\\"lfactor\\\":4}")
                                  << 30000 << false << "-"
                                  << "";
        // Periods are rounded, not cut: 999.5 becomes 1000. With no "locked" member the phone
        // counts as unlocked, so the factor 2.4 plays no part.
        QTest::newRow("rounded") << device.arg("", "{\\\"period\\\":999.5,\\\"lfactor\\\":2.4}")
                                 << 1000 << false << "-"
                                 << "";
        // The phone's numbers are held within sane bounds before any arithmetic.
        QTest::newRow("huge period")
            << device.arg("", "{\\\"period\\\":1e300,\\\"lfactor\\\":1e300}") << 3600000 << false
            << "-"
            << "";
        // The plain product, 10000000000, would not fit an int. The period of 100000 is below the
        // upper bound of 3600000 and stays, while the factor is held at 100, which gives 10000000.
        // Even both upper bounds together, 360000000, fit.
        QTest::newRow("huge period and factor, locked")
            << device.arg("\"locked\":\"true\",", "{\\\"period\\\":100000,\\\"lfactor\\\":100000}")
            << 10000000 << true << "-"
            << "";
        // A factor of 0 counts as 1. Otherwise the beat would be 0 ms and the monitor would expect
        // the next one at once.
        QTest::newRow("no factor, locked")
            << device.arg("\"locked\":\"true\",", "{\\\"period\\\":30000,\\\"lfactor\\\":0}")
            << 30000 << true << "-"
            << "";
        // The lower bound of the period is 100 ms.
        QTest::newRow("negative period")
            << device.arg("", "{\\\"period\\\":-2e9,\\\"lfactor\\\":-1}") << 100 << false << "-"
            << "";
        // A period that is not a number gives no beat, and the lock state of the same frame is not
        // taken over either, though it says "true". The locale is handled on its own and still
        // arrives, without a region.
        QTest::newRow("period as text")
            << device.arg(
                   "\"locked\":\"true\",",
                   "{\\\"period\\\":\\\"30000\\\",\\\"lfactor\\\":4,\\\"locale\\\":\\\"fr\\\"}")
            << -1 << false << "fr|"
            << "";
        // One half of the locale is enough for the signal; the other half is then a null string.
        QTest::newRow("region only")
            << device.arg("", "{\\\"region\\\":\\\"BE\\\"}") << -1 << false << "|BE"
            << "";
        QTest::newRow("type a number") << "{\"type\":1,\"message\":\"{}\"}" << -1 << false << "-"
                                       << "invalid type key";
        // A frame of another type is dropped before its message is looked at: the number 7 would
        // otherwise be logged as an invalid message key.
        QTest::newRow("other type") << "{\"type\":\"weather\",\"message\":7}" << -1 << false << "-"
                                    << "";
        QTest::newRow("message not text")
            << "{\"type\":\"device\",\"message\":{}}" << -1 << false << "-"
            << "invalid message key";
        QTest::newRow("message not JSON")
            << "{\"type\":\"device\",\"message\":\"{oops\"}" << -1 << false << "-"
            << "json parse error for message";
        // This is valid JSON, so it passes the parser and fails only because the message has to be
        // an object.
        QTest::newRow("message an array")
            << "{\"type\":\"device\",\"message\":\"[1]\"}" << -1 << false << "-"
            << "invalid message";
        QTest::newRow("not JSON") << "{half" << -1 << false << "-"
                                  << "json parse error for:";
        // As with the message, a frame that parses but is no object has its own log line, apart
        // from the parse error above.
        QTest::newRow("an array") << "[1,2]" << -1 << false << "-"
                                  << "invalid response: [1,2]";
    }

    void framesAreCheckedBeforeUse()
    {
        QFETCH(QString, frame);
        QFETCH(int, beat);
        QFETCH(bool, locked);
        QFETCH(QString, locale);
        QFETCH(QString, logLine);
        // The client is never started, so nothing but the frame below can cause a signal.
        DynamicProperties client("::1", "Authi_P=t", &m_state, PushPhone::kPin);
        QSignalSpy beats(&client, &DynamicProperties::signal_heartBeat);
        QSignalSpy locales(&client, &DynamicProperties::signal_localeChanged);
        QSignalSpy lock(&client, &DynamicProperties::signal_personalLockedChanged);
        // The log holds the lines of earlier rows too. Remembering its size lets the check below
        // look only at what this frame added.
        const int logSize = m_log->text().size();
        QVERIFY(invokeFrame(client, frame));
        QCOMPARE(beats.count(), beat < 0 ? 0 : 1);
        if (beat >= 0)
            QCOMPARE(beats.at(0).at(0).toInt(), beat);
        QCOMPARE(client.isPersonalLocked(), locked);
        // A new client counts as unlocked, so only a row that ends locked makes a change to
        // report.
        QCOMPARE(lock.count(), locked ? 1 : 0);
        if (locale == "-") {
            QCOMPARE(locales.count(), 0);
        } else {
            QCOMPARE(locales.count(), 1);
            // "fr|" splits into "fr" and an empty text, "|BE" into an empty text and "BE". The
            // empty half stands for a member that the message did not have.
            const QStringList parts = locale.split('|');
            QCOMPARE(locales.at(0).at(0).toString(), parts.at(0));
            // Comparing the text is not enough, since QString treats null and empty as equal.
            // Receivers can tell a missing member from an empty one only if it arrives as null.
            QCOMPARE(locales.at(0).at(0).toString().isNull(), parts.at(0).isEmpty());
            QCOMPARE(locales.at(0).at(1).toString(), parts.at(1));
            QCOMPARE(locales.at(0).at(1).toString().isNull(), parts.at(1).isEmpty());
        }
        const QString newLog = m_log->text().mid(logSize);
        if (logLine.isEmpty())
            QVERIFY2(!newLog.contains("DynamicProperties::onFrameReceived"), qPrintable(newLog));
        else
            QVERIFY2(newLog.contains(logLine), qPrintable(newLog));
    }

    void aMissingLockStateUnlocksSilently()
    {
        DynamicProperties client("::1", "Authi_P=t", &m_state, PushPhone::kPin);
        QSignalSpy lock(&client, &DynamicProperties::signal_personalLockedChanged);
        QSignalSpy beats(&client, &DynamicProperties::signal_heartBeat);
        // Locked, the beat is 100 * 3 = 300 ms, and this is the one lock signal the test expects.
        QVERIFY(invokeFrame(client, "{\"type\":\"device\",\"locked\":\"true\",\"message\":\"{"
                                    "\\\"period\\\":100,\\\"lfactor\\\":3}\"}"));
        // Without the "locked" member the client falls back to unlocked and the beat to 100 ms,
        // but signal_personalLockedChanged stays quiet. Whoever follows only that signal does not
        // learn of this change.
        QVERIFY(invokeFrame(
            client,
            "{\"type\":\"device\",\"message\":\"{\\\"period\\\":100,\\\"lfactor\\\":3}\"}"));
        QCOMPARE(lock.count(), 1);
        QVERIFY(!client.isPersonalLocked());
        QCOMPARE(beats.count(), 2);
        QCOMPARE(beats.at(0).at(0).toInt(), 300);
        QCOMPARE(beats.at(1).at(0).toInt(), 100);
    }

    void onlyTheFirstErrorIsReported()
    {
        auto client = connectedClient();
        QVERIFY(client);
        QSignalSpy errors(client.get(), &DynamicProperties::signal_error);
        // The phone must have this session and no other, so that the drop below hits this client.
        QTRY_COMPARE_WITH_TIMEOUT(m_phone.control().value("sessions").toInt(), 1, 5000);
        m_phone.control("{\"drop\": true}");
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
        // The flag is true here, where the connection had been up. In anUnknownPhoneIsNotTrusted,
        // which never gets that far, it is false.
        QCOMPARE(errors.at(0).at(0).toBool(), true);
        QVERIFY(!client->isConnected());
        // A second error is delivered by hand, straight into the slot, so the count can be checked
        // right after it.
        QVERIFY(QMetaObject::invokeMethod(
            client.get(), "onError",
            Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::RemoteHostClosedError)));
        QCOMPARE(errors.count(), 1);
        QVERIFY(m_log->text().contains("[DynamicProperties::onError] socket error"));
    }

    void anUnknownPhoneIsNotTrusted()
    {
        // No certificate for this pin: the phone's own cannot be verified.
        DynamicProperties client("::1", "Authi_P=t", &m_state, "0000");
        QSignalSpy connected(&client, &DynamicProperties::signal_connected);
        QSignalSpy errors(&client, &DynamicProperties::signal_error);
        client.start();
        QVERIFY(errors.wait(10000));
        QCOMPARE(errors.at(0).at(0).toBool(), false);
        QCOMPARE(connected.count(), 0);
    }

    void missingKeyMaterialLeavesTheClientIdle()
    {
        // The test uses a state of its own, so the good keys in m_state stay as they are for the
        // other tests.
        GlobalConnectionState state;
        // The pointers are set, but the certificate and the key they hold are null ones. Testing
        // the pointers alone would not find the missing material.
        state.setDevedazCert(QSharedPointer<QSslCertificate>::create());
        state.setDevedazKey(QSharedPointer<QSslKey>::create());
        DynamicProperties client("::1", "Authi_P=t", &state, PushPhone::kPin);
        QSignalSpy errors(&client, &DynamicProperties::signal_error);
        QSignalSpy connected(&client, &DynamicProperties::signal_connected);
        client.start();
        // start() gives up with a log line and no signal. Waiting 300 ms, which a passing run
        // always spends in full, gives a late error the chance to show up.
        QVERIFY(!errors.wait(300));
        QCOMPARE(connected.count(), 0);
        QVERIFY(m_log->text().contains("[DynamicProperties::start] key material not found"));
    }

    // HeartBeatMonitor

    void earlyBeatsMakeTheLinkSlow_data()
    {
        QTest::addColumn<QList<int>>("periods"); // beats arriving at once
        QTest::addColumn<QString>("changes");
        // The beats come with almost no time between them, so each is about 250 ms early, which
        // the monitor still accepts.
        QTest::newRow("within the tolerance") << QList<int>{250, 250, 250, 250} << "";
        // A beat is early when it comes well before the period it announces itself. The third one
        // in a row turns the state to slow.
        QTest::newRow("three early") << QList<int>{5000, 5000, 5000} << "1";
        // A beat that announces 0 cannot be early, however soon it comes, so it counts as on time
        // and ends the slow state.
        QTest::newRow("early then on time") << QList<int>{5000, 5000, 5000, 0} << "1,0";
        // The beat on time starts the count again. Four early beats in all are not enough, as no
        // three follow each other.
        QTest::newRow("streak broken") << QList<int>{5000, 5000, 0, 5000, 5000} << "";
    }

    void earlyBeatsMakeTheLinkSlow()
    {
        QFETCH(QList<int>, periods);
        QFETCH(QString, changes);
        HeartBeatMonitor monitor;
        QSignalSpy spy(&monitor, &HeartBeatMonitor::signal_stateChanged);
        DynamicProperties client("::1", "Authi_P=t", &m_state, PushPhone::kPin);
        monitor.start(&client, false);
        // This is the wait for the first beat, before any period is known. Started with true it is
        // 300000 ms, as missedBeatsLimitThenKillTheLink checks.
        QCOMPARE(monitor.interval(), 60000);
        for (int period : periods)
            emit client.signal_heartBeat(period);
        QCOMPARE(states(spy).join(','), changes);
        // The timer allows one and a half times the latest period: 5000 gives 7500 ms, 250 gives
        // 375 ms.
        QCOMPARE(monitor.interval(), periods.last() + periods.last() / 2);
    }

    // A period whose one and a half would not fit an int waits as long as a
    // timer can, rather than not at all.
    void aHugePeriodKeepsTheTimerWaiting()
    {
        HeartBeatMonitor monitor;
        // One and a half times this is 3000000000, above the int limit of 2147483647.
        monitor.onHeartBeat(2000000000);
        QCOMPARE(monitor.interval(), std::numeric_limits<int>::max());
        QCOMPARE(monitor.state(), HeartBeatMonitor::BeatGood);
    }

    void missedBeatsLimitThenKillTheLink()
    {
        HeartBeatMonitor monitor;
        QSignalSpy spy(&monitor, &HeartBeatMonitor::signal_stateChanged);
        monitor.onHeartBeat(100); // expect the next within 150 ms
        // The timer keeps running after the first miss: the state is limited after about 150 ms
        // and dead after about 300 ms.
        QTRY_COMPARE_WITH_TIMEOUT(states(spy).join(','), QString("2,3"), 5000);
        QCOMPARE(monitor.state(), HeartBeatMonitor::BeatDead);
        QVERIFY(
            m_log->text().contains("[HeartBeatMonitor::onTimerExpired] heart beat timer expired"));
        QVERIFY(m_log->text().contains(
            "[HeartBeatMonitor::transition] beat state change (old: 2, new: 3)"));
        monitor.onHeartBeat(0); // a late beat brings it back
        // This has to be checked before events are processed again. A period of 0 leaves an
        // interval of 0, which would run out at once and change the state anew.
        QCOMPARE(states(spy).join(','), QString("2,3,0"));

        // Stopping returns to good without a signal.
        monitor.onHeartBeat(400);
        // The wait ends at the first miss, after 600 ms, and the second is as far off again. That
        // leaves time to check for limited before the link would count as dead.
        QVERIFY(spy.wait(5000));
        QCOMPARE(monitor.state(), HeartBeatMonitor::BeatLimited);
        spy.clear();
        monitor.stop();
        QCOMPARE(monitor.state(), HeartBeatMonitor::BeatGood);
        QVERIFY(!spy.wait(100));

        DynamicProperties client("::1", "Authi_P=t", &m_state, PushPhone::kPin);
        monitor.start(&client, true);
        QCOMPARE(monitor.interval(), 300000);
        // Given the client, stop() also cuts the connection to its beats. Were it still there, the
        // beat of 10 below would set the interval to 15 ms.
        monitor.stop(&client);
        emit client.signal_heartBeat(10); // no longer connected
        QCOMPARE(monitor.interval(), 300000);
    }

    void followsThePhonesBeat()
    {
        auto client = connectedClient();
        QVERIFY(client);
        HeartBeatMonitor monitor;
        QSignalSpy spy(&monitor, &HeartBeatMonitor::signal_stateChanged);
        QSignalSpy beats(client.get(), &DynamicProperties::signal_heartBeat);
        monitor.start(client.get(), false);
        // Beats that come every 500 ms and announce 500 ms are neither early nor late, so the
        // state must not have moved.
        QTRY_VERIFY_WITH_TIMEOUT(beats.count() >= 3, 5000);
        QCOMPARE(monitor.state(), HeartBeatMonitor::BeatGood);
        // The phone stops answering: limited after one and a half periods,
        // dead after three.
        m_phone.control("{\"silent\": true}");
        // With a period of 500 ms that is about 750 ms and 1500 ms after the last beat, well
        // within the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(states(spy).join(','), QString("2,3"), 5000);
        // It answers again, faster: back to good.
        m_phone.control("{\"silent\": false, \"period\": 300}");
        QTRY_COMPARE_WITH_TIMEOUT(monitor.state(), HeartBeatMonitor::BeatGood, 5000);
        // Pushes well before the period they announce: slow on the third.
        spy.clear();
        m_phone.control("{\"period\": 4000}");
        m_phone.control("{\"locale\": \"a\"}");
        m_phone.control("{\"locale\": \"b\"}");
        m_phone.control("{\"locale\": \"c\"}");
        QTRY_COMPARE_WITH_TIMEOUT(monitor.state(), HeartBeatMonitor::BeatSlow, 5000);
        // Exactly one change is allowed. After a push that announces 4000 ms the timer waits 6000
        // ms, so no missed beat mixes in while the test waits for slow.
        QCOMPARE(states(spy).join(','), QString("1"));
    }
};

// No window system is needed, but sockets, timers and the spies' waiting all need the event loop
// of the QCoreApplication that this macro creates.
QTEST_GUILESS_MAIN(TestDynamicProperties)
#include "tst_dynamicproperties.moc"

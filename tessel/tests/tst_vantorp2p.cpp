// VantorP2P over the real client library and the fake Meshkeeper on a private bus.

#include "VantorP2P.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QSignalSpy>
#include <QtTest>

#include <signal.h>
#include <time.h>

namespace {

// Each paired device in the diagnostics serves one case. 2A5B has a service and a winter
// connection that ended with 486, 77FF has nothing but its Uid, and 33CC has a summer connection
// that ended with 480. The devices list names 2A5B alone, so the other two are known from the
// diagnostics only.
const char *const kScript = R"({
  "ecoid": "WS-1",
  "devices": [{"pin": "2A5B", "name": "Work phone", "ipv6": "fd00::2a5b"}],
  "diagnostics": "<P2PDiagnosticInformation><WorkStationInformation><PairedDevices><PairedDevice><Uid>2A5B</Uid><AdvertisedServices><Service><Name>invoke</Name></Service></AdvertisedServices><WanConnectionInfo><WanConnection><StartTime>2026-01-02T03:04:05</StartTime><LastSipErrorCode>486</LastSipErrorCode></WanConnection></WanConnectionInfo></PairedDevice><PairedDevice><Uid>77FF</Uid></PairedDevice><PairedDevice><Uid>33CC</Uid><WanConnectionInfo><WanConnection><StartTime>2026-07-01T12:00:00</StartTime><LastSipErrorCode>480</LastSipErrorCode></WanConnection></WanConnectionInfo></PairedDevice></PairedDevices></WorkStationInformation></P2PDiagnosticInformation>"
})";

} // namespace

// The tests share the one VantorP2P instance and run in declaration order. initTestCase brings it
// up for all of them, and the test that kills the service comes last because it replaces the
// process the others talk to.
class TestVantorP2P : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The script has to be in place before the first initialize(), which is what brings the
        // fake into play.
        FakeMeshkeeperControl::writeScript(kScript);
        VantorP2P *p2p = VantorP2P::instance();
        QCOMPARE(VantorP2P::instance(), p2p);
        QVERIFY(!p2p->isInitialized());
        // With no initialisation under way the wait reports false instead of blocking.
        QVERIFY(!p2p->waitForInitialization());
        QSignalSpy initialized(p2p, &VantorP2P::signal_initialized);
        p2p->initialize();
        // The second call comes right behind the first and must be absorbed by it: the single
        // signal and the single Advise counted below hold for both calls together.
        p2p->initialize();
        QVERIFY(p2p->waitForInitialization());
        // The wait above can return before the signal has been delivered here, so the count is
        // polled.
        QTRY_COMPARE(initialized.count(), 1);
        QCOMPARE(initialized.at(0).at(0).toBool(), true);
        QVERIFY(p2p->isInitialized());
        p2p->initialize(); // already initialised: nothing
        FakeMeshkeeperControl fake;
        // rfind with start position 0 can only match at the beginning, which makes it a prefix
        // test. Each match adds 1, so a repeated registration for events would give 2.
        int advises = 0;
        for (const auto &call : fake.calls())
            advises += call.rfind("Advise ", 0) == 0;
        QCOMPARE(advises, 1);
    }

    void eventsBecomeSignalsInOrder()
    {
        VantorP2P *p2p = VantorP2P::instance();
        QStringList order;
        QString loginHash, logoutHash;
        int logoutReason = -1;
        ConnectionStatusArgs status;
        // The lambdas write to this method's locals by reference, while their context object lives
        // on through the later tests. The connections are therefore kept in a list and cut at the
        // end.
        QList<QMetaObject::Connection> connections{
            connect(p2p, &VantorP2P::signal_peerUpdate, this, [&] { order << "peer"; }),
            connect(p2p, &VantorP2P::signal_vexidLogin, this,
                    [&](const QString &h) {
                        order << "login";
                        loginHash = h;
                    }),
            connect(p2p, &VantorP2P::signal_vexidLogout, this,
                    [&](const QString &h, zel_vexid_logout_reason r) {
                        order << "logout";
                        logoutHash = h;
                        logoutReason = int(r);
                    }),
            connect(p2p, &VantorP2P::signal_workstationNameUpdate, this, [&] { order << "name"; }),
            connect(p2p, &VantorP2P::signal_statusUpdate, this, [&](const ConnectionStatusArgs &a) {
                order << "status";
                status = a;
            })};

        FakeMeshkeeperControl fake;
        // Update 1 has to come out as the peer signal, and update 7 further down as the
        // workstation name signal.
        fake.fireUpdate(1);
        fake.fireLogin("HASH-A");
        fake.fireLogout("HASH-A", 4);
        fake.fireUpdate(7);
        fake.fireStatus("2A5B", 1, 5, 17, 0);
        // The events cross the bus and arrive through the event loop, so all five are awaited
        // before their order is compared with the order of firing.
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 5, 5000);
        QCOMPARE(order, QStringList({"peer", "login", "logout", "name", "status"}));
        QCOMPARE(loginHash, QStringLiteral("HASH-A"));
        QCOMPARE(logoutHash, QStringLiteral("HASH-A"));
        // The reason 4 given to fireLogout must arrive as this enum value.
        QCOMPARE(logoutReason, int(zel_vexid_logout_reason_user_requested));
        QCOMPARE(status.pin, QStringLiteral("2A5B"));
        QVERIFY(status.isConnected());
        QCOMPARE(status.text, QStringLiteral("Connected"));
        int type = 0, error = 0;
        // The type and error of the latest status event stay readable after the signal. The 1 and
        // 17 are the values passed to fireStatus.
        p2p->lastStatus(type, error);
        QCOMPARE(type, 1);
        QCOMPARE(error, 17);
        for (const auto &c : connections)
            disconnect(c);
    }

    void diagnosticReaders()
    {
        VantorP2P *p2p = VantorP2P::instance();
        // The script spells the Uid 2A5B, so this lookup also shows that letter case is ignored.
        QVERIFY(p2p->hasPeerDiagnostics(QStringLiteral("2a5b")));
        QVERIFY(!p2p->hasPeerDiagnostics(QStringLiteral("77FF"))); // no sightings
        QVERIFY(!p2p->hasPeerDiagnostics(QStringLiteral("0000")));
        qint64 seconds = 0;
        QVERIFY(p2p->diagnosticTimestamp(seconds));
        // This stamp is the time of the diagnostics themselves, not one of the script's StartTime
        // values, hence the comparison with the clock and ten seconds of slack.
        QVERIFY(qAbs(seconds - QDateTime::currentSecsSinceEpoch()) < 10);
        qint64 time = 0;
        // The return value is the SIP error code of the connection, and its StartTime comes back
        // through the reference as seconds since the epoch.
        QCOMPARE(p2p->peerLastEventTime(QStringLiteral("2A5B"), time), 486);
        QCOMPARE(time, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC).toSecsSinceEpoch());
        // A device without any connection gives 0 as its code.
        QCOMPARE(p2p->peerLastEventTime(QStringLiteral("77FF"), time), 0);

        // The stamps are UTC whatever the local zone and its daylight saving
        // time, in winter and in summer alike.
        const QByteArray zone = qgetenv("TZ");
        // Berlin is one hour ahead of UTC in January and two in July. A stamp read as local time
        // would be off by 3600 seconds for 2A5B and by 7200 for 33CC, so the two devices together
        // cover both offsets.
        qputenv("TZ", "Europe/Berlin");
        // The C library has to be told to read TZ again after a change, here and after the
        // restore.
        tzset();
        QCOMPARE(p2p->peerLastEventTime(QStringLiteral("2A5B"), time), 486);
        QCOMPARE(time, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC).toSecsSinceEpoch());
        QCOMPARE(p2p->peerLastEventTime(QStringLiteral("33CC"), time), 480);
        QCOMPARE(time, QDateTime(QDate(2026, 7, 1), QTime(12, 0, 0), Qt::UTC).toSecsSinceEpoch());
        QVERIFY(p2p->diagnosticTimestamp(seconds));
        QVERIFY(qAbs(seconds - QDateTime::currentSecsSinceEpoch()) < 10);
        // A null value means TZ was not set at all, which differs from being set to an empty text,
        // so the two are restored differently.
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
    }

    void pairedDevicesFilter()
    {
        // The input holds one of everything the filter drops: the XML declaration, an attribute, a
        // comment and a foreign device. It also has an empty element and a nested one.
        const QString xml = QStringLiteral(
            "<?xml version=\"1.0\"?><P2PDiagnosticInformation><WorkStationInformation><Id "
            "a=\"1\">WS</Id>"
            "<PairedDevices><PairedDevice><Uid>11AA</Uid><FriendlyName>Other</FriendlyName></"
            "PairedDevice>"
            "<PairedDevice><Uid>2A5B</Uid><FriendlyName>Mine</"
            "FriendlyName><TunnelState><Connected>true</Connected>"
            "</TunnelState></PairedDevice></PairedDevices><!-- note "
            "--><UsbDevices/></WorkStationInformation>"
            "</P2PDiagnosticInformation>");
        QByteArray buffer;
        const QString filtered = VantorP2P::pairedDevicesXml(xml, QStringLiteral("2A5B"), buffer);
        // The result is the text form of the bytes left in the caller's buffer.
        QCOMPARE(filtered, QString::fromUtf8(buffer));
        QVERIFY2(!filtered.contains("Other") && !filtered.contains("11AA") &&
                     !filtered.contains("note") && !filtered.contains("a=\"1\"") &&
                     !filtered.contains("<?xml"),
                 qPrintable(filtered));
        QVERIFY2(filtered.contains("<PairedDevices>") && filtered.contains("</PairedDevices>") &&
                     filtered.contains("<Uid>2A5B</Uid>") &&
                     filtered.contains("<FriendlyName>Mine</FriendlyName>") &&
                     filtered.contains("<Id>WS</Id>") && filtered.contains("<UsbDevices/>"),
                 qPrintable(filtered));
        // The closing bracket is part of the search text, so the surrounding PairedDevices element
        // is not counted.
        QCOMPARE(filtered.count("<PairedDevice>"), 1);
        QCOMPARE(filtered.count("</PairedDevice>"), 1);

        // B is never closed, so the parser fails at the end tag of A. What was written up to that
        // point must still be returned.
        const QString broken = VantorP2P::pairedDevicesXml(QStringLiteral("<A><B>x</A>"),
                                                           QStringLiteral("2A5B"), buffer);
        QVERIFY(broken.contains("<B>x"));
    }

    // Meshkeeper killed: the loss is noticed, the first attempt fails (the
    // service cannot be found), the retry succeeds.
    void lostServiceIsReinitialisedWithRetries()
    {
        VantorP2P *p2p = VantorP2P::instance();
        // Set before the loss, so that the retry falls within the 5000 ms waits below.
        p2p->setRetryInterval(1000);
        QSignalSpy lost(p2p, &VantorP2P::signal_uninitialized);
        QSignalSpy initialized(p2p, &VantorP2P::signal_initialized);
        FakeMeshkeeperControl fake;
        const uint32_t pid = fake.pid();
        const QByteArray realName = qgetenv("VANTOR_MESHKEEPER_BUS_NAME");
        // The name must change before the kill. Otherwise the first attempt could find a restarted
        // service and there would be no failure to retry.
        qputenv("VANTOR_MESHKEEPER_BUS_NAME", "com.vantor.Meshkeeper.Missing");
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 5000);
        // Turning false marks the end of the failed first attempt; only then is the right name put
        // back for the retry.
        QTRY_VERIFY_WITH_TIMEOUT(!p2p->waitForInitialization(), 5000);
        QCOMPARE(initialized.count(), 0);
        qputenv("VANTOR_MESHKEEPER_BUS_NAME", realName);
        QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, 5000);
        QCOMPARE(initialized.at(0).at(0).toBool(), true);
        QVERIFY(p2p->isInitialized());
        // A different process id proves that a new process answers, not the killed one.
        QVERIFY(fake.pid() != pid);
    }
};

QTEST_GUILESS_MAIN(TestVantorP2P)
#include "tst_vantorp2p.moc"

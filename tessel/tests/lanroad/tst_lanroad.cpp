// The LAN road end to end on the real programs, an account signed in. A phone plugged in
// is paired by Tessel over USB; its certificate goes to the connection manager, which
// hands it to the tunnel manager, which makes Burrowd trust it, and Burrowd reaches the
// phone through the tunnel over USB. The phone is on the LAN as well, announced by
// DNS-SD over the veth, and Courierd's invoke browse lists it; unplugged, it is reached
// through the tunnel that Burrowd brings up to its LAN address, which carries Tessel's
// session on, and Tessel started again logs in there. Then a phone of the account, never
// plugged in, is trusted through the account's listing alone, found by DNS-SD, paired by
// passkey and logged in over the tunnel.

#include "LanRoad.h"

#include <QtTest>

#include <csignal>

#include <iostream>

#include <unistd.h>

class TestLanRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void tesselPairsOverUsbThenLogsInAgainOverTheTunnel();
    void killedProgramsComeBackAndThePhoneWithThem();
    void accountPhoneNeverPluggedInIsLoggedInOverTheTunnel();

private:
    QString diagnosis();
    // Tessel's login went to the current phone's tunnel address, and the phone answered.
    void checkLoginOverTheTunnel(int logins);
    // Polls the condition every stepMs until it holds or timeoutMs passed (the time the
    // condition itself takes counted too).
    static bool eventually(const std::function<bool()> &condition, int timeoutMs, int stepMs = 200);
    LanRoad m_road;
};

// What a failed check says: the road's error, the page and the phone's tunnel end. The
// programs' logs follow once the case failed (a check's message is cut short).
QString TestLanRoad::diagnosis()
{
    return QStringLiteral("%1\n--- page: %2, transport %3, states seen: %4\n--- tunnel: %5")
        .arg(m_road.error(), m_road.pageState(), QString::number(m_road.pageTransportCode()),
             m_road.statesSeen().join(QStringLiteral(", ")), m_road.phoneTunnelState());
}

void TestLanRoad::cleanup()
{
    if (!QTest::currentTestFailed())
        return;
    std::cerr << QStringLiteral("--- phonesim:\n%1\n--- end of courierd's log:\n%2\n"
                                "--- end of meshkeeper's log:\n%3\n--- end of tessel's log:\n%4\n")
                     .arg(m_road.phoneOutput().right(3000), m_road.courierdLog().right(3000),
                          m_road.meshkeeperLog().right(6000), m_road.tesselLog().right(6000))
                     .toStdString();
}

void TestLanRoad::checkLoginOverTheTunnel(int logins)
{
    QCOMPARE(m_road.pageTransportCode(), 3);
    const QString log = m_road.tesselLog();
    QVERIFY2(log.contains("type: p2p, address: [" + m_road.tunnelAddress() + "]"),
             qPrintable(diagnosis()));
    QVERIFY2(log.count("sys.loom loaded 200") >= logins, qPrintable(diagnosis()));
}

bool TestLanRoad::eventually(const std::function<bool()> &condition, int timeoutMs, int stepMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(stepMs);
    }
    return true;
}

void TestLanRoad::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("needs root for namespaces, TAP and TUN devices");
    QVERIFY2(m_road.prepare(true), qPrintable(m_road.error()));
    // Tessel's flow needs an account for its network path.
    QVERIFY2(m_road.signIn(), qPrintable(m_road.error()));
    // Tessel starts Courierd, whose browse the road watches.
    QVERIFY2(m_road.startTessel(), qPrintable(m_road.error()));
}

void TestLanRoad::tesselPairsOverUsbThenLogsInAgainOverTheTunnel()
{
    // The phone's echo of the request: its path.
    const QString echo = QStringLiteral("\"path\": \"/phonesim/echo\"");

    // Tessel's USB path: the phone plugged in, paired (the passkey) and logged in.
    bool connected = false;
    m_road.drive([&](UsbRoad::Stage stage) {
        connected = stage == UsbRoad::StageConnected;
        return !connected;
    });
    QVERIFY2(connected, qPrintable(diagnosis()));
    // Discovered at its USB address, then logged in through the tunnel over USB.
    QCOMPARE(m_road.pageTransportCode(), 2);
    QVERIFY2(m_road.tesselLog().contains("type: rndis, address: " +
                                         QLatin1String(LanRoad::kPhoneUsbIpv4)),
             qPrintable(diagnosis()));

    // The certificate of the phone's tunnel end goes from Tessel's pairing to the
    // connection manager, from there to the tunnel manager, which makes Burrowd trust it.
    const QString certificate = m_road.tunnelCertificate();
    QVERIFY(!certificate.isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.trustedCertificates().contains(certificate),
                              qPrintable(diagnosis()), 30000);

    // Burrowd reaches the phone at its tunnel address, over USB.
    QVERIFY2(m_road.echoOverTunnel(25).contains(echo), qPrintable(diagnosis()));

    // On the LAN as well, the phone is announced by DNS-SD, in place of its announcement
    // over USB: Courierd's invoke browse lists it still (Tessel's login after its restart
    // below finds it there alone).
    const auto listed = [this] {
        const QString log = m_road.courierdLog();
        const int at = log.lastIndexOf(QLatin1String("Number of records is "));
        return at >= 0 && log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at).trimmed() ==
                              QLatin1String("Number of records is  1");
    };
    QVERIFY2(listed(), qPrintable(diagnosis()));
    QVERIFY2(m_road.announcePhone(), qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(listed(), qPrintable(diagnosis()), 60000);

    // Unplugged, the phone loses its USB address and the tunnel that ran over USB;
    // Burrowd brings up another to the phone's LAN address, where DNS-SD found it.
    QVERIFY(m_road.unplugPhone());
    QVERIFY2(
        eventually([&] { return m_road.phoneTunnelState().contains("\"closed\":true"); }, 30000),
        qPrintable(diagnosis()));
    QVERIFY2(eventually([&] { return m_road.echoOverTunnel(10).contains(echo); }, 60000),
             qPrintable(diagnosis()));
    // Tessel's session ran through the tunnel, which carried it over to the LAN: it stays
    // connected, no error shown.
    QCOMPARE(m_road.pageState(), QStringLiteral("device-connected"));

    // Started again, Tessel logs in again to the phone it paired, now over the LAN alone.
    QVERIFY2(m_road.restartTessel(), qPrintable(diagnosis()));
    QVERIFY2(m_road.followUntilConnected(QString(), 120000), qPrintable(diagnosis()));
    checkLoginOverTheTunnel(2);
}

// Burrowd, then Meshkeeper, killed as a crash would end them while the phone is
// connected over the LAN: the road plays the service manager's part for Burrowd (its
// unit starts it again a second after a failure), the bus starts Meshkeeper again at
// the next call. Each time the phone is connected again within 15 s of the kill with
// nobody asked for anything, and what the dead process left behind is gone.
void TestLanRoad::killedProgramsComeBackAndThePhoneWithThem()
{
    QCOMPARE(m_road.pageState(), QStringLiteral("device-connected"));
    const QString echo = QStringLiteral("\"path\": \"/phonesim/echo\"");
    for (const QString &program : {QStringLiteral("burrowd"), QStringLiteral("meshkeeper")}) {
        const int statesAt = m_road.statesSeen().size();
        const int tesselAt = m_road.tesselLog().size();
        const int courierdAt = m_road.courierdLog().size();
        const qint64 meshkeeper = LanRoad::meshkeeperPid();
        QElapsedTimer since;
        since.start();
        if (program == QLatin1String("burrowd")) {
            QVERIFY2(m_road.killBurrowd(), qPrintable(diagnosis()));
        } else {
            QVERIFY(meshkeeper > 0);
            QCOMPARE(::kill(pid_t(meshkeeper), SIGKILL), 0);
        }
        bool restarted = program != QLatin1String("burrowd");
        const auto again = [&] {
            // The service manager starts a failed Burrowd again after a second.
            if (!restarted && since.elapsed() >= 1000) {
                restarted = true;
                if (!m_road.startBurrowd())
                    return false;
            }
            if (!restarted || m_road.pageState() != QLatin1String("device-connected"))
                return false;
            const QString tessel = m_road.tesselLog().mid(tesselAt);
            if (program == QLatin1String("burrowd"))
                // The tunnel is back and Tessel's push socket with it.
                return tessel.contains(
                    QLatin1String("[DynamicProperties::onConnected] successful"));
            // Meshkeeper is back, Tessel and Courierd are its clients again, and the
            // phone's session never ended.
            const QString courierd = m_road.courierdLog().mid(courierdAt);
            const qint64 now = LanRoad::meshkeeperPid();
            return now > 0 && now != meshkeeper &&
                   tessel.contains(QLatin1String("zel_p2p_initialize succeeded")) &&
                   courierd.contains(QLatin1String("p2p api reinitialized."));
        };
        const bool connected = eventually(again, 15000 - int(since.elapsed()), 100);
        qInfo("%s killed: the phone connected again after %lld ms", qPrintable(program),
              since.elapsed());
        QVERIFY2(connected && since.elapsed() <= 15000, qPrintable(program + ": " + diagnosis()));
        // Nobody was asked for anything, and the phone answers through the tunnel.
        const QStringList states = m_road.statesSeen().mid(statesAt);
        QVERIFY2(!states.contains(QStringLiteral("password-challenge")) &&
                     !states.contains(QStringLiteral("connect-error")),
                 qPrintable(program + ": " + states.join(QStringLiteral(", "))));
        QVERIFY2(!m_road.tesselLog().mid(tesselAt).contains(
                     QLatin1String("Entering: TesselState::password-challenge")),
                 qPrintable(program));
        QVERIFY2(m_road.echoOverTunnel(10).contains(echo), qPrintable(diagnosis()));
        // Courierd kept listing the phone while Meshkeeper came back.
        if (program == QLatin1String("meshkeeper"))
            QVERIFY2(!m_road.courierdLog()
                          .mid(courierdAt)
                          .contains(QLatin1String("Number of records is  0")),
                     qPrintable(m_road.courierdLog().mid(courierdAt).right(3000)));
        // What is left in the runtime folders belongs to the programs that run.
        QStringList stale;
        QVERIFY2(eventually([&] { return (stale = m_road.staleRuntimeFiles()).isEmpty(); }, 10000),
                 qPrintable(program + ": " + stale.join(QStringLiteral(", "))));
    }
}

// A phone of the signed-in account that was never plugged in: the account's listing at
// the bridge alone gives its certificate, so Burrowd trusts it with no USB pairing;
// found by DNS-SD, it is chosen in Tessel once the last phone went away, paired by
// passkey and logged in through the tunnel.
void TestLanRoad::accountPhoneNeverPluggedInIsLoggedInOverTheTunnel()
{
    const QString name = QStringLiteral("Kitchen phone");
    QVERIFY2(m_road.startLanPhone(), qPrintable(diagnosis()));
    QVERIFY2(m_road.linkPhoneToAccount(QStringLiteral("3C4D5E6F"), name), qPrintable(diagnosis()));
    // The connection manager takes the phone from the account's listing once it fetches
    // it again: its certificate reaches the tunnel manager, so Burrowd trusts the phone
    // with no USB at all.
    const QString certificate = m_road.tunnelCertificate();
    QVERIFY2(eventually(
                 [&] {
                     return m_road.refreshAccountPhones() &&
                            m_road.trustedCertificates().contains(certificate);
                 },
                 60000, 2000),
             qPrintable(diagnosis()));

    // Found by DNS-SD, chosen in Tessel once the last phone is gone, and logged in over
    // the tunnel.
    QVERIFY2(m_road.announcePhone(), qPrintable(diagnosis()));
    QVERIFY2(m_road.switchToPhone(name, 180000), qPrintable(diagnosis()));
    checkLoginOverTheTunnel(3);
}

QTEST_MAIN(TestLanRoad)
#include "tst_lanroad.moc"

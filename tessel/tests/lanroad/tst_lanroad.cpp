// The LAN road end to end on the real programs: the phone, plugged in by USB, is paired
// by hand through the connection manager, which hands its certificate to the tunnel
// manager, which makes Burrowd trust it; Burrowd reaches the phone through the tunnel
// over USB. The phone is on the LAN as well, announced by DNS-SD over the veth, and
// Courierd's invoke browse lists it; unplugged, it is reached through the tunnel that
// Burrowd brings up to its LAN address.

#include "LanRoad.h"

#include <QtTest>

#include <unistd.h>

class TestLanRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pairedPhoneIsReachedThroughTheTunnelOverUsbThenTheLan();
    void tesselLogsInOverTheTunnel();

private:
    QString diagnosis();
    LanRoad m_road;
};

QString TestLanRoad::diagnosis()
{
    return QStringLiteral("%1\n--- phonesim:\n%2\n--- tunnel: %3\n--- end of courierd's log:\n%4\n"
                          "--- end of meshkeeper's log:\n%5\n--- end of tessel's log:\n%6")
        .arg(m_road.error(), m_road.phoneOutput().right(3000), m_road.phoneTunnelState(),
             m_road.courierdLog().right(3000), m_road.meshkeeperLog().right(4000),
             m_road.tesselLog().right(4000));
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

void TestLanRoad::pairedPhoneIsReachedThroughTheTunnelOverUsbThenTheLan()
{
    // The phone's echo of the request: its path.
    const QString echo = QStringLiteral("\"path\": \"/phonesim/echo\"");
    QVERIFY2(m_road.startPhone(), qPrintable(diagnosis()));

    // The certificate of the phone's tunnel end goes from the pairing to the connection
    // manager, from there to the tunnel manager, which makes Burrowd trust it.
    QVERIFY2(m_road.pairByHand(), qPrintable(diagnosis()));
    const QString certificate = m_road.tunnelCertificate();
    QVERIFY(!certificate.isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.trustedCertificates().contains(certificate),
                              qPrintable(diagnosis()), 30000);

    // Burrowd reaches the phone at its tunnel address, over USB.
    QVERIFY2(m_road.echoOverTunnel(25).contains(echo), qPrintable(diagnosis()));

    // On the LAN as well, the phone is announced by DNS-SD: Courierd's invoke browse
    // lists it.
    QVERIFY2(m_road.announcePhone(), qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.courierdLog().contains("Number of records is  1"),
                              qPrintable(diagnosis()), 60000);

    // Unplugged, the phone loses the tunnel that ran over USB; Burrowd brings up another
    // to the phone's LAN address, where DNS-SD found it.
    QVERIFY(m_road.unplugPhone());
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.phoneTunnelState().contains("\"closed\":true"),
                              qPrintable(diagnosis()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.echoOverTunnel(10).contains(echo), qPrintable(diagnosis()),
                              60000);
}

// The phone of the last case, on the LAN only, with an account signed in: Tessel, on
// its network path, pairs with it (the passkey) and logs in through the tunnel: the
// network transport, the login going to the phone's tunnel address.
void TestLanRoad::tesselLogsInOverTheTunnel()
{
    QVERIFY2(m_road.connectOverNetwork(120000), qPrintable(diagnosis()));
    QCOMPARE(m_road.pageTransportCode(), 3);
    // Tessel's login went to the phone's tunnel address, and the phone answered it.
    const QString log = m_road.tesselLog();
    QVERIFY2(log.contains("type: p2p, address: [" + m_road.tunnelAddress() + "]"),
             qPrintable(diagnosis()));
    QVERIFY2(log.contains("sys.loom loaded 200"), qPrintable(diagnosis()));
}

QTEST_MAIN(TestLanRoad)
#include "tst_lanroad.moc"

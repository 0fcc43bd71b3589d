// Secure-websocket pairing against the simulated phone's pairing service on
// port 2709, in a private network namespace, with the fake connection manager.
#include "PhoneNetns.h"
#include "TesselPairing.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "meshkeeper/FakeMeshkeeperControl.h"
#include "qt/PhoneSim.h"

#include <QtTest>

// Runs TesselPairing against a PhoneSim process whose mode sets how the phone behaves, while
// FakeMeshkeeperControl records the calls that would register a pairing. A test starts the phone,
// starts the pairing, waits for signal_prompt or finished, and then compares state, error, the
// phone's log and the number of registrations. initTestCase() has to succeed first, because it
// provides the addresses, the desktop identity and the initialized VantorP2P that the rest relies
// on.
class TestTesselPairing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void passkeyIsTheSameOnBothEnds_data();
    void passkeyIsTheSameOnBothEnds();
    void rejectionRegistersNothing();
    void failures_data();
    void failures();
    void refusedConnectionIsBlocked();
    void hashIsReproducible();

private:
    bool startPhone(PhoneSim &phone, const QString &mode, const QString &address);
    TesselDevice device(bool usb) const;
    int registrations() const;

    std::unique_ptr<TestLog> m_log;
    QSslCertificate m_certificate;
    QSslKey m_key;
};

void TestTesselPairing::initTestCase()
{
    // The phone listens on these addresses, so they must exist before one is started.
    QVERIFY2(PhoneNetns::addPhoneAddresses(), "needs a private network namespace");
    m_log = std::make_unique<TestLog>(QStringLiteral("tst_tesselpairing"));
    const phonesim::KeyPair desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
    m_certificate = QSslCertificate(QByteArray::fromStdString(desktop.certificatePem));
    m_key = QSslKey(QByteArray::fromStdString(desktop.privateKeyPem), QSsl::Rsa);
    // The fake is given the same certificate that the tests pass to TesselPairing, so both
    // describe one desktop. The script is written before initialize(), so that it is in place when
    // VantorP2P starts.
    QJsonObject script{{"ecoid", "WORKSTATION-1"},
                       {"certificate", QString::fromStdString(desktop.certificatePem)}};
    FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
    VantorP2P::instance()->initialize();
    QVERIFY(VantorP2P::instance()->waitForInitialization());
}

// The address must suit the device used in the same test: kUsbIpv4 for device(true), kTunnelIpv6
// for device(false). Otherwise the pairing looks for the phone where nothing listens.
bool TestTesselPairing::startPhone(PhoneSim &phone, const QString &mode, const QString &address)
{
    return phone.start(
        {"--address", address, "--port", "0", "--pairing-port", "2709", "--pairing", mode});
}

// Both addresses are filled in each time, so transports alone tells the pairing which of them to
// use.
TesselDevice TestTesselPairing::device(bool usb) const
{
    TesselDevice d;
    d.pin = QStringLiteral("2A5B0C1D");
    d.ipv4Address = PhoneNetns::kUsbIpv4;
    d.ipv6Address = PhoneNetns::kTunnelIpv6;
    d.transports = usb ? TransportUsb : TransportNetwork;
    return d;
}

// Counts the recorded calls that match this pin exactly. The record spans earlier tests too, so
// callers take the count before pairing and compare the difference.
int TestTesselPairing::registrations() const
{
    int n = 0;
    for (const auto &call : FakeMeshkeeperControl().calls())
        n += call == "AddManualPairing 2A5B0C1D Vantor";
    return n;
}

void TestTesselPairing::passkeyIsTheSameOnBothEnds_data()
{
    QTest::addColumn<bool>("usb");
    // True uses the phone mode "accept", where the phone closes its end before the desktop user
    // answers. False uses "hold", where the phone stays connected until the test stops it.
    QTest::addColumn<bool>("phoneClosesFirst");
    QTest::newRow("usb, phone accepts first") << true << true;
    QTest::newRow("usb, desktop accepts first") << true << false;
    QTest::newRow("tunnel, phone accepts first") << false << true;
}

void TestTesselPairing::passkeyIsTheSameOnBothEnds()
{
    QFETCH(bool, usb);
    QFETCH(bool, phoneClosesFirst);
    PhoneSim phone;
    QVERIFY(startPhone(phone, phoneClosesFirst ? "accept" : "hold",
                       usb ? PhoneNetns::kUsbIpv4 : PhoneNetns::kTunnelIpv6));
    const int before = registrations();
    TesselPairing pairing(device(usb), m_certificate, m_key);
    QSignalSpy prompt(&pairing, &TesselPairing::signal_prompt);
    QSignalSpy finished(&pairing, &PairingBase::finished);
    pairing.start();
    QVERIFY(prompt.wait(10000));
    const QString passkey = prompt.first().first().toString();
    // The passkey is eight lowercase hex digits, and the phone has to log the very same string.
    QVERIFY(QRegularExpression("^[0-9a-f]{8}$").match(passkey).hasMatch());
    // The phone writes its log from its own side of the connection, so the line may arrive after
    // the prompt does.
    QTRY_VERIFY(phone.log().contains("pairing: passkey " + passkey));
    if (usb)
        QVERIFY(phone.log().contains("pairing: request received with a p2p certificate"));
    // Nothing reaches the connection manager before the user's answer.
    QCOMPARE(registrations(), before);
    // Waiting for this state makes sure that confirm() really comes second in this case.
    if (phoneClosesFirst)
        QTRY_COMPARE(pairing.state(), int(TesselPairing::StateDeviceClosed));
    pairing.confirm(true);
    if (!phoneClosesFirst) {
        // Accepting on the desktop alone does not finish the pairing. It waits in this state until
        // the phone's end closes.
        QCOMPARE(pairing.state(), int(TesselPairing::StateAcceptedOnDevedaz));
        phone.stop(); // the phone's user accepts: its end goes away
    }
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(finished.first().first().toBool());
    // Both flags are expected on either transport, while the AddManualPairing call below is
    // expected over USB only.
    QCOMPARE(pairing.pairingFlags(), PairingBase::PairedTessel | PairingBase::PairedP2p);
    QCOMPARE(registrations(), before + (usb ? 1 : 0));
    // Lines name the function plainly, as the other classes do.
    const QString log = m_log->text();
    QVERIFY2(log.contains("[TesselPairing::confirm] pairing code accepted on desktop"),
             qPrintable(log));
    QVERIFY(!log.contains("[virtual "));
}

void TestTesselPairing::rejectionRegistersNothing()
{
    PhoneSim phone;
    QVERIFY(startPhone(phone, "accept", PhoneNetns::kUsbIpv4));
    const int before = registrations();
    TesselPairing pairing(device(true), m_certificate, m_key);
    QSignalSpy prompt(&pairing, &TesselPairing::signal_prompt);
    QSignalSpy finished(&pairing, &PairingBase::finished);
    pairing.start();
    QVERIFY(prompt.wait(10000));
    // The phone has already accepted by now, so the rejection must win over an acceptance from the
    // other side.
    QTRY_COMPARE(pairing.state(), int(TesselPairing::StateDeviceClosed));
    pairing.confirm(false);
    // Compared without waiting: finished has to be emitted before confirm(false) returns.
    QCOMPARE(finished.count(), 1);
    QVERIFY(!finished.first().first().toBool());
    QCOMPARE(pairing.error(), int(PairingBase::PairingRejected));
    // Just this bit is tested, so the check says nothing about the other flags.
    QCOMPARE(pairing.pairingFlags() & PairingBase::PairedP2p, 0);
    QCOMPARE(registrations(), before);
}

void TestTesselPairing::failures_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("usb");
    // Errors sent by the phone are passed on as they are, so "error:905" gives 905 and no closing
    // message. Problems that the desktop finds itself give 908 together with a closing code sent
    // to the phone.
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("closingCode"); // 0: no closing message
    QTest::addColumn<bool>("upgrade");
    QTest::newRow("phone error 905") << "error:905" << true << 905 << 0 << false;
    QTest::newRow("phone error 501") << "error:501" << false << 501 << 0 << false;
    QTest::newRow("old peer") << "old-peer" << true << 908 << 4111 << true;
    // Protocol 1 and protocol 3 fail with the same error but differ in the rest: the lower number
    // closes with 4111 and asks for a device upgrade, the higher one closes with 4110 and does
    // not.
    QTest::newRow("protocol 1") << "protocol:1" << true << 908 << 4111 << true;
    QTest::newRow("protocol 3") << "protocol:3" << true << 908 << 4110 << false;
    QTest::newRow("bad commitment") << "bad-commitment" << false << 908 << 4101 << false;
    QTest::newRow("no p2p cert over usb") << "no-p2p-cert" << true << 908 << 4101 << false;
    QTest::newRow("closed after request") << "close" << true << 200 << 0 << false;
}

void TestTesselPairing::failures()
{
    QFETCH(QString, mode);
    QFETCH(bool, usb);
    QFETCH(int, error);
    QFETCH(int, closingCode);
    QFETCH(bool, upgrade);
    PhoneSim phone;
    QVERIFY(startPhone(phone, mode, usb ? PhoneNetns::kUsbIpv4 : PhoneNetns::kTunnelIpv6));
    const int before = registrations();
    TesselPairing pairing(device(usb), m_certificate, m_key);
    QSignalSpy finished(&pairing, &PairingBase::finished);
    QSignalSpy prompt(&pairing, &TesselPairing::signal_prompt);
    pairing.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!finished.first().first().toBool());
    QCOMPARE(pairing.error(), error);
    QCOMPARE(pairing.deviceUpgradeRequired(), upgrade);
    QCOMPARE(pairing.state(), int(TesselPairing::StateFailed));
    // In each of these cases the pairing must fail before the user sees a passkey.
    QCOMPARE(prompt.count(), 0);
    // The closing message travels to another process, so its log line is waited for.
    if (closingCode)
        QTRY_VERIFY(phone.log().contains(
            QStringLiteral("pairing: desktop closed with code %1").arg(closingCode)));
    else
        QVERIFY(!phone.log().contains("desktop closed with code"));
    QCOMPARE(registrations(), before);
}

void TestTesselPairing::refusedConnectionIsBlocked()
{
    // No phone is started here, so nothing listens on the pairing port and the connection is
    // refused.
    TesselPairing pairing(device(true), m_certificate, m_key);
    QSignalSpy finished(&pairing, &PairingBase::finished);
    pairing.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(pairing.error(), int(PairingBase::PairingBlocked));
}

void TestTesselPairing::hashIsReproducible()
{
    // Fixed nonces of 64 characters, the length that randomData(32) returns, make the hash inputs
    // repeatable.
    const QString phoneNonce(64, QLatin1Char('a'));
    const QString ownNonce(64, QLatin1Char('b'));
    // Passing nullptr leaves out the desktop's own nonce. The result must differ from the one with
    // it, which shows that the nonce goes into the hash.
    const QByteArray commitment =
        TesselPairing::hash_f1_g(m_certificate, m_certificate, nullptr, phoneNonce);
    // 128 characters without lowercase letters, unlike the random data below, which is lowercase.
    QCOMPARE(commitment.size(), 128);
    QCOMPARE(commitment, commitment.toUpper());
    const QByteArray withNonce =
        TesselPairing::hash_f1_g(m_certificate, m_certificate, &ownNonce, phoneNonce);
    QCOMPARE(withNonce,
             TesselPairing::hash_f1_g(m_certificate, m_certificate, &ownNonce, phoneNonce));
    QVERIFY(withNonce != commitment);
    // A null certificate gives an empty result instead of a hash over missing data.
    QCOMPARE(TesselPairing::hash_f1_g(QSslCertificate(), m_certificate, nullptr, phoneNonce),
             QByteArray());
    // 32 bytes become 64 hex digits, two for each byte.
    const QString random = TesselPairing::randomData(32);
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(random).hasMatch());
}

QTEST_GUILESS_MAIN(TestTesselPairing)
#include "tst_tesselpairing.moc"

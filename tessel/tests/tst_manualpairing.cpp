// Manual peer-to-peer pairing against the simulated phone on its USB address
// (in a private network namespace) with the fake connection manager.
#include "PairingBase.h"
#include "PhoneNetns.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "meshkeeper/FakeMeshkeeperControl.h"
#include "qt/PhoneSim.h"

#include <QtTest>

namespace {

// A scripted reply for the pairing request. A null contentType or body leaves that entry out of
// the script, while an empty string is written into it; emptyCertificateFails depends on this
// difference.
struct Answer
{
    int status;
    const char *contentType;
    const char *body;
};

// Counts as already paired when it comes with status 400 and plain text/html; a page with another
// title does not.
const char kCertErrorPage[] =
    "<html><head><title>400 SSL certificate error</title></head><body>bad</body></html>";

} // namespace

// Runs ManualPairing against a simulated phone that each test starts for itself, or leaves out to
// get refused connections. initTestCase prepares what the tests share: the desktop identity, the
// log and the scripted connection manager. A test then creates the pairing with that identity,
// starts it, and judges the outcome by the finished signal, the error code, the pairing flags and
// the logs.
class TestManualPairing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pairsAndRegistersThePhoneCertificate();
    void aPhoneWithATunnelEndPairsWithItsTunnelCertificate();
    void errorStatuses_data();
    void errorStatuses();
    void emptyCertificateFails();
    void refusedConnectionsEndBlocked();
    void cancelDropsTheLateReply();

private:
    // Starts the phone on its USB address, port 2708; a scripted answer
    // replaces the pairing answer when given.
    bool startPhone(PhoneSim &phone, const Answer *answer = nullptr, int delayMs = 0,
                    const QStringList &extra = {});
    // Runs one pairing to its end; false when finished never came.
    bool run(ManualPairing &pairing, bool &success, int timeoutMs = 10000);
    TesselDevice device() const;

    std::unique_ptr<TestLog> m_log;
    // The same identity in two forms: m_desktop holds the PEM text for the scripts and files, the
    // two members below the parsed objects that the pairing takes.
    phonesim::KeyPair m_desktop;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QTemporaryDir m_dir;
};

// The fake connection manager is given the same certificate that the tests later pass to
// ManualPairing, and its script is written before initialize so that it is in place when VantorP2P
// starts up.
void TestManualPairing::initTestCase()
{
    QVERIFY2(PhoneNetns::addPhoneAddresses(), "needs a private network namespace");
    m_log = std::make_unique<TestLog>(QStringLiteral("tst_manualpairing"));
    m_desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
    m_certificate = QSslCertificate(QByteArray::fromStdString(m_desktop.certificatePem));
    m_key = QSslKey(QByteArray::fromStdString(m_desktop.privateKeyPem), QSsl::Rsa);
    QVERIFY(!m_certificate.isNull() && !m_key.isNull());
    QJsonObject script{{"ecoid", "WORKSTATION-1"},
                       {"certificate", QString::fromStdString(m_desktop.certificatePem)}};
    FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
    VantorP2P::instance()->initialize();
    QVERIFY(VantorP2P::instance()->waitForInitialization());
}

TesselDevice TestManualPairing::device() const
{
    TesselDevice d;
    d.pin = QStringLiteral("2A5B0C1D");
    d.ipv4Address = PhoneNetns::kUsbIpv4;
    d.transports = TransportUsb;
    d.tunnelTransport = TunnelMux;
    return d;
}

bool TestManualPairing::startPhone(PhoneSim &phone, const Answer *answer, int delayMs,
                                   const QStringList &extra)
{
    QStringList args = QStringList{"--address", PhoneNetns::kUsbIpv4, "--port", "2708"} + extra;
    // Without an answer or a delay the phone gets no script and pairs normally. A delay alone, as
    // with 3000 in the cancel test, writes only path and delay_ms, so the reply is late but its
    // content is not replaced.
    if (answer || delayMs) {
        QJsonObject fault{{"path", "/pairing/sbroker/p2p"}};
        if (answer)
            fault.insert("refuse", QString::number(answer->status));
        if (answer && answer->contentType)
            fault.insert("content_type", answer->contentType);
        if (answer && answer->body)
            fault.insert("body", answer->body);
        if (delayMs)
            fault.insert("delay_ms", QString::number(delayMs));
        const QString file = m_dir.filePath(QStringLiteral("faults.json"));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(QJsonDocument(QJsonObject{{"faults", QJsonArray{fault}}}).toJson());
        out.close();
        args << "--script" << file;
    }
    return phone.start(args);
}

// Returns true only for exactly one finished signal; success is written as soon as one came, even
// if the return value is then false.
bool TestManualPairing::run(ManualPairing &pairing, bool &success, int timeoutMs)
{
    QSignalSpy finished(&pairing, &PairingBase::finished);
    pairing.start();
    // finished may be emitted inside start, and wait only reacts to a new emission, so the spy is
    // looked at first.
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return false;
    success = finished.first().first().toBool();
    // One pass of the event loop gives a second, unwanted finished the chance to show up in the
    // count.
    QTest::qWait(0);
    return finished.count() == 1;
}

void TestManualPairing::pairsAndRegistersThePhoneCertificate()
{
    PhoneSim phone;
    QVERIFY(startPhone(phone));
    ManualPairing pairing(device(), m_certificate, m_key);
    // The flag for the Tessel pairing is set before the pairing starts; success adds PairedP2p to
    // it rather than replacing it.
    QCOMPARE(pairing.pairingFlags(), int(PairingBase::PairedTessel));
    bool success = false;
    QVERIFY(run(pairing, success));
    QVERIFY(success);
    QCOMPARE(pairing.pairingFlags(), PairingBase::PairedTessel | PairingBase::PairedP2p);
    QCOMPARE(pairing.error(), 0);
    // The phone got a well-formed form (it checks the closing boundary) with the
    // workstation's certificate; the connection manager got the phone's.
    QTRY_VERIFY(phone.log().contains("manual pairing: desktop certificate received"));
    QVERIFY(FakeMeshkeeperControl().called("AddManualPairing 2A5B0C1D Vantor"));
    QVERIFY(m_log->text().contains("Manual P2P pairing succeeded."));
}

// The certificate the connection manager gets is the one the phone's tunnel end
// presents, from which its tunnel address derives.
void TestManualPairing::aPhoneWithATunnelEndPairsWithItsTunnelCertificate()
{
    const QString desktop = m_dir.filePath(QStringLiteral("tunnel-desktop.pem"));
    const QString tunnel = m_dir.filePath(QStringLiteral("tunnel-phone.pem"));
    QFile out(desktop);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(m_desktop.certificatePem));
    out.close();
    PhoneSim phone;
    // The phone is given the desktop's certificate as a file and writes its own tunnel certificate
    // to the second path, which is read only after the pairing.
    QVERIFY(startPhone(
        phone, nullptr, 0,
        {"--tunnel-listen", "0", "--tunnel-desktop-cert", desktop, "--tunnel-cert-out", tunnel}));
    ManualPairing pairing(device(), m_certificate, m_key);
    bool success = false;
    QVERIFY(run(pairing, success));
    QVERIFY(success);
    QFile written(tunnel);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QSslCertificate expected(written.readAll());
    QVERIFY(!expected.isNull());
    QSslCertificate registered;
    QVERIFY(VantorP2P::deviceCertificate(QStringLiteral("2A5B0C1D"), registered));
    QCOMPARE(registered, expected);
}

void TestManualPairing::errorStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("error");
    QTest::newRow("598") << 598 << ""
                         << "" << int(PairingBase::PairingDisabledByUser);
    QTest::newRow("502") << 502 << ""
                         << "" << int(PairingBase::PairingProxyError);
    QTest::newRow("504") << 504 << ""
                         << "" << int(PairingBase::PairingProxyError);
    QTest::newRow("401") << 401 << ""
                         << "" << int(PairingBase::PairingSocketError);
    QTest::newRow("400 certificate page")
        << 400 << "text/html" << kCertErrorPage << int(PairingBase::PairingAlreadyPaired);
    // Same status and page as the row above; only the charset suffix differs, so the type has to
    // be exactly text/html to count as already paired.
    QTest::newRow("400 certificate page with charset")
        << 400 << "text/html; charset=utf-8" << kCertErrorPage
        << int(PairingBase::PairingSocketError);
    QTest::newRow("400 other page") << 400 << "text/html"
                                    << "<html><head><title>Bad request</title></head></html>"
                                    << int(PairingBase::PairingSocketError);
    QTest::newRow("3xx") << 302 << ""
                         << "" << 0; // no network error, not 2xx
}

void TestManualPairing::errorStatuses()
{
    QFETCH(int, status);
    QFETCH(QString, contentType);
    QFETCH(QString, body);
    QFETCH(int, error);
    // Answer keeps bare pointers, so these two arrays have to live until startPhone has written
    // the script.
    const QByteArray type = contentType.toUtf8();
    const QByteArray text = body.toUtf8();
    const Answer answer{status, type.isEmpty() ? nullptr : type.constData(),
                        body.isEmpty() ? nullptr : text.constData()};
    PhoneSim phone;
    QVERIFY(startPhone(phone, &answer));
    ManualPairing pairing(device(), m_certificate, m_key);
    bool success = true;
    QVERIFY(run(pairing, success));
    QVERIFY(!success);
    QCOMPARE(pairing.error(), error);
    QCOMPARE(pairing.pairingFlags() & PairingBase::PairedP2p, 0);
}

void TestManualPairing::emptyCertificateFails()
{
    // The empty body is a non-null pointer and so reaches the script: the phone answers 200 with
    // nothing in it. The failure leaves the error code at 0, and only the success flag and the log
    // show it.
    const Answer empty{200, "text/plain", ""};
    PhoneSim phone;
    QVERIFY(startPhone(phone, &empty));
    ManualPairing pairing(device(), m_certificate, m_key);
    bool success = true;
    QVERIFY(run(pairing, success));
    QVERIFY(!success);
    QCOMPARE(pairing.error(), 0);
    QVERIFY(m_log->text().contains("invalid certificate returned"));
}

void TestManualPairing::refusedConnectionsEndBlocked()
{
    // Nothing listens on 2708: four requests, then the pairing counts as blocked.
    ManualPairing pairing(device(), m_certificate, m_key);
    // Three pauses of 100 ms between four requests keep the test far inside the ten seconds that
    // run allows.
    pairing.setRetryInterval(100);
    bool success = true;
    QVERIFY(run(pairing, success));
    QVERIFY(!success);
    QCOMPARE(pairing.error(), int(PairingBase::PairingBlocked));
    const QString log = m_log->text();
    QVERIFY(log.contains("p2p manual pair, attempt = 4"));
    QVERIFY(!log.contains("p2p manual pair, attempt = 5"));
    QCOMPARE(log.count("Starting re-try timer, proxi down?"), 3);
}

void TestManualPairing::cancelDropsTheLateReply()
{
    PhoneSim phone;
    QVERIFY(startPhone(phone, nullptr, 3000));
    ManualPairing pairing(device(), m_certificate, m_key);
    QSignalSpy finished(&pairing, &PairingBase::finished);
    pairing.start();
    // Waiting for the phone's log makes sure the request has arrived and is held by the 3000 ms
    // delay, so cancel meets it in flight.
    QTRY_VERIFY(phone.log().contains("POST /pairing/sbroker/p2p"));
    pairing.cancel();
    QCOMPARE(pairing.error(), int(PairingBase::PairingCancelled));
    QTest::qWait(200); // the aborted reply arrives and is dropped
    // cancel sets the error at once and no finished follows, so a caller must not wait for that
    // signal after cancelling.
    QCOMPARE(finished.count(), 0);
}

QTEST_GUILESS_MAIN(TestManualPairing)
#include "tst_manualpairing.moc"

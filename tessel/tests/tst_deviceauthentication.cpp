// The device authentication machine against the simulated phone in a private
// network namespace: discovery, pairing, the password challenge and the login,
// with the fake connection manager standing in for Meshkeeper.
#include "AppSettings.h"
#include "DeviceAuthentication.h"
#include "GlobalConnectionState.h"
#include "PhoneNetns.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "meshkeeper/FakeMeshkeeperControl.h"
#include "qt/PhoneSim.h"

#include <QtTest>

namespace {

// Serves both as the pin of the simulated devices and as the settings key under which "paired" and
// "token2" are kept, so what one test stores there is what the next one finds. That is why the
// tests set "paired" before they build a machine.
const char kPin[] = "2A5B0C1D";

// How long a phone, the machine or the connection manager may take to answer
// on a loaded machine.
constexpr int kWaitMs = 60000;

// One machine on its own thread, which may not have started it yet: what it is
// asked meanwhile waits for it.
struct Machine
{
    // The advertisement wait is cut to 200 ms so that a USB phone the broker does not list gets
    // past that stage quickly. The thread starts last, when the machine has been created and
    // configured.
    explicit Machine(GlobalConnectionState *state)
    {
        auth = new DeviceAuthentication(nullptr, nullptr, state, nullptr, &thread);
        auth->setAdvertisementWaitMs(200);
        thread.start();
    }
    // The shutdown is what makes the thread end, and the wait must follow it because destroying a
    // QThread that still runs aborts the program. In the tests a Machine is declared after its
    // PhoneSim, so it is gone before the phone is, even when a check returns early.
    ~Machine()
    {
        auth->shutdown();
        thread.wait(kWaitMs);
    }
    QThread thread;
    DeviceAuthentication *auth;
};

} // namespace

class TestDeviceAuthentication : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void unpairedUsbPhonePairsThenLogsInWithPassword();
    void pairedPhoneGoesStraightToLogin();
    void faultsEndInTheirErrors_data();
    void faultsEndInTheirErrors();
    void cancelWithLogoutDuringLoginStillLogsOut();
    void cancelWhileWaitingForTheAdvertisement();
    void loginWithoutDeviceCertificateEnds();
    void askedBeforeItsThreadRuns();

private:
    bool startPhone(PhoneSim &phone, const QJsonArray &faults = {},
                    const QString &pairing = QStringLiteral("accept"));
    // One login by password with "remember": the phone issues a long-term token.
    bool logInWithPassword();
    TesselDevice usbDevice() const;
    TesselDevice networkDevice() const;

    // Collects the log of the whole run, not of one test. A check that a line is absent therefore
    // covers the earlier tests too, and a check for a new line has to compare counts.
    std::unique_ptr<TestLog> m_log;
    GlobalConnectionState m_state;
    QTemporaryDir m_dir;
    phonesim::KeyPair m_phone;
};

void TestDeviceAuthentication::initTestCase()
{
    // QtTest runs none of the test functions when initTestCase fails, so a missing namespace shows
    // up as this one message rather than as a timeout in each test.
    QVERIFY2(PhoneNetns::addPhoneAddresses(), "needs a private network namespace");
    m_log = std::make_unique<TestLog>(QStringLiteral("tst_deviceauthentication"));
    // One desktop identity is used three times: as files for the phone, as certificate and key in
    // m_state for the machine, and in the connection manager's script. The three have to agree, as
    // the phone and the machine each see their own copy.
    const phonesim::KeyPair desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
    m_phone = PhoneSim::makeIdentity(QStringLiteral("phone"));
    QVERIFY(PhoneSim::writeIdentity(desktop, m_dir.filePath("desktop.pem"),
                                    m_dir.filePath("desktop.key")));
    QVERIFY(
        PhoneSim::writeIdentity(m_phone, m_dir.filePath("phone.pem"), m_dir.filePath("phone.key")));
    m_state.setDevedazCert(
        QSharedPointer<QSslCertificate>::create(QByteArray::fromStdString(desktop.certificatePem)));
    m_state.setDevedazKey(QSharedPointer<QSslKey>::create(
        QByteArray::fromStdString(desktop.privateKeyPem), QSsl::Rsa));
    m_state.setSignedInToVtId(true);
    QJsonObject script{{"ecoid", "WORKSTATION-1"},
                       {"certificate", QString::fromStdString(desktop.certificatePem)},
                       {"diagnostics", PhoneNetns::healthyDiagnostics()}};
    FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
    VantorP2P::instance()->initialize();
    QVERIFY(VantorP2P::instance()->waitForInitialization());
    // Signal spies keep arguments as QVariant, so the error type has to be registered before the
    // tests can read it back with value<AuthError>().
    registerAuthErrorMetaTypes();
}

bool TestDeviceAuthentication::startPhone(PhoneSim &phone, const QJsonArray &faults,
                                          const QString &pairing)
{
    // An empty argument list counts as a failure to prepare the phone and gives false before
    // anything is started. The pairing behaviour is appended last and defaults to "accept".
    const QStringList args = PhoneNetns::phoneArguments(m_dir.path(), faults);
    return !args.isEmpty() && phone.start(args + QStringList{"--pairing", pairing});
}

bool TestDeviceAuthentication::logInWithPassword()
{
    // This machine lives until the function returns, and its thread has been shut down and waited
    // for by then. A caller can so build a second machine on the same m_state without the two
    // overlapping.
    Machine m(&m_state);
    QSignalSpy challenge(m.auth, &DeviceAuthentication::loginChallenge);
    QSignalSpy succeeded(m.auth, &DeviceAuthentication::loginSucceeded);
    m.auth->login(networkDevice());
    if (!challenge.wait(kWaitMs)) // a stored token is not the running phone's
        return false;
    // The machine lives on another thread, so the answer is queued into that thread's event loop
    // instead of being called from here. The first flag set to true asks to be remembered, which
    // is what leaves a "token2" for a later login by token.
    QMetaObject::invokeMethod(m.auth, "submitChallengeResponse", Qt::QueuedConnection,
                              Q_ARG(QString, "password"), Q_ARG(bool, true), Q_ARG(bool, false));
    return succeeded.wait(kWaitMs);
}

TesselDevice TestDeviceAuthentication::usbDevice() const
{
    // Carries an IPv4 address and the mux tunnel besides the tunnel IPv6, which is what the
    // pairing over USB works with. The network device below has the IPv6 address alone.
    TesselDevice d;
    d.pin = kPin;
    d.ipv4Address = PhoneNetns::kUsbIpv4;
    d.ipv6Address = PhoneNetns::kTunnelIpv6;
    d.transports = TransportUsb;
    d.tunnelTransport = TunnelMux;
    return d;
}

TesselDevice TestDeviceAuthentication::networkDevice() const
{
    TesselDevice d;
    d.pin = kPin;
    d.ipv6Address = PhoneNetns::kTunnelIpv6;
    d.transports = TransportNetwork;
    return d;
}

void TestDeviceAuthentication::unpairedUsbPhonePairsThenLogsInWithPassword()
{
    // A stored 0 sends the run through pairing first. The same setting must read 1 further down,
    // which shows that the machine itself recorded the pairing.
    AppSettings::instance().setIntValue(kPin, "paired", 0);
    PhoneSim phone;
    QVERIFY(startPhone(phone));
    Machine m(&m_state);
    // The spies are connected before login() because the machine answers from its own thread and
    // could emit before a later spy was in place.
    QSignalSpy code(m.auth, &DeviceAuthentication::pairingChallenge);
    QSignalSpy challenge(m.auth, &DeviceAuthentication::loginChallenge);
    QSignalSpy warning(m.auth, &DeviceAuthentication::loginWarning);
    QSignalSpy succeeded(m.auth, &DeviceAuthentication::loginSucceeded);
    QSignalSpy failed(m.auth, &DeviceAuthentication::loginError);
    m.auth->login(usbDevice());

    QVERIFY(code.wait(kWaitMs));
    const QString passkey = code.first().first().toString();
    // The passkey from the signal has to be the one the phone printed. The phone is a separate
    // process whose output may arrive after the signal, hence the retry. Pairing is confirmed only
    // after both sides have shown the same key.
    QTRY_VERIFY(phone.log().contains("pairing: passkey " + passkey));
    QMetaObject::invokeMethod(m.auth, "pair", Qt::QueuedConnection, Q_ARG(bool, true));

    QVERIFY(challenge.wait(kWaitMs));
    QCOMPARE(challenge.first().at(0).toInt(), 0);
    QCOMPARE(challenge.first().at(1).toInt(), 10);
    QCOMPARE(warning.count(), 1); // the broker never listed the phone: its own address
    QVERIFY(FakeMeshkeeperControl().called(std::string("AddManualPairing ") + kPin + " Vantor"));
    QCOMPARE(AppSettings::instance().intValue(kPin, "paired", 0), 1);
    QMetaObject::invokeMethod(m.auth, "submitChallengeResponse", Qt::QueuedConnection,
                              Q_ARG(QString, "password"), Q_ARG(bool, true), Q_ARG(bool, false));
    QVERIFY(succeeded.wait(kWaitMs));
    QCOMPARE(failed.count(), 0);
    const TesselDevice device = succeeded.first().first().value<TesselDevice>();
    // The prefix "Authi_P=" is 8 characters long, so a size above 10 asks for at least 3
    // characters of actual token behind it.
    QVERIFY(device.token.startsWith("Authi_P=") && device.token.size() > 10);
    QVERIFY(!device.ltoken.isEmpty());
    QCOMPARE(device.region, QStringLiteral("CA"));
    QCOMPARE(device.locale, QStringLiteral("en_CA"));
    QCOMPARE(device.platformVersion, QStringLiteral("phonesim"));
    QVERIFY(!AppSettings::instance().stringValue(kPin, "token2", QString()).isEmpty());
    QVERIFY(phone.log().contains("login: succeeded by password, long-term token issued"));
    const QString log = m_log->text();
    QVERIFY(log.contains(QStringLiteral("login succeeded, connected! (%1)").arg(kPin)));
    // Neither token may appear in the log. The personal token is searched for without its
    // 8-character prefix, since a log line could carry the bare value.
    QVERIFY(!log.contains(device.ltoken));
    QVERIFY(!log.contains(device.token.mid(8)));
}

void TestDeviceAuthentication::pairedPhoneGoesStraightToLogin()
{
    // The phone remembers the long-term token it issued in the run above only
    // while it runs, so pair and log in once, then log in again by token.
    AppSettings::instance().setIntValue(kPin, "paired", 1);
    PhoneSim phone;
    QVERIFY(startPhone(phone));
    QVERIFY(logInWithPassword());
    Machine m(&m_state);
    QSignalSpy code(m.auth, &DeviceAuthentication::pairingChallenge);
    QSignalSpy challenge(m.auth, &DeviceAuthentication::loginChallenge);
    QSignalSpy succeeded(m.auth, &DeviceAuthentication::loginSucceeded);
    m.auth->login(networkDevice());
    QVERIFY(succeeded.wait(kWaitMs));
    // A login by a valid long-term token asks the user nothing: the sum is 0 only if neither a
    // passkey nor a password was requested.
    QCOMPARE(code.count() + challenge.count(), 0);
    QVERIFY(phone.log().contains("login: succeeded by token"));
    QVERIFY(!phone.log().contains("pairing: websocket open"));
}

void TestDeviceAuthentication::faultsEndInTheirErrors_data()
{
    QTest::addColumn<bool>("usb");
    QTest::addColumn<QString>("pairing");
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<int>("error");
    // A "refuse" of "200" makes the phone answer the discovery with the given body in place of its
    // own. The rows can so change one element or the content type while the status stays good.
    const auto discovery = [](const QString &body, const QString &type = "text/xml") {
        return QJsonObject{{"path", "/cgi-bin/discovery.cgi"},
                           {"refuse", "200"},
                           {"content_type", type},
                           {"body", body}};
    };
    const auto xml = [](const char *element, const char *value) {
        return QStringLiteral("<Discovery><%1>%2</%1></Discovery>").arg(element, value);
    };
    // A null body means that the row scripts a bare status, as "502" does. A given body is sent as
    // JSON by its content type even when it is not JSON, as in "nope".
    const auto login = [](const QString &status, const QString &body = {}) {
        QJsonObject fault{{"path", "/auth/broker/login"}, {"refuse", status}};
        // The comma joins both inserts into one statement, so the content type is set under the
        // same condition as the body.
        if (!body.isNull())
            fault.insert("body", body), fault.insert("content_type", "application/json");
        return fault;
    };
    // LoomEnabled is 1 here and the type is text/xml, yet the added charset parameter is enough
    // for error 1, the same as for a refused discovery.
    QTest::newRow("discovery charset")
        << false << "accept" << discovery(xml("LoomEnabled", "1"), "text/xml; charset=utf-8") << 1;
    QTest::newRow("LoomEnabled 0") << false << "accept" << discovery(xml("LoomEnabled", "0")) << 39;
    // Any value but an accepted one counts as off: "yes" ends in the same 39 as "0".
    QTest::newRow("LoomEnabled yes")
        << false << "accept" << discovery(xml("LoomEnabled", "yes")) << 39;
    QTest::newRow("Kp2pTunnelStatus 0")
        << false << "accept" << discovery(xml("Kp2pTunnelStatus", "0")) << 21;
    QTest::newRow("TesselPolicy 0")
        << false << "accept" << discovery(xml("TesselPolicy", "0")) << 40;
    QTest::newRow("discovery 302")
        << false << "accept" << QJsonObject{{"path", "/cgi-bin/discovery.cgi"}, {"refuse", "302"}}
        << 1;
    QTest::newRow("discovery 404")
        << false << "accept" << QJsonObject{{"path", "/cgi-bin/discovery.cgi"}, {"refuse", "404"}}
        << 1;
    QTest::newRow("login 502") << false << "accept" << login("502") << 22;
    QTest::newRow("login 504") << false << "accept" << login("504") << 22;
    QTest::newRow("login 598") << false << "accept" << login("598") << 24;
    QTest::newRow("login 403") << false << "accept" << login("403") << 6;
    // The expected value 0 is still an error that is emitted. The test waits for the signal
    // itself, so a 0 cannot be mistaken for a run that reported nothing.
    QTest::newRow("login 302") << false << "accept" << login("302") << 0;
    QTest::newRow("login not json") << false << "accept" << login("200", "nope") << 5;
    // Valid JSON with an accepted version but without a token ends like an unreadable reply, in 5.
    // Compare the "newer phone service" row: it lacks the token as well but gives 29, so the
    // version is judged before the token is missed.
    QTest::newRow("login no token")
        << false << "accept" << login("200", R"({"error": 0, "platformVersion": 2})") << 5;
    QTest::newRow("login attempts exhausted")
        << false << "accept" << login("200", R"({"error": 3, "platformVersion": 2})") << 4;
    // The token is present and the version is not. The missing version decides, and the token does
    // not rescue the login.
    QTest::newRow("login old phone service")
        << false << "accept" << login("200", R"({"error": 0, "token": "t"})") << 28;
    QTest::newRow("login newer phone service")
        << false << "accept" << login("200", R"({"error": 0, "platformVersion": 3})") << 29;
    QTest::newRow("login adarp")
        << false << "accept"
        << login("200", R"({"isAdarp": true, "isCorpLiable": true, "platformVersion": 2})") << 41;
    // A fractional code is not a known one: 1.6 ends in 5, as a reply that is not JSON does.
    QTest::newRow("login odd code")
        << false << "accept" << login("200", R"({"error": 1.6, "platformVersion": 2})") << 5;
    // The pairing rows script no HTTP fault. Their empty object stands for "none", and the phone's
    // own pairing mode brings about the error.
    QTest::newRow("pairing disabled by user") << true << "error:905" << QJsonObject() << 24;
    QTest::newRow("pairing rejected on phone") << true << "error:500" << QJsonObject() << 10;
    QTest::newRow("pairing momentarily off") << true << "error:501" << QJsonObject() << 11;
    QTest::newRow("pairing old phone") << true << "old-peer" << QJsonObject() << 28;
    QTest::newRow("pairing bad commitment") << true << "bad-commitment" << QJsonObject() << 9;
}

void TestDeviceAuthentication::faultsEndInTheirErrors()
{
    QFETCH(bool, usb);
    QFETCH(QString, pairing);
    QFETCH(QJsonObject, fault);
    QFETCH(int, error);
    // USB rows start unpaired so that they reach the pairing, network rows start paired so that
    // they reach discovery and login directly. The token is cleared because an earlier test or row
    // may have left one.
    AppSettings::instance().setIntValue(kPin, "paired", usb ? 0 : 1);
    AppSettings::instance().setStringValue(kPin, "token2", QString());
    PhoneSim phone;
    QVERIFY(startPhone(phone, fault.isEmpty() ? QJsonArray() : QJsonArray{fault}, pairing));
    Machine m(&m_state);
    QSignalSpy failed(m.auth, &DeviceAuthentication::loginError);
    QSignalSpy succeeded(m.auth, &DeviceAuthentication::loginSucceeded);
    QSignalSpy code(m.auth, &DeviceAuthentication::pairingChallenge);
    m.auth->login(usb ? usbDevice() : networkDevice());
    // Every scripted fault ends the run: no run may wait for ever.
    QVERIFY(!failed.isEmpty() || failed.wait(kWaitMs));
    // No row gets as far as showing a passkey. For the pairing rows this means that the error,
    // such as a bad commitment, comes before the user is asked to compare anything.
    QCOMPARE(code.count(), 0);
    QCOMPARE(succeeded.count(), 0);
    QCOMPARE(int(failed.first().first().value<AuthError>()), error);
}

void TestDeviceAuthentication::cancelWithLogoutDuringLoginStillLogsOut()
{
    AppSettings::instance().setIntValue(kPin, "paired", 1);
    PhoneSim phone;
    // The second login (by token) is held back so that the cancel meets it.
    QVERIFY(startPhone(phone));
    QVERIFY(logInWithPassword());
    QVERIFY(!AppSettings::instance().stringValue(kPin, "token2", QString()).isEmpty());
    QNetworkAccessManager control;
    QNetworkRequest request(
        QUrl(QStringLiteral("https://[%1]:8443/phonesim/faults").arg(PhoneNetns::kTunnelIpv6)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The simulated phone presents an identity made in initTestCase, which no system authority
    // vouches for, so this control request would otherwise fail in the TLS handshake.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // The delay is added after the password login, so it cannot slow that one down. With "times"
    // at 1 it is used up by the login by token, and the logout request that follows is answered at
    // once.
    QNetworkReply *added = control.post(
        request, R"({"faults": [{"path": "/auth/broker/login", "delay_ms": 1500, "times": 1}]})");
    QTRY_VERIFY(added->isFinished());
    QCOMPARE(added->error(), QNetworkReply::NoError);

    Machine m(&m_state);
    QSignalSpy succeeded(m.auth, &DeviceAuthentication::loginSucceeded);
    m.auth->login(networkDevice());
    // The first two posts belong to the password login: one that brought the challenge, one with
    // the password. The third is the login by token, now held for 1500 ms, and within that time
    // the cancel has to arrive.
    QTRY_VERIFY_WITH_TIMEOUT(phone.log().count("POST /auth/broker/login") == 3, kWaitMs);
    m.auth->cancelLogin(true);
    // The held-back reply arrives, its token is kept, then the logout goes out.
    QTRY_VERIFY_WITH_TIMEOUT(phone.log().count("POST /auth/broker/login") == 4, kWaitMs);
    QTRY_VERIFY(AppSettings::instance().stringValue(kPin, "token2", QString()).isEmpty());
    // The reply to the cancelled login did arrive with a token, but it served the logout alone and
    // was never reported as a success.
    QCOMPARE(succeeded.count(), 0);
}

void TestDeviceAuthentication::cancelWhileWaitingForTheAdvertisement()
{
    // A paired USB phone that the broker does not list: after the manual
    // pairing the machine waits for its advertisement, and the phone is
    // unplugged meanwhile. The pairing goes with the cancel; the wait ends
    // without touching it and the run does not go on.
    AppSettings::instance().setIntValue(kPin, "paired", 1);
    PhoneSim phone;
    QVERIFY(startPhone(phone));
    Machine m(&m_state);
    // Replaces the 200 ms set by Machine. The cancel is sent after a log line has been seen from
    // this thread, and 200 ms could be over before that.
    m.auth->setAdvertisementWaitMs(3000);
    QSignalSpy warning(m.auth, &DeviceAuthentication::loginWarning);
    QSignalSpy challenge(m.auth, &DeviceAuthentication::loginChallenge);
    QSignalSpy succeeded(m.auth, &DeviceAuthentication::loginSucceeded);
    QSignalSpy failed(m.auth, &DeviceAuthentication::loginError);
    const auto count = [this](const char *line) {
        return m_log->text().count(QLatin1String(line));
    };
    // The log also holds the pairings of earlier tests, so the lines are counted before the login
    // and the waits look for an increase.
    const int paired = count("Manual P2P pairing succeeded");
    const int ended = count("cancelled while waiting for the advertisement");
    m.auth->login(usbDevice());
    QTRY_VERIFY_WITH_TIMEOUT(count("Manual P2P pairing succeeded") > paired, kWaitMs);
    m.auth->cancelLogin(false);
    QTRY_VERIFY_WITH_TIMEOUT(count("cancelled while waiting for the advertisement") > ended,
                             kWaitMs);
    // A cancel without logout is silent: the run ends with no warning, challenge, success or
    // error.
    QCOMPARE(warning.count() + challenge.count() + succeeded.count() + failed.count(), 0);
    QVERIFY(!phone.log().contains("POST /auth/broker/login"));
}

void TestDeviceAuthentication::loginWithoutDeviceCertificateEnds()
{
    // A phone the connection manager holds no certificate for cannot be logged
    // in to: the run ends instead of waiting in "TesselAuth".
    TesselDevice device = networkDevice();
    device.pin = QStringLiteral("FFFF0000");
    // Marked as paired so that the run skips pairing and fails at the missing certificate, which
    // is what this test is about.
    AppSettings::instance().setIntValue(device.pin, "paired", 1);
    PhoneSim phone;
    QVERIFY(startPhone(phone));
    Machine m(&m_state);
    QSignalSpy failed(m.auth, &DeviceAuthentication::loginError);
    m.auth->login(device);
    QVERIFY(failed.wait(kWaitMs));
    QCOMPARE(int(failed.first().first().value<AuthError>()), int(AuthError::UsbPairingFailed));
    QVERIFY(!phone.log().contains("POST /auth/broker/login"));
}

void TestDeviceAuthentication::askedBeforeItsThreadRuns()
{
    // The machine is built on its thread once that runs: a login and the end asked
    // before then are taken in order, not dropped ("cannot post event when the state
    // machine is not running"), which left the login undone and the thread running.
    AppSettings::instance().setIntValue(kPin, "paired", 0);
    PhoneSim phone;
    QVERIFY(startPhone(phone));
    QThread thread;
    auto *auth = new DeviceAuthentication(nullptr, nullptr, &m_state, nullptr, &thread);
    QSignalSpy code(auth, &DeviceAuthentication::pairingChallenge);
    // Asked while the thread is not running yet. The passkey signal after thread.start() proves
    // that the request was kept.
    auth->login(usbDevice());
    thread.start();
    QVERIFY(code.wait(kWaitMs));

    QThread other;
    auto *ended = new DeviceAuthentication(nullptr, nullptr, &m_state, nullptr, &other);
    // The opposite order of interest: the end is requested before the thread has run at all. Once
    // started, the thread must take that request and finish, otherwise the wait below times out.
    ended->shutdown();
    other.start();
    QVERIFY(other.wait(kWaitMs));
    // The first machine is still waiting for the user to confirm the passkey, so this also shows
    // that a shutdown ends a pairing in progress.
    auth->shutdown();
    QVERIFY(thread.wait(kWaitMs));
    QVERIFY(!m_log->text().contains("cannot post event"));
}

QTEST_GUILESS_MAIN(TestDeviceAuthentication)
#include "tst_deviceauthentication.moc"

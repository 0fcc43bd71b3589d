// The connection flow over its real neighbours, in a private network
// namespace: the device manager with the invoke link to a fake broker, the USB
// mux with the simulated phone attached through the device-manager stand-in
// (the phone takes its real ports there), the fake Meshkeeper and the real
// account sign-in service. The walk through the states is read from the
// framework's log lines.
#include "AllStrings.h"
#include "AppSettings.h"
#include "ConnectStateMachine.h"
#include "ConnectionProperties.h"
#include "DeviceSelectorModel.h"
#include "FakeBroker.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "MuxSession.h"
#include "PhoneNetns.h"
#include "PushPhone.h"
#include "TesselDeviceManager.h"
#include "TesselLocalData.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "VexidLoginService.h"
#include "meshkeeper/FakeMeshkeeperControl.h"
#include "qt/PhoneSim.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStateMachine>
#include <QThread>
#include <QtTest>

#include <memory>
#include <signal.h>

namespace {

// The simulated phone on USB; its login takes the password "password".
const QString kPin = QStringLiteral("2A5B0C1D");
const QString kPassword = QStringLiteral("password");

// The connection manager's update event "peer devices changed".
constexpr int32_t kPeerUpdate = 1;
// How long the phone, the device manager or the flow may take on a loaded machine.
constexpr int kWait = 60000;

// A healthy connection manager that has seen the services of phone ABC.
const char kPeerAbc[] =
    "<PairedDevices><PairedDevice><Uid>ABC</Uid><AdvertisedServices><Service><Name>invoke</Name>"
    "</Service></AdvertisedServices></PairedDevice></PairedDevices>";

QJsonObject host(const QString &pin, const QString &name, const QString &ip)
{
    return QJsonObject{{"Pin", pin}, {"Name", name}, {"IP", ip}};
}

// The phone as the broker lists it once it is paired: over its tunnel address.
QJsonObject phoneHost()
{
    return host(kPin, "USB phone", PhoneNetns::kTunnelIpv6);
}

} // namespace

class TestConnectStateMachine : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    QTemporaryDir m_dir;
    phonesim::KeyPair m_desktop;
    GlobalConnectionState m_state;        // the device manager's
    GlobalConnectionState m_accountState; // the sign-in service's
    QThread *m_thread = nullptr;
    VexidLoginService *m_service = nullptr;
    std::unique_ptr<FakeBroker> m_broker;
    std::unique_ptr<Invoke> m_invoke;
    std::unique_ptr<TesselDeviceManager> m_manager;
    std::unique_ptr<DeviceSelectorModel> m_selector;
    std::unique_ptr<ConnectStateMachine> m_flow;
    std::unique_ptr<PhoneSim> m_phone;
    int m_mark = 0;
    QList<int> m_transportCodes; // every value the page was told
    QStringList m_statuses;      // every status line the page was told

    ConnectionProperties *props() { return m_flow->properties(); }

    // The states entered since the last call.
    QStringList walk()
    {
        QCoreApplication::processEvents();
        const QString text = m_log->text();
        QStringList states;
        auto it = QRegularExpression("Entering: TesselState::(\\S+)").globalMatch(text.mid(m_mark));
        while (it.hasNext())
            states << it.next().captured(1);
        m_mark = text.size();
        return states;
    }

    // Waits until the flow enters the screen and shows it, then returns the walk.
    QStringList walkTo(const QString &screen, int timeoutMs = 15000)
    {
        const QString entered = "Entering: TesselState::" + screen + "\n";
        if (!QTest::qWaitFor(
                [&] {
                    return props()->state() == screen &&
                           m_log->text().mid(m_mark).contains(entered);
                },
                timeoutMs))
            qWarning("the page shows %s, not %s", qPrintable(props()->state()), qPrintable(screen));
        return walk();
    }

    // Waits until the flow enters a state, seen or not, then returns the walk.
    QStringList walkToState(const QString &name, int timeoutMs = 15000)
    {
        const QString entered = "Entering: TesselState::" + name + "\n";
        if (!QTest::qWaitFor([&] { return m_log->text().mid(m_mark).contains(entered); },
                             timeoutMs))
            qWarning("the flow did not enter %s", qPrintable(name));
        return walk();
    }

    int logCount(const QString &line) { return m_log->text().count(line); }

    void sendPairedHosts(const QJsonArray &hosts) { m_broker->send(5, {{"devices", hosts}}); }

    bool listed(const QString &pin, int transports)
    {
        TesselDevice device;
        return m_manager->findDevice(pin, device) && device.transports == transports;
    }

    // The flow as main builds it, resting in idle.
    void makeFlow()
    {
        m_manager = std::make_unique<TesselDeviceManager>(m_invoke.get(), MuxSession::instance(),
                                                          &m_state, nullptr);
        m_selector = std::make_unique<DeviceSelectorModel>(m_manager.get());
        m_flow = std::make_unique<ConnectStateMachine>(m_selector.get(), m_manager.get(), m_service,
                                                       m_invoke.get());
        connect(props(), &ConnectionProperties::signal_TransportCodeChanged, this,
                [this] { m_transportCodes << props()->transportCode(); });
        connect(props(), &ConnectionProperties::signal_LoginStatusChanged, this,
                [this] { m_statuses << props()->loginStatus(); });
        m_manager->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(m_flow->machine()->isRunning(), kWait);
        walk();
    }

    // The phone on USB with its real ports; the manager lists it.
    bool startPhone(const QStringList &extra = {}, const QJsonArray &faults = {})
    {
        m_phone = std::make_unique<PhoneSim>();
        const QStringList args = PhoneNetns::phoneArguments(m_dir.path(), faults);
        if (args.isEmpty())
            return false;
        const QStringList usb =
            QStringList{"--push-period", "500"} + PhoneNetns::usbArguments(kPin);
        if (!m_phone->start(args + usb + extra))
            return false;
        return QTest::qWaitFor(
            [&] {
                TesselDevice device;
                return m_manager->findDevice(kPin, device) && (device.transports & TransportUsb);
            },
            10000);
    }

    // The phone's push broker: a script of its control.
    bool pushControl(const QByteArray &script)
    {
        const QUrl url(
            QStringLiteral("https://[%1]:2708/phonesim/push").arg(PhoneNetns::kTunnelIpv6));
        return !PushPhone::control(url, m_desktop, script).isEmpty();
    }

    void signIn()
    {
        FakeMeshkeeperControl().fireLogin("HASH-A");
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isSignedIn() && props()->isVexidSignedIn(), kWait);
    }

    void signalPhone(int number) { QVERIFY(::kill(pid_t(m_phone->processId()), number) == 0); }

    // From the default device to the screen waiting for the pairing answer.
    void startToPairing()
    {
        AppSettings::instance().setDefaultHost(kPin);
        makeFlow();
        QVERIFY(startPhone());
        m_flow->start();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-chosen", "device-login", "device-disconnected",
                              "device-connecting"}));
        QCOMPARE(walkTo("pairing-challenge"), QStringList{"pairing-challenge"});
    }

    // The phone connected over USB after pairing and a password.
    void connectPhone()
    {
        sendPairedHosts({phoneHost()});
        startToPairing();
        m_flow->pair(true);
        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});
        m_flow->submit(kPassword);
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(PhoneNetns::addPhoneAddresses(), "needs a private network namespace");
        m_log = std::make_unique<TestLog>("tst_connectstatemachine");
        registerAuthErrorMetaTypes();
        VexidLoginService::registerMetaTypes();
        m_desktop = PhoneSim::makeIdentity("desktop");
        QVERIFY(PhoneSim::writeIdentity(m_desktop, m_dir.filePath("desktop.pem"),
                                        m_dir.filePath("desktop.key")));
        QVERIFY(PhoneSim::writeIdentity(PhoneSim::makeIdentity("phone"),
                                        m_dir.filePath("phone.pem"), m_dir.filePath("phone.key")));
        m_state.setDevedazCert(QSharedPointer<QSslCertificate>::create(
            QByteArray::fromStdString(m_desktop.certificatePem)));
        m_state.setDevedazKey(QSharedPointer<QSslKey>::create(
            QByteArray::fromStdString(m_desktop.privateKeyPem), QSsl::Rsa));
        m_state.setSignedInToVtId(true);
        // The account service knows Ann and offers no sign-in session.
        const QJsonObject script{
            {"ecoid", "WORKSTATION-1"},
            {"certificate", QString::fromStdString(m_desktop.certificatePem)},
            {"diagnostics", PhoneNetns::healthyDiagnostics(kPeerAbc)},
            {"principals", QJsonArray{QJsonObject{{"hash", "HASH-A"},
                                                  {"email", "ann@example.com"},
                                                  {"displayName", "Ann Example"}}}},
            {"fail", QJsonArray{"CreateOAuthVEXIDLoginSession"}}};
        FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());

        m_thread = new QThread;
        m_thread->setObjectName("vexid thread");
        m_service = new VexidLoginService(&m_accountState, m_thread);
        QSignalSpy enabled(m_service, &VexidLoginService::signal_enabled);
        m_thread->start();
        QVERIFY(enabled.wait(kWait));
        QVERIFY(!m_service->isSignedIn());

        m_broker = std::make_unique<FakeBroker>(0);
        m_invoke = std::make_unique<Invoke>();
        QVERIFY(m_invoke->connectToServer(1, false));
        QVERIFY(MuxSession::instance()->start());
    }

    void cleanupTestCase()
    {
        MuxSession::instance()->stop();
        m_service->stop();
        QVERIFY(m_thread->wait(kWait));
        delete m_thread;
    }

    void cleanup()
    {
        m_flow.reset();
        m_selector.reset();
        m_manager.reset();
        m_phone.reset();
        m_transportCodes.clear();
        m_statuses.clear();
        if (m_service->isSignedIn()) {
            FakeMeshkeeperControl().fireLogout("HASH-A", 4);
            QTRY_VERIFY_WITH_TIMEOUT(!m_service->isSignedIn(), kWait);
        }
        sendPairedHosts({});
        QTRY_VERIFY_WITH_TIMEOUT(m_invoke->pairedDevices().isEmpty(), kWait);
        AppSettings::instance().setDefaultHost(QString());
        AppSettings::instance().setIntValue(kPin, "paired", 0);
        AppSettings::instance().setStringValue(kPin, "token2", QString());
        TesselLocalData::remove(kPin);
        TesselLocalData::remove("ABC");
    }

    // The page sees the specified members through "qtStates" and "qtProperties".
    void pageObjectsShowTheirMembers()
    {
        makeFlow();
        const QMetaObject *meta = m_flow->metaObject();
        for (const char *method :
             {"start()", "reset()", "report()", "quit()", "cancel()", "connectViaUsb()",
              "connectViaWifi()", "vexidSignIn(bool)", "vexidSkip()", "selectDevice(QString)",
              "switchDevices(bool)", "switchDevices()", "retryConnect()", "disconnect(bool)",
              "disconnect()", "submit(QString,bool)", "submit(QString)", "pair(bool)",
              "forget(QString)"}) {
            const int index = meta->indexOfMethod(method);
            QVERIFY2(index >= 0, method);
            QCOMPARE(meta->method(index).methodType(), QMetaMethod::Method);
        }
        const QMetaObject *properties = props()->metaObject();
        for (const char *name : {"state", "loginStatus", "availableDevices", "backActionCode",
                                 "forwardActionCode", "errorCode", "connectedString"})
            QVERIFY2(properties->indexOfProperty(name) >= 0, name);
        // Resting in idle until the page starts the flow.
        QCOMPARE(props()->state(), QString());
        QCOMPARE(props()->loginStatus(), AllStrings::Disconnected());
        QVERIFY(!props()->isVexidSignedIn());
    }

    // Without a default device the start screen shows, with no back or forward link.
    void startWithoutDefaultShowsTheStartScreen()
    {
        makeFlow();
        m_flow->start();
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        QCOMPARE(props()->backActionCode(), 0);
        QCOMPARE(props()->forwardActionCode(), 0);
        QVERIFY(!props()->isDefaultAvailable());
        QVERIFY(m_log->text().contains("javascript transition to: choose-usb-vexid"));
        QVERIFY(m_log->text().contains(
            "[ConnectStateMachine::onEventStart] connection flow started, default pin: ()"));
        QVERIFY(m_log->text().contains("[ConnectStateMachine::postEvent] Posting event: 1\n"));
        QVERIFY(
            m_log->text().contains("[BState::onEntry] Entering: TesselState::choose-usb-vexid"));
    }

    // The main road: the user picks the USB phone, confirms the passkey,
    // mistypes the password once, connects; the phone's heart stops and the
    // flow reconnects; the phone is unplugged and plugged in again.
    void usbPhoneFromChoiceToConnection()
    {
        makeFlow();
        sendPairedHosts({host("77FF", "Desk phone", "fd00::77ff")});
        QVERIFY(startPhone());
        QTRY_VERIFY_WITH_TIMEOUT(listed("77FF", TransportNetwork), kWait);
        signIn();
        m_flow->start();
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});

        // The USB list holds the phone; the selector both devices, so the page asks.
        m_flow->connectViaUsb();
        QCOMPARE(walkTo("choose-device"), (QStringList{"attach-usb-device", "choose-device"}));
        QVERIFY(m_log->text().contains("usb path chosen, logged into vexid: (true)"));
        QVERIFY(m_log->text().contains("attach a usb device, count = 1"));
        QVERIFY(m_log->text().contains("choose a device, count = 2"));
        QCOMPARE(props()->backActionCode(), 1);
        const QJsonArray devices =
            QJsonDocument::fromJson(props()->availableDevices().toUtf8()).array();
        QCOMPARE(devices.size(), 1);
        TesselDevice phone;
        QVERIFY(m_manager->findDevice(kPin, phone));
        QCOMPARE(devices.at(0).toObject(), (QJsonObject{{"pin", kPin},
                                                        {"name", phone.displayName()},
                                                        {"status", ""},
                                                        {"isUsb", true},
                                                        {"unsupported", false}}));
        QCOMPARE(props()->chooseDeviceTitle(), AllStrings::DevicesSetUpWithVexidFormat1(1).arg(1));

        m_transportCodes.clear();
        m_statuses.clear();
        m_flow->selectDevice(kPin);
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-chosen", "device-login", "device-disconnected",
                              "device-connecting"}));
        QVERIFY(m_log->text().contains("[ConnectStateMachine::onStateDisconnectedEntered] try "
                                       "connect (false, true)"));
        QCOMPARE(props()->deviceFriendlyName(), phone.displayName());
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptWait());
        QCOMPARE(props()->forwardActionCode(), 2);

        // The phone shows the same passkey.
        QCOMPARE(walkTo("pairing-challenge"), QStringList{"pairing-challenge"});
        // USB, then what the phone's answer tells: the connection manager
        // does not describe its tunnel here.
        QCOMPARE(m_transportCodes, (QList<int>{2, TunnelUnknown}));
        // The status line follows the login's progress, then its answer.
        QVERIFY(m_statuses.contains(ConnectionStatusArgs(kPin, 2, 0, 0).text));
        QVERIFY(m_statuses.contains(AllStrings::LabelStatusConnecting()));
        const QString passkey = props()->pairingCode();
        QVERIFY(!passkey.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_phone->log().contains("pairing: passkey " + passkey), kWait);
        QVERIFY(props()->isPairEnabled());
        QCOMPARE(props()->loginStatus(), AllStrings::LabelStatusPairing());
        // The broker learns of the phone over its tunnel: a transport change
        // that keeps USB is not the flow's business.
        sendPairedHosts({host("77FF", "Desk phone", "fd00::77ff"), phoneHost()});
        QTRY_VERIFY_WITH_TIMEOUT(listed(kPin, TransportUsb | TransportNetwork), kWait);
        m_flow->pair(true);
        QVERIFY(!props()->isPairEnabled());
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptPairDeviceWait());
        QCOMPARE(props()->loginStatus(), AllStrings::LabelStatusPairingWait());

        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});
        QVERIFY(!m_log->text().contains("Posting event: 1048576"));
        QCOMPARE(props()->loginPrompt(),
                 AllStrings::EnterDevicePasswordAttemptFormat2().arg(1).arg(10));
        QVERIFY(!props()->isPasswordWarning());
        QVERIFY(!props()->hideRememberMe());
        QCOMPARE(props()->pairingCode(), QString());
        m_flow->submit("wrong");
        QCOMPARE(props()->loginStatus(), AllStrings::LabelStatusAuthenticating());
        const QString second = AllStrings::EnterDevicePasswordAttemptFormat2().arg(2).arg(10);
        QTRY_COMPARE_WITH_TIMEOUT(props()->loginPrompt(), second, kWait);
        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});
        QVERIFY(props()->isPasswordWarning());
        QCOMPARE(props()->errorString(), AllStrings::LabelStatusPasswordInvalid());

        QSignalSpy raised(m_flow.get(), &ConnectStateMachine::signal_raiseViewer);
        QSignalSpy closed(m_flow.get(), &ConnectStateMachine::signal_closeViewer);
        m_flow->submit(kPassword, true);
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});
        QCOMPARE(raised.count(), 1);
        QCOMPARE(props()->loginStatus(), AllStrings::ConnectedLoadingDashboard());
        QCOMPARE(props()->connectedString(),
                 AllStrings::SuccessfullyConnectedToFormat1().arg(phone.displayName()));
        QVERIFY(props()->isDefaultAvailable());
        QCOMPARE(props()->backActionCode(), 0);
        QCOMPARE(m_manager->currentDevice().pin, kPin);

        // The heart stops: the quality reaches the window, the flow drops the
        // device and logs in again by the long-term token the phone issued.
        QSignalSpy quality(m_flow.get(), &ConnectStateMachine::signal_connectQuality);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->heartBeatMonitor()->interval(), 750, kWait);
        QVERIFY(pushControl(R"({"silent": true})"));
        QTRY_VERIFY_WITH_TIMEOUT(!quality.isEmpty() &&
                                     quality.last().at(1).value<Leafpane::ConnectionQuality>() ==
                                         Leafpane::QualityDead,
                                 kWait);
        QVERIFY(pushControl(R"({"silent": false})"));
        QCOMPARE(quality.last().at(0).toString(), QString("USB phone"));
        QVERIFY(m_log->text().contains("killing the viewer (heart stopped)"));
        QCOMPARE(walkTo("device-connected"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting",
                              "device-connected"}));
        QVERIFY(m_phone->log().contains("login: succeeded by token"));
        QCOMPARE(closed.count(), 1);
        QCOMPARE(raised.count(), 2);

        // Unplugged while only USB reaches it: the phone is gone.
        sendPairedHosts({host("77FF", "Desk phone", "fd00::77ff")});
        QTRY_VERIFY_WITH_TIMEOUT(listed(kPin, TransportUsb), kWait);
        // The refresh that misses it reports the disconnection, then the new
        // list, which enters device-disconnected once more.
        signalPhone(SIGUSR1);
        QCOMPARE(walkTo("connect-error"), (QStringList{"device-login", "device-disconnected",
                                                       "device-disconnected", "connect-error"}));
        QVERIFY(m_log->text().contains("device was no longer available"));
        QCOMPARE(props()->errorCode(), 0);
        QVERIFY(!props()->isConnectionError());
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptConnectOrSwitch());
        QCOMPARE(props()->transportCode(), 1);
        QCOMPARE(closed.count(), 2);
        // Plugged in again: the list change retries.
        signalPhone(SIGUSR2);
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        // Its tunnel is back too (a list change that keeps the screen); the
        // long-term token logs it in.
        sendPairedHosts({host("77FF", "Desk phone", "fd00::77ff"), phoneHost()});
        QCOMPARE(walkTo("device-connected"),
                 (QStringList{"device-connecting", "device-connected"}));

        // The viewer closes: with its long-term token the phone waits for Connect.
        m_broker->send(4, {{"msg-id", 3}});
        QCOMPARE(walkTo("device-disconnected"),
                 (QStringList{"device-login", "device-disconnected"}));
        QVERIFY(m_log->text().contains("ConnectStateMachine::onEventDeviceDisconnected: 5"));
        QCOMPARE(m_manager->currentDevice().pin, QString());

        // reset leaves every state for idle.
        m_flow->reset();
        QCOMPARE(walkToState("idle"), QStringList{"idle"});
        QVERIFY(m_log->text().contains("Posting event: 262144"));
        QCOMPARE(m_flow->machine()->configuration().size(), 2); // root and idle
        QCOMPARE(closed.count(), 3);
    }

    // The errors of the login show connect-error with their code; Retry
    // starts again from a disconnected device.
    void connectErrors_data()
    {
        QTest::addColumn<QStringList>("phoneArgs");
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<QString>("answer"); // at the pairing challenge
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("auxArg");
        QTest::addColumn<QString>("prompt");
        const QString retry = AllStrings::LabelPromptRetryConnect();
        const QString maximum = AllStrings::LabelPromptMaximumPasswordAttempts();
        const auto login = [](const char *status, const char *body) {
            return QJsonArray{QJsonObject{{"path", "/auth/broker/login"},
                                          {"refuse", status},
                                          {"content_type", "application/json"},
                                          {"body", body}}};
        };
        // Produced by the phone.
        QTest::newRow("passkey refused by the user")
            << QStringList() << QJsonArray() << "refuse" << 10 << "" << retry;
        QTest::newRow("pairing disabled on the phone")
            << QStringList{"--pairing", "error:905"} << QJsonArray() << "" << 24 << "" << retry;
        QTest::newRow("phone software too old")
            << QStringList{"--pairing", "old-peer"} << QJsonArray() << "" << 28 << "" << retry;
        QTest::newRow("Loom switched off")
            << QStringList()
            << QJsonArray{QJsonObject{
                   {"path", "/cgi-bin/discovery.cgi"},
                   {"refuse", "200"},
                   {"content_type", "text/xml"},
                   {"body", "<Discovery><LoomEnabled>0</LoomEnabled></Discovery>"}}}
            << "" << 39 << "" << retry;
        QTest::newRow("login not answering")
            << QStringList() << login("403", "{}") << "accept" << 6 << "" << retry;
        QTest::newRow("password attempts exhausted on the phone")
            << QStringList() << login("200", R"({"error": 3, "platformVersion": 2})") << "accept"
            << 4 << "" << maximum;
        // The authentication never reports these itself (it sends neither a
        // failed login nor a challenge without attempts, and the download
        // address of a desktop upgrade comes from the update checker, which is
        // not here): the test emits the device manager's signals while the
        // passkey waits for its answer.
        QTest::newRow("login failed at maximum (emitted)")
            << QStringList() << QJsonArray() << "emit:failed" << 4 << "" << maximum;
        QTest::newRow("no attempts remain (emitted)")
            << QStringList() << QJsonArray() << "emit:remaining0" << 4 << "" << maximum;
        QTest::newRow("desktop upgrade with its address (emitted)")
            << QStringList() << QJsonArray() << "emit:upgrade" << 29
            << "https://downloads.example.invalid/tessel" << retry;
    }

    void connectErrors()
    {
        QFETCH(QStringList, phoneArgs);
        QFETCH(QJsonArray, faults);
        QFETCH(QString, answer);
        QFETCH(int, code);
        QFETCH(QString, auxArg);
        QFETCH(QString, prompt);
        sendPairedHosts({phoneHost()});
        AppSettings::instance().setDefaultHost(kPin);
        makeFlow();
        QVERIFY(startPhone(phoneArgs, faults));
        m_flow->start();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-chosen", "device-login", "device-disconnected",
                              "device-connecting"}));
        if (!answer.isEmpty()) {
            QCOMPARE(walkTo("pairing-challenge"), QStringList{"pairing-challenge"});
            if (answer == "accept" || answer == "refuse")
                m_flow->pair(answer == "accept");
            else if (answer == "emit:failed")
                emit m_manager->signal_deviceLoginFailed(true);
            else if (answer == "emit:remaining0")
                emit m_manager->signal_devicePasswordChallenge(9, 0, false);
            else
                emit m_manager->signal_deviceLoginError(AuthError::DesktopUpgradeRequired, auxArg);
        }
        const QStringList tail = walkTo("connect-error");
        QCOMPARE(tail.last(), QString("connect-error"));
        QCOMPARE(props()->errorCode(), code);
        QCOMPARE(props()->errorCodeAuxArg(), auxArg);
        QVERIFY(props()->isConnectionError());
        QVERIFY(!props()->showVexidLoginLink());
        QCOMPARE(props()->loginPrompt(), prompt);
        QCOMPARE(props()->loginStatus(), AllStrings::Disconnected());

        // Retry re-enters device-login, which first drops the device; that
        // disconnection is the flow's own and no event.
        const int retries = logCount("Posting event: 2097152");
        const int disconnects = logCount("Posting event: 65536");
        const int dropped = logCount("[TesselDeviceManager::disconnectDevice] Device disconnected");
        m_flow->retryConnect();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        QCOMPARE(logCount("[TesselDeviceManager::disconnectDevice] Device disconnected"),
                 dropped + 1);
        QCOMPARE(logCount("Posting event: 65536"), disconnects);
        // ... but not while connecting.
        m_flow->retryConnect();
        QCOMPARE(logCount("Posting event: 2097152"), retries + 1);
    }

    // The flow's own errors: a default device nobody lists (signed out or
    // in), a phone OS that is too old. A device list change retries.
    void errorsRaisedByTheFlow_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QStringList>("phoneArgs"); // empty: no phone
        QTest::addColumn<int>("code");
        QTest::newRow("not listed, signed out") << "ABC" << false << QStringList() << 23;
        QTest::newRow("not listed, signed in") << "ABC" << true << QStringList() << 0;
        QTest::newRow("phone OS too old")
            << kPin << false << QStringList{"--usb-os-version", "10.2.0"} << 18;
    }

    void errorsRaisedByTheFlow()
    {
        QFETCH(QString, pin);
        QFETCH(bool, signedIn);
        QFETCH(QStringList, phoneArgs);
        QFETCH(int, code);
        AppSettings::instance().setDefaultHost(pin);
        makeFlow();
        if (!phoneArgs.isEmpty())
            QVERIFY(startPhone(phoneArgs));
        if (signedIn)
            signIn();
        m_flow->start();
        QCOMPARE(walkTo("connect-error"), (QStringList{"device-chosen", "device-login",
                                                       "device-disconnected", "connect-error"}));
        QCOMPARE(props()->errorCode(), code);
        QCOMPARE(props()->isConnectionError(), code != 0);
        QCOMPARE(props()->transportCode(), 1);
        QCOMPARE(props()->showVexidLoginLink(), code == 23);
        QCOMPARE(props()->loginPrompt(), code == 0 ? AllStrings::LabelPromptConnectOrSwitch()
                                                   : AllStrings::LabelPromptRetryConnect());
        // A device list change retries.
        sendPairedHosts({host("ABC", "Phone ABC", "fd00::abc")});
        QCOMPARE(walkTo(pin == "ABC" ? "device-connecting" : "connect-error"),
                 (QStringList{"device-login", "device-disconnected",
                              pin == "ABC" ? "device-connecting" : "connect-error"}));
    }

    // While connect-error shows, the connection manager seeing the phone
    // again retries by itself, once.
    void peerUpdateRetriesFromConnectError()
    {
        AppSettings::instance().setDefaultHost("ABC");
        makeFlow();
        m_flow->start();
        QCOMPARE(walkTo("connect-error"), (QStringList{"device-chosen", "device-login",
                                                       "device-disconnected", "connect-error"}));
        QSignalSpy peerUpdates(VantorP2P::instance(), &VantorP2P::signal_peerUpdate);
        FakeMeshkeeperControl().fireUpdate(kPeerUpdate);
        QTRY_COMPARE_WITH_TIMEOUT(peerUpdates.count(), 1, kWait);
        QCOMPARE(walkTo("connect-error"),
                 (QStringList{"device-login", "device-disconnected", "connect-error"}));
        // Elsewhere a peer update changes nothing.
        sendPairedHosts({host("ABC", "Phone ABC", "fd00::abc")});
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        const int retries = logCount("Posting event: 2097152");
        FakeMeshkeeperControl().fireUpdate(kPeerUpdate);
        QTRY_COMPARE_WITH_TIMEOUT(peerUpdates.count(), 2, kWait);
        QCoreApplication::processEvents();
        QCOMPARE(logCount("Posting event: 2097152"), retries);
    }

    // Disconnected by the user on the phone: over USB the flow waits for
    // Connect. Unplugged while the tunnel still reaches it, the flow starts
    // again over the network; disconnected by the user there while signed
    // out, it asks for the account (error 23).
    void disconnectedByTheUser()
    {
        connectPhone();
        // The viewer closes: without a long-term token the flow reconnects at
        // once, and the phone asks for the password again.
        m_broker->send(4, {{"msg-id", 3}});
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        QVERIFY(m_log->text().contains("ConnectStateMachine::onEventDeviceDisconnected: 5"));
        QVERIFY(m_log->text().contains("try connect (true, true)"));
        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});
        m_flow->submit(kPassword);
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});

        const QByteArray byUser =
            R"({"status": [{"type": "personal-token", "status": "disconnectedByUser"}]})";
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->heartBeatMonitor()->interval() == 750, kWait);
        QVERIFY(pushControl(byUser));
        QCOMPARE(walkTo("device-disconnected"),
                 (QStringList{"device-login", "device-disconnected"}));
        QVERIFY(m_log->text().contains("ConnectStateMachine::onEventDeviceDisconnected: 1"));
        QVERIFY(!m_log->text()
                     .mid(m_log->text().lastIndexOf("Posting event: 65536"))
                     .contains("try connect"));
        QCOMPARE(props()->transportCode(), 2);
        QCOMPARE(m_manager->currentDevice().pin, QString());

        // Connect on the disconnected screen tries again; the phone forgot the
        // long-term token, so it asks for the password.
        m_flow->retryConnect();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});

        // Unplugged: the flow drops the attempt and starts one over the network.
        m_transportCodes.clear();
        signalPhone(SIGUSR1);
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"transport-change", "device-disconnected", "device-connecting"}));
        QVERIFY(m_log->text().contains("cancelling/disconnecting due to a change in usb status"));
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptWaitLong());
        QCOMPARE(m_transportCodes.first(), 0);
        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});
        m_flow->submit(kPassword);
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->heartBeatMonitor()->interval() == 750, kWait);
        QVERIFY(pushControl(byUser));
        QCOMPARE(walkTo("connect-error"),
                 (QStringList{"device-login", "device-disconnected", "connect-error"}));
        QCOMPARE(props()->errorCode(), 23);
        QVERIFY(props()->showVexidLoginLink());
    }

    // The USB path: no USB device shows attach-usb-device; plugging one in
    // while signed out moves on to the account sign-in, which fails here.
    void usbPathWaitsForADevice()
    {
        makeFlow();
        m_flow->start();
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        m_flow->connectViaUsb();
        QCOMPARE(walkTo("attach-usb-device"), QStringList{"attach-usb-device"});
        QVERIFY(m_log->text().contains("attach a usb device, count = 0"));
        QCOMPARE(props()->backActionCode(), 1);
        QVERIFY(startPhone());
        // The account service offers no sign-in session here: the troubleshooting
        // screen, entered through device-login.
        const QStringList walked = walkTo("vexid-troubleshooting");
        QCOMPARE(walked.first(), QString("attach-usb-device"));
        QCOMPARE(walked.mid(walked.indexOf("vexid-login")),
                 (QStringList{"vexid-login", "device-login", "vexid-troubleshooting"}));
        QVERIFY(m_log->text().contains("attach a usb device, count = 1"));
        QVERIFY(m_log->text().contains("javascript transition to: vexid-login"));
        QCOMPARE(props()->backActionCode(), 3);
        QCOMPARE(props()->forwardActionCode(), 0);
        QVERIFY(!props()->vexidErrorMessage().isEmpty());
        QVERIFY(
            m_log->text().contains(QString("vexid error, code: %1").arg(m_service->lastError())));
        m_flow->reset();
        QCOMPARE(walkToState("idle"), QStringList{"idle"});
    }

    // Signed in: the network path welcomes the account; an outside sign-out
    // goes back to the start screen; using the account with one network
    // device connects it.
    void signedInNetworkPath()
    {
        makeFlow();
        m_flow->start();
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        signIn();
        QCOMPARE(props()->vexidEmail(), QString("ann@example.com"));
        QCOMPARE(props()->vexidDisplayName(),
                 AllStrings::LabelVexidWelcomeFormat1().arg("Ann Example"));
        // The start screen does not take the outside change.
        QTRY_VERIFY_WITH_TIMEOUT(m_log->text().contains("Handle External Vexid SignIn Changed"),
                                 kWait);
        QCOMPARE(walk(), QStringList());

        m_flow->connectViaWifi();
        QCOMPARE(walkTo("vexid-welcome"), QStringList{"vexid-welcome"});
        QVERIFY(m_log->text().contains("wifi chosen, logged into vexid: (true)"));
        QCOMPARE(props()->backActionCode(), 1);
        m_flow->vexidSignIn(true);
        QCOMPARE(walkTo("no-paired-devices"), QStringList{"no-paired-devices"});
        m_flow->switchDevices(true);
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        m_flow->connectViaWifi();
        QCOMPARE(walkTo("vexid-welcome"), QStringList{"vexid-welcome"});
        // Signed out outside Tessel while welcomed: back to the start screen.
        FakeMeshkeeperControl().fireLogout("HASH-A", 4);
        QTRY_VERIFY_WITH_TIMEOUT(!props()->isVexidSignedIn(), kWait);
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});

        sendPairedHosts({host("N1", "Net phone", "fd00::1")});
        QTRY_VERIFY_WITH_TIMEOUT(listed("N1", TransportNetwork), kWait);
        m_flow->vexidSignIn(true);
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-chosen", "device-login", "device-disconnected",
                              "device-connecting"}));
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptWaitLong());
        QCOMPARE(props()->deviceFriendlyName(), QString("Net phone"));
        QCOMPARE(m_manager->currentDevice().pin, QString("N1"));
    }

    // Switching with nothing left to list (the default device was forgotten
    // in an earlier session) goes back to the start screen, offering Back to
    // the current device; forgetting the current device drops it quietly.
    void switchWithNoDevicesStartsOver()
    {
        TesselLocalData::add(kPin);
        sendPairedHosts({phoneHost()});
        startToPairing();
        m_flow->switchDevices(false);
        QCOMPARE(walkTo("choose-usb-vexid"), (QStringList{"switch-device", "choose-usb-vexid"}));
        QCOMPARE(props()->backActionCode(), 3);
        QCOMPARE(m_manager->currentDevice().pin, kPin);

        const int disconnects = logCount("Posting event: 65536");
        m_flow->forget(kPin);
        QCOMPARE(m_manager->currentDevice().pin, QString());
        QCoreApplication::processEvents();
        QCOMPARE(logCount("Posting event: 65536"), disconnects);
        QCOMPARE(walk(), QStringList());
        QVERIFY(m_log->text().contains("[TesselDeviceManager::forget] device blacklisted!"));
        QCOMPARE(AppSettings::instance().defaultHost(), QString());
        QCOMPARE(props()->backActionCode(), 1);
        QCOMPARE(QJsonDocument::fromJson(props()->availableDevices().toUtf8()).array().size(), 0);
        // quit ends the machine; what the page or the destructor asks later
        // is dropped, not posted to a machine that no longer runs.
        QSignalSpy finished(m_flow->machine(), &QStateMachine::finished);
        m_flow->quit();
        QVERIFY(finished.wait(kWait));
        m_flow->reset();
        m_flow.reset();
        QVERIFY(!m_log->text().contains("cannot post event when the state machine is not running"));
        QCOMPARE(logCount("the flow has ended, event dropped"), 2);
    }
};

QTEST_MAIN(TestConnectStateMachine)
#include "tst_connectstatemachine.moc"

// The connection flow over a scripted device manager and selector, with the
// real account sign-in service over the fake Meshkeeper on a private bus. The
// walk through the states is read from the framework's log lines.
#include "AllStrings.h"
#include "AppSettings.h"
#include "ConnectStateMachine.h"
#include "ConnectionProperties.h"
#include "DeviceSelectorModel.h"
#include "FakeMeshkeeperControl.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "TesselDeviceManager.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "VexidLoginService.h"

#include <QFinalState>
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

namespace {

// The account service knows Ann and offers no sign-in session; the connection
// manager has seen the services of phone ABC.
const char *const kScript = R"({
  "principals": [{"hash": "HASH-A", "email": "ann@example.com", "displayName": "Ann Example"}],
  "fail": ["CreateOAuthVEXIDLoginSession"],
  "diagnostics": "<P2PDiagnosticInformation><WorkStationInformation><PairedDevices><PairedDevice><Uid>ABC</Uid><AdvertisedServices><Service><Name>invoke</Name></Service></AdvertisedServices></PairedDevice></PairedDevices></WorkStationInformation></P2PDiagnosticInformation>"
})";

// The connection manager's update event "peer devices changed".
constexpr int32_t kPeerUpdate = 1;

TesselDevice device(const QString &pin, int transports, const QString &osVersion = "10.3.2.100")
{
    TesselDevice d;
    d.pin = pin;
    d.name = "Phone " + pin;
    d.transports = transports;
    d.osVersion = osVersion;
    return d;
}

} // namespace

class TestConnectStateMachine : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    GlobalConnectionState m_connectionState;
    QThread *m_thread = nullptr;
    VexidLoginService *m_service = nullptr;
    std::unique_ptr<Invoke> m_invoke;
    std::unique_ptr<TesselDeviceManager> m_manager;
    std::unique_ptr<DeviceSelectorModel> m_selector;
    std::unique_ptr<ConnectStateMachine> m_flow;
    int m_mark = 0;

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

    // Waits until the page is told to show screen, then returns the walk.
    QStringList walkTo(const QString &screen)
    {
        if (!QTest::qWaitFor([&] { return props()->state() == screen; }, 5000))
            qWarning("the page shows %s, not %s", qPrintable(props()->state()), qPrintable(screen));
        // Events posted on the way are delivered before the walk is read.
        QTest::qWait(20);
        return walk();
    }

    void makeFlow()
    {
        m_invoke = std::make_unique<Invoke>();
        m_manager = std::make_unique<TesselDeviceManager>();
        m_selector = std::make_unique<DeviceSelectorModel>(m_manager.get());
        m_flow = std::make_unique<ConnectStateMachine>(m_selector.get(), m_manager.get(), m_service,
                                                       m_invoke.get());
        QTRY_VERIFY(m_flow->machine()->isRunning());
        walk();
    }

    // Default host ABC on USB, connected through pairing and password.
    void connectAbc(int transports = TransportUsb)
    {
        AppSettings::instance().setDefaultHost("ABC");
        makeFlow();
        m_manager->setDevices({device("ABC", transports)});
        m_flow->start();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-chosen", "device-login", "device-disconnected",
                              "device-connecting"}));
        QCOMPARE(m_manager->currentPin, QString("ABC"));
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_connectstatemachine");
        VexidLoginService::registerMetaTypes();
        FakeMeshkeeperControl::writeScript(kScript);
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
        m_thread = new QThread;
        m_thread->setObjectName("vexid thread");
        m_service = new VexidLoginService(&m_connectionState, m_thread);
        QSignalSpy enabled(m_service, &VexidLoginService::signal_enabled);
        m_thread->start();
        QVERIFY(enabled.wait(10000));
        QVERIFY(!m_service->isSignedIn());
    }

    void cleanupTestCase()
    {
        m_service->stop();
        QVERIFY(m_thread->wait(10000));
        delete m_thread;
    }

    void cleanup()
    {
        m_flow.reset();
        m_selector.reset();
        m_manager.reset();
        m_invoke.reset();
        AppSettings::instance().setDefaultHost(QString());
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

    // From idle to device-connected over pairing and password, then the
    // heart stops: the device is disconnected and the flow starts over.
    void connectsThroughPairingAndPassword()
    {
        connectAbc();
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptWait());
        QCOMPARE(props()->transportCode(), 2);
        QCOMPARE(props()->deviceFriendlyName(), QString("Phone ABC"));
        QVERIFY(props()->isDefaultAvailable());
        QCOMPARE(props()->forwardActionCode(), 2);

        emit m_manager->signal_devicePairingChallenge("123456");
        QCOMPARE(walkTo("pairing-challenge"), QStringList{"pairing-challenge"});
        QCOMPARE(props()->pairingCode(), QString("123456"));
        QVERIFY(props()->isPairEnabled());
        QCOMPARE(props()->loginStatus(), AllStrings::LabelStatusPairing());
        QSignalSpy paired(m_manager.get(), &TesselDeviceManager::pair);
        m_flow->pair(true);
        QCOMPARE(paired.count(), 1);
        QCOMPARE(paired.first().at(0).toBool(), true);
        QVERIFY(!props()->isPairEnabled());
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptPairDeviceWait());

        emit m_manager->signal_devicePasswordChallenge(2, 1, true);
        QCOMPARE(walkTo("password-challenge"), QStringList{"password-challenge"});
        QCOMPARE(props()->loginPrompt(),
                 AllStrings::EnterDevicePasswordAttemptFormat2().arg(3).arg(3));
        QVERIFY(props()->isPasswordWarning());
        QVERIFY(props()->hideRememberMe());
        QCOMPARE(props()->pairingCode(), QString());
        QSignalSpy submitted(m_manager.get(), &TesselDeviceManager::submitPassword);
        m_flow->submit("pw", true);
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(submitted.first(), (QVariantList{"pw", true, false}));
        QCOMPARE(props()->loginStatus(), AllStrings::LabelStatusAuthenticating());

        QSignalSpy raised(m_flow.get(), &ConnectStateMachine::signal_raiseViewer);
        QSignalSpy closed(m_flow.get(), &ConnectStateMachine::signal_closeViewer);
        emit m_manager->signal_deviceConnected(device("ABC", TransportUsb));
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});
        QCOMPARE(raised.count(), 1);
        QCOMPARE(props()->loginStatus(), AllStrings::ConnectedLoadingDashboard());
        QCOMPARE(props()->connectedString(),
                 AllStrings::SuccessfullyConnectedToFormat1().arg("Phone ABC"));

        QSignalSpy quality(m_flow.get(), &ConnectStateMachine::signal_connectQuality);
        emit m_manager->signal_connectQuality("Phone ABC", 1);
        QCOMPARE(quality.count(), 1);
        QVERIFY(m_manager->calls.last().startsWith("connect:"));
        emit m_manager->signal_connectQuality("Phone ABC", 3);
        QCOMPARE(quality.count(), 2);
        QCOMPARE(m_manager->calls.last(), QString("disconnect:0:0"));
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        QCOMPARE(closed.count(), 1);
    }

    // The errors of the login and of the flow itself show connect-error.
    void connectErrors_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("login error") << "error" << 9 << AllStrings::LabelPromptRetryConnect();
        QTest::newRow("attempts exhausted")
            << "remaining0" << 4 << AllStrings::LabelPromptMaximumPasswordAttempts();
        QTest::newRow("login failed at maximum")
            << "failed" << 4 << AllStrings::LabelPromptMaximumPasswordAttempts();
    }

    void connectErrors()
    {
        QFETCH(QString, what);
        QFETCH(int, code);
        QFETCH(QString, prompt);
        connectAbc();
        if (what == "error")
            emit m_manager->signal_deviceLoginError(9, "aux");
        else if (what == "remaining0")
            emit m_manager->signal_devicePasswordChallenge(3, 0, false);
        else
            emit m_manager->signal_deviceLoginFailed(true);
        QCOMPARE(walkTo("connect-error"), QStringList{"connect-error"});
        QCOMPARE(props()->errorCode(), code);
        QCOMPARE(props()->errorCodeAuxArg(), what == "error" ? QString("aux") : QString());
        QVERIFY(props()->isConnectionError());
        QCOMPARE(props()->loginPrompt(), prompt);
        QCOMPARE(props()->loginStatus(), AllStrings::Disconnected());

        // Retry from connect-error re-enters device-login, which disconnects first.
        m_manager->calls.clear();
        m_flow->retryConnect();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        QCOMPARE(m_manager->calls.first(), QString("disconnect:0:0"));
        // ... but not while connecting.
        m_flow->retryConnect();
        QCOMPARE(walk(), QStringList());
    }

    // A default device nobody lists, an old phone OS, a network-only device
    // while signed out.
    void errorsRaisedByTheFlow_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("osVersion");
        QTest::addColumn<int>("code");
        QTest::newRow("not listed, signed out") << false << "10.3.2.100" << 23;
        QTest::newRow("os too old") << true << "10.2.0.1" << 18;
    }

    void errorsRaisedByTheFlow()
    {
        QFETCH(bool, listed);
        QFETCH(QString, osVersion);
        QFETCH(int, code);
        AppSettings::instance().setDefaultHost("ABC");
        makeFlow();
        if (listed)
            m_manager->setDevices({device("ABC", TransportUsb, osVersion)});
        m_flow->start();
        QCOMPARE(walkTo("connect-error"), (QStringList{"device-chosen", "device-login",
                                                       "device-disconnected", "connect-error"}));
        QCOMPARE(props()->errorCode(), code);
        QCOMPARE(props()->transportCode(), 1);
        QCOMPARE(props()->showVexidLoginLink(), code == 23);
        // A device list change retries.
        m_manager->setDevices({device("ABC", TransportUsb)});
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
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
        props()->setState(QString());
        QSignalSpy peerUpdates(VantorP2P::instance(), &VantorP2P::signal_peerUpdate);
        FakeMeshkeeperControl().fireUpdate(kPeerUpdate);
        QTRY_COMPARE(peerUpdates.count(), 1);
        QCOMPARE(walkTo("connect-error"),
                 (QStringList{"device-login", "device-disconnected", "connect-error"}));
        // Elsewhere a peer update changes nothing.
        m_manager->setDevices({device("ABC", TransportUsb)});
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));
        FakeMeshkeeperControl().fireUpdate(kPeerUpdate);
        QTRY_COMPARE(peerUpdates.count(), 2);
        QTest::qWait(20);
        QCOMPARE(walk(), QStringList());
    }

    // Disconnected by the user on the phone: a USB device waits for Connect;
    // a network-only device while signed out gives error 23.
    void disconnectedByTheUser()
    {
        connectAbc();
        emit m_manager->signal_deviceConnected(device("ABC", TransportUsb));
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});
        m_manager->disconnectDevice(false, ReasonDisabledByUser);
        QCOMPARE(walkTo("device-disconnected"),
                 (QStringList{"device-login", "device-disconnected"}));
        QVERIFY(!m_manager->calls.contains("connect:ABC") ||
                m_manager->calls.lastIndexOf("connect:ABC") <
                    m_manager->calls.lastIndexOf("disconnect:0:2"));
        // Connect on the disconnected screen tries again.
        m_manager->connectDevice("ABC");
        m_flow->retryConnect();
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-login", "device-disconnected", "device-connecting"}));

        // Network only and signed out.
        m_manager->setDevices({device("ABC", TransportNetwork)});
        QCOMPARE(walkTo("device-connecting"), QStringList{"device-connecting"});
        emit m_manager->signal_deviceConnected(device("ABC", TransportNetwork));
        QCOMPARE(walkTo("device-connected"), QStringList{"device-connected"});
        m_manager->disconnectDevice(false, ReasonDisconnectedByUser);
        QCOMPARE(walkTo("connect-error"),
                 (QStringList{"device-login", "device-disconnected", "connect-error"}));
        QCOMPARE(props()->errorCode(), 23);
        QVERIFY(props()->showVexidLoginLink());
    }

    // The flow's own disconnects are not turned into events; a transport
    // change of another device, or one that stays on USB, is ignored.
    void ownDisconnectsAndTransportChanges()
    {
        connectAbc(TransportUsb | TransportNetwork);
        emit m_manager->signal_deviceTransportChange(device("XYZ", TransportNetwork), TransportUsb);
        emit m_manager->signal_deviceTransportChange(device("ABC", TransportUsb), TransportUsb);
        QTest::qWait(20);
        QCOMPARE(walk(), QStringList());
        QVERIFY(!m_log->text().contains("Posting event: 1048576"));
        // Unplugged: disconnect, then a new attempt over the network.
        emit m_manager->signal_deviceTransportChange(
            device("ABC", TransportNetwork), DeviceTransport(TransportUsb | TransportNetwork));
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"transport-change", "device-disconnected", "device-connecting"}));

        // Forgetting the current device: no disconnected event, back to start over.
        m_flow->forget("ABC");
        QTest::qWait(20);
        QCOMPARE(walk(), QStringList());
        QVERIFY(m_manager->calls.contains("forget:ABC"));
        QCOMPARE(props()->backActionCode(), 1);
        QCOMPARE(QJsonDocument::fromJson(props()->availableDevices().toUtf8()).array().size(), 0);
    }

    // The USB path: no USB device shows attach-usb-device; plugging one in
    // while signed out moves on to the account sign-in.
    void usbPathWaitsForADevice()
    {
        makeFlow();
        m_flow->start();
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        m_flow->connectViaUsb();
        QCOMPARE(walkTo("attach-usb-device"), QStringList{"attach-usb-device"});
        QCOMPARE(props()->backActionCode(), 1);
        m_manager->setDevices({device("U1", TransportUsb)});
        // The account service offers no sign-in session here: the troubleshooting
        // screen, entered through device-login.
        QCOMPARE(walkTo("vexid-troubleshooting"),
                 (QStringList{"attach-usb-device", "vexid-login", "device-login",
                              "vexid-troubleshooting"}));
        QVERIFY(m_log->text().contains("javascript transition to: vexid-login"));
        QCOMPARE(props()->backActionCode(), 3);
        QCOMPARE(props()->forwardActionCode(), 0);
        QVERIFY(!props()->vexidErrorMessage().isEmpty());
        QVERIFY(
            m_log->text().contains(QString("vexid error, code: %1").arg(m_service->lastError())));
        // reset leaves every state for idle.
        m_flow->reset();
        QTest::qWait(20);
        QCOMPARE(walk(), QStringList{"idle"});
        QVERIFY(m_log->text().contains("Posting event: 262144"));
        QCOMPARE(m_flow->machine()->configuration().size(), 2); // root and idle
    }

    // Signed in: the network path welcomes the account; an outside sign-out
    // goes back to the start screen; using the account with one network
    // device connects it.
    void signedInNetworkPath()
    {
        makeFlow();
        m_flow->start();
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        FakeMeshkeeperControl().fireLogin("HASH-A");
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isSignedIn(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(props()->isVexidSignedIn(), 5000);
        QCOMPARE(props()->vexidEmail(), QString("ann@example.com"));
        QCOMPARE(props()->vexidDisplayName(),
                 AllStrings::LabelVexidWelcomeFormat1().arg("Ann Example"));
        // The start screen does not take the outside change.
        QTRY_VERIFY(m_log->text().contains("Handle External Vexid SignIn Changed"));
        QCOMPARE(walk(), QStringList());

        // USB while signed in: the device list of USB devices; a list change
        // rebuilds it, and a single device is chosen at once.
        m_manager->setDevices({device("U1", TransportUsb), device("U2", TransportUsb),
                               device("N9", TransportNetwork)});
        m_flow->connectViaUsb();
        QCOMPARE(walkTo("choose-device"), (QStringList{"attach-usb-device", "choose-device"}));
        QCOMPARE(props()->backActionCode(), 1);
        const QJsonArray listed =
            QJsonDocument::fromJson(props()->availableDevices().toUtf8()).array();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).toObject().value("pin").toString(), QString("U1"));
        QCOMPARE(listed.at(0).toObject().value("name").toString(), QString("Phone U1"));
        QCOMPARE(listed.at(0).toObject().value("isUsb").toBool(), true);
        QCOMPARE(listed.at(0).toObject().value("unsupported").toBool(), false);
        QCOMPARE(props()->chooseDeviceTitle(), AllStrings::DevicesSetUpWithVexidFormat1(2).arg(2));
        m_manager->setDevices({device("U2", TransportUsb)});
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"choose-device", "device-chosen", "device-login",
                              "device-disconnected", "device-connecting"}));
        QCOMPARE(props()->deviceFriendlyName(), QString("Phone U2"));
        m_flow->switchDevices(true);
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        m_manager->setDevices({});

        m_flow->connectViaWifi();
        QCOMPARE(walkTo("vexid-welcome"), QStringList{"vexid-welcome"});
        QVERIFY(m_manager->calls.contains("clearBlacklistedPeers"));
        QVERIFY(m_manager->calls.contains("refreshPeerDevices"));
        QCOMPARE(props()->backActionCode(), 1);
        m_flow->vexidSignIn(true);
        QCOMPARE(walkTo("no-paired-devices"), QStringList{"no-paired-devices"});
        m_flow->switchDevices(true);
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});
        m_flow->connectViaWifi();
        QCOMPARE(walkTo("vexid-welcome"), QStringList{"vexid-welcome"});
        // Signed out outside Tessel while welcomed: back to the start screen.
        FakeMeshkeeperControl().fireLogout("HASH-A", 4);
        QTRY_VERIFY_WITH_TIMEOUT(!props()->isVexidSignedIn(), 5000);
        QCOMPARE(walkTo("choose-usb-vexid"), QStringList{"choose-usb-vexid"});

        m_manager->setDevices({device("N1", TransportNetwork)});
        m_flow->vexidSignIn(true);
        QCOMPARE(walkTo("device-connecting"),
                 (QStringList{"device-chosen", "device-login", "device-disconnected",
                              "device-connecting"}));
        QCOMPARE(props()->loginPrompt(), AllStrings::LabelPromptWaitLong());
        QCOMPARE(m_manager->currentPin, QString("N1"));
    }

    // Switching with nothing left to list goes back to the start screen,
    // offering Back to the current device.
    void switchWithNoDevicesStartsOver()
    {
        connectAbc();
        m_manager->forgotten << "ABC";
        m_flow->switchDevices(false);
        QCOMPARE(walkTo("choose-usb-vexid"), (QStringList{"switch-device", "choose-usb-vexid"}));
        QCOMPARE(props()->backActionCode(), 3);
        // quit ends the machine.
        QSignalSpy finished(m_flow->machine(), &QStateMachine::finished);
        m_flow->quit();
        QVERIFY(finished.wait(2000));
    }
};

QTEST_MAIN(TestConnectStateMachine)
#include "tst_connectstatemachine.moc"

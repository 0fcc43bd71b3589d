/*
 * Leads the user from the choice between USB and Vexid through sign-in and device choice to a
 * connected device, as one Qt state machine. The constructor builds the whole graph and starts it;
 * afterwards the page's calls and the signals of the device manager and login service mostly
 * become coded events that are posted to the machine. Entry slots do a state's work, write the
 * outcome to m_properties and often post the event that leads on. m_currentPin, m_switchPath,
 * m_chosenTransport and the two disconnect flags carry decisions from one state to a later one, so
 * the order in which they are set and cleared matters.
 */
#include "ConnectStateMachine.h"

#include "AllStrings.h"
#include "AppSettings.h"
#include "ConnectionProperties.h"
#include "DeviceSelectorModel.h"
#include "Invoke.h"
#include "TesselDeviceManager.h"
#include "TesselLocalData.h"
#include "Tracebag.h"
#include "VantorP2P.h"
#include "VexidLoginService.h"
#include "log4qt/Logger.h"
#include "zel_p2p.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFinalState>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStateMachine>
#include <QTimer>

namespace {

// Upper limit, 5 seconds, of the wait for a device list in onStateVexidDeviceWaitEntered.
constexpr int kDeviceWaitMs = 5000;

Log4Qt::Logger *flowLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("ConnectionSM"));
}

void log(const QString &message)
{
    flowLogger()->debug(message);
}

// "ConnectStateMachine::function" for the log lines.
#define FLOW_FUNCTION (QByteArray("ConnectStateMachine::") + __func__).constData()

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

ConnectStateMachine::ConnectStateMachine(DeviceSelectorModel *selectorModel,
                                         TesselDeviceManager *deviceManager,
                                         VexidLoginService *loginService, Invoke *invoke,
                                         QObject *parent)
    : QObject(parent), m_machine(new QStateMachine(this)), m_selectorModel(selectorModel),
      m_deviceManager(deviceManager), m_loginService(loginService),
      m_properties(new ConnectionProperties(this)), m_invoke(invoke)
{
    // The working states are descendants of root, and none of them has its own transition for
    // EventReset or EventQuit, so these two codes work wherever the flow stands. The transition
    // from root to itself leaves the active states and starts again at idle.
    auto *root = new QState();
    m_final = new QFinalState();
    addTransition(root, EventReset, root);
    addTransition(root, EventQuit, m_final);

    TesselState *idle = addState("idle", root, false);
    TesselState *chooseUsbVexid = addState("choose-usb-vexid", root, true);
    TesselState *vexidWelcome = addState("vexid-welcome", root, true);
    TesselState *vexidLogin = addState("vexid-login", root, true);
    TesselState *vexidSignInLoaded = addState("vexid-signin-loaded", root, true);
    TesselState *vexidEnabling = addState("vexid-enabling", root, true);
    TesselState *vexidDeviceWait = addState("vexid-device-wait", root, true);
    TesselState *noPairedDevices = addState("no-paired-devices", root, true);
    TesselState *attachUsbDevice = addState("attach-usb-device", root, true);
    TesselState *chooseDevice = addState("choose-device", root, true);
    TesselState *switchDevice = addState("switch-device", root, true);
    TesselState *deviceChosen = addState("device-chosen", root, false);
    TesselState *deviceLogin = addState("device-login", root, false);
    // States below deviceLogin share its transitions: Qt asks the active child first and then the
    // parent. EventDeviceConnected, for example, leads from pairing-challenge to device-connected
    // although pairing-challenge has no such transition itself.
    TesselState *deviceDisconnected = addState("device-disconnected", deviceLogin, true);
    TesselState *deviceConnecting = addState("device-connecting", deviceLogin, true);
    TesselState *pairingChallenge = addState("pairing-challenge", deviceLogin, true);
    TesselState *passwordChallenge = addState("password-challenge", deviceLogin, true);
    TesselState *transportChange = addState("transport-change", deviceLogin, false);
    TesselState *connectError = addState("connect-error", deviceLogin, true);
    // A child of deviceLogin although the Vexid states lead to it. Entering it from vexid-login
    // therefore enters deviceLogin first and runs onStateDeviceLoginEntered, which disconnects the
    // device and clears m_chosenTransport.
    TesselState *vexidTroubleshooting = addState("vexid-troubleshooting", deviceLogin, true);
    TesselState *deviceConnected = addState("device-connected", root, true);
    // Second half of the naming chain: a visible state's signal_entered triggers the mapper, which
    // passes the name given in addState to onStateEntered. That slot stores it in m_screenName for
    // showScreen.
    connect(&m_stateMapper, &QSignalMapper::mappedString, this,
            &ConnectStateMachine::onStateEntered);

    // Screens shown as soon as they are entered.
    for (TesselState *state :
         {vexidWelcome, vexidSignInLoaded, noPairedDevices, switchDevice, pairingChallenge,
          passwordChallenge, connectError, vexidTroubleshooting})
        connect(state, &TesselState::signal_entered, this, &ConnectStateMachine::showScreen);

    // For slots that have no use for the event. The slots of vexid-enabling and device-chosen read
    // data from it and are connected directly instead.
    const auto onEntry = [this](TesselState *state, void (ConnectStateMachine::*slot)()) {
        connect(state, &TesselState::signal_entered, this, slot);
    };
    // Uses Qt's own exited signal, which comes on each exit, whichever event caused it. Cleanup
    // placed in these slots thus covers every way out of the state, including reset and quit.
    const auto onExit = [this](QState *state, void (ConnectStateMachine::*slot)()) {
        connect(state, &QState::exited, this, slot);
    };
    onEntry(chooseUsbVexid, &ConnectStateMachine::onStateChooseUsbVexidEntered);
    onEntry(vexidLogin, &ConnectStateMachine::onStateVexidLoginEntered);
    // This state is also in the list above, and direct connections run in the order they were
    // made. The name is stored first, then the screen is shown, then this slot sets the action
    // codes.
    onEntry(vexidSignInLoaded, &ConnectStateMachine::onStateVexidSignInLoadedEntered);
    connect(vexidEnabling, &TesselState::signal_entered, this,
            &ConnectStateMachine::onStateVexidEnablingEntered);
    onEntry(vexidDeviceWait, &ConnectStateMachine::onStateVexidDeviceWaitEntered);
    onEntry(vexidTroubleshooting, &ConnectStateMachine::onStateVexidTroubleshootingEntered);
    onEntry(attachUsbDevice, &ConnectStateMachine::onStateAttachUsbDeviceEntered);
    onEntry(chooseDevice, &ConnectStateMachine::onStateChooseDeviceEntered);
    connect(deviceChosen, &TesselState::signal_entered, this,
            &ConnectStateMachine::onStateDeviceChosenEntered);
    onEntry(deviceLogin, &ConnectStateMachine::onStateDeviceLoginEntered);
    onEntry(deviceDisconnected, &ConnectStateMachine::onStateDisconnectedEntered);
    onEntry(deviceConnecting, &ConnectStateMachine::onStateConnectingEntered);
    onEntry(transportChange, &ConnectStateMachine::onStateUsbAttachChangeEntered);
    onEntry(deviceConnected, &ConnectStateMachine::onStateConnectedEntered);
    onExit(chooseUsbVexid, &ConnectStateMachine::onStateChooseUsbVexidExited);
    onExit(vexidLogin, &ConnectStateMachine::onStateVexidLoginExited);
    onExit(vexidSignInLoaded, &ConnectStateMachine::onStateVexidSignInLoadedExited);
    onExit(vexidEnabling, &ConnectStateMachine::onStateVexidEnablingExited);
    onExit(pairingChallenge, &ConnectStateMachine::onStatePairingChallengeExited);
    onExit(connectError, &ConnectStateMachine::onStateConnectErrorExited);
    onExit(deviceConnected, &ConnectStateMachine::onStateConnectedExited);

    // Qt runs a transition's slot after the source state is left and before the target is entered.
    // These slots can therefore prepare lists, prompts and codes that the target's screen is to
    // show.
    const char *toChooseDevice = SLOT(onTransitionToChooseDevice(TesselEvent *));
    const char *toSwitchDevice = SLOT(onTransitionToSwitchDevice(TesselEvent *));
    const char *toConnectError = SLOT(onTransitionToConnectError(TesselEvent *));
    const char *toVexidWelcome = SLOT(onTransitionToVexidWelcome(TesselEvent *));

    addTransition(idle, EventDeviceChosen, deviceChosen);
    addTransition(idle, EventStartOver, chooseUsbVexid);

    addTransition(chooseUsbVexid, EventAttachUsb, attachUsbDevice);
    addTransition(chooseUsbVexid, EventChooseDevice, chooseDevice, toChooseDevice);
    addTransition(chooseUsbVexid, EventDeviceChosen, deviceChosen);
    addTransition(chooseUsbVexid, EventVexidWelcome, vexidWelcome, toVexidWelcome);
    addTransition(chooseUsbVexid, EventVexidLogin, vexidLogin);
    addTransition(chooseUsbVexid, EventNoPairedDevices, noPairedDevices);
    addTransition(chooseUsbVexid, EventDeviceLogin, deviceLogin);
    addTransition(chooseUsbVexid, EventSwitchDevices, switchDevice, toSwitchDevice);

    addTransition(vexidWelcome, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(vexidWelcome, EventVexidLogin, vexidLogin);
    addTransition(vexidWelcome, EventChooseDevice, chooseDevice, toChooseDevice);
    addTransition(vexidWelcome, EventNoPairedDevices, noPairedDevices);
    addTransition(vexidWelcome, EventDeviceChosen, deviceChosen);
    addTransition(vexidWelcome, EventDeviceLogin, deviceLogin);
    addTransition(vexidWelcome, EventStartOver, chooseUsbVexid);
    addTransition(vexidWelcome, EventSwitchDevices, switchDevice, toSwitchDevice);

    addTransition(vexidLogin, EventVexidSignInChanged, chooseUsbVexid);
    // Two codes joined in one mask: either of them leads to vexid-signin-loaded. Once there,
    // EventVexidLoginComplete is the code that moves on to vexid-enabling.
    addTransition(vexidLogin, EventVexidSignInLoaded | EventVexidLoginComplete, vexidSignInLoaded);
    addTransition(vexidLogin, EventVexidError, vexidTroubleshooting);
    addTransition(vexidLogin, EventDeviceLogin, deviceLogin);
    addTransition(vexidLogin, EventStartOver, chooseUsbVexid);
    addTransition(vexidLogin, EventSwitchDevices, switchDevice, toSwitchDevice);

    addTransition(vexidSignInLoaded, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(vexidSignInLoaded, EventVexidLoginComplete, vexidEnabling);
    addTransition(vexidSignInLoaded, EventDeviceLogin, deviceLogin);
    addTransition(vexidSignInLoaded, EventStartOver, chooseUsbVexid);
    addTransition(vexidSignInLoaded, EventSwitchDevices, switchDevice, toSwitchDevice);
    addTransition(vexidSignInLoaded, EventChooseDevice, chooseDevice, toChooseDevice);

    addTransition(vexidEnabling, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(vexidEnabling, EventVexidEnabled, vexidDeviceWait);
    addTransition(vexidEnabling, EventVexidError, vexidTroubleshooting);
    addTransition(vexidEnabling, EventDeviceLogin, deviceLogin);
    addTransition(vexidEnabling, EventStartOver, chooseUsbVexid);
    addTransition(vexidEnabling, EventSwitchDevices, switchDevice, toSwitchDevice);

    addTransition(vexidDeviceWait, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(vexidDeviceWait, EventChooseDevice, chooseDevice, toChooseDevice);
    addTransition(vexidDeviceWait, EventNoPairedDevices, noPairedDevices);
    addTransition(vexidDeviceWait, EventDeviceLogin, deviceLogin);
    addTransition(vexidDeviceWait, EventStartOver, chooseUsbVexid);
    addTransition(vexidDeviceWait, EventSwitchDevices, switchDevice, toSwitchDevice);

    addTransition(noPairedDevices, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(noPairedDevices, EventDeviceLogin, deviceLogin);
    addTransition(noPairedDevices, EventStartOver, chooseUsbVexid);
    addTransition(noPairedDevices, EventSwitchDevices, switchDevice, toSwitchDevice);

    // A transition to the same state leaves it and enters it again, so the entry slot counts the
    // USB devices anew. This is how the screen reacts when a cable is plugged in.
    addTransition(attachUsbDevice, EventDeviceListChange, attachUsbDevice);
    addTransition(attachUsbDevice, EventChooseDevice, chooseDevice, toChooseDevice);
    addTransition(attachUsbDevice, EventStartOver, chooseUsbVexid);
    addTransition(attachUsbDevice, EventDeviceLogin, deviceLogin);
    addTransition(attachUsbDevice, EventSwitchDevices, switchDevice, toSwitchDevice);
    addTransition(attachUsbDevice, EventVexidLogin, vexidLogin);

    addTransition(chooseDevice, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(chooseDevice, EventDeviceChosen, deviceChosen);
    addTransition(chooseDevice, EventStartOver, chooseUsbVexid);
    // Passing the slot here rebuilds the device list before the state is entered again.
    addTransition(chooseDevice, EventDeviceListChange, chooseDevice, toChooseDevice);
    addTransition(chooseDevice, EventDeviceLogin, deviceLogin);

    addTransition(switchDevice, EventVexidSignInChanged, chooseUsbVexid);
    addTransition(switchDevice, EventDeviceChosen, deviceChosen);
    addTransition(switchDevice, EventStartOver, chooseUsbVexid);
    addTransition(switchDevice, EventVexidLogin, vexidLogin);
    addTransition(switchDevice, EventDeviceLogin, deviceLogin);

    addTransition(deviceChosen, EventDeviceLogin, deviceLogin);

    addTransition(deviceLogin, EventStartOver, chooseUsbVexid);
    addTransition(deviceLogin, EventSwitchDevices, switchDevice, toSwitchDevice);
    // Any of the three codes restarts the login: the active child is left and deviceLogin begins
    // again at device-disconnected, where the next connection attempt is decided.
    addTransition(deviceLogin, EventRetryConnect | EventDeviceLogin | EventDeviceDisconnected,
                  deviceLogin);
    addTransition(deviceLogin, EventDeviceConnected, deviceConnected);

    // The entry slot clears its disconnect flags at the end, so entering again after a list change
    // tries to connect even if the first entry had only shown the screen.
    addTransition(deviceDisconnected, EventDeviceListChange, deviceDisconnected);
    addTransition(deviceDisconnected, EventConnect, deviceConnecting);
    addTransition(deviceDisconnected, EventVexidLogin, vexidLogin);
    addTransition(deviceDisconnected, EventConnectError, connectError, toConnectError);

    addTransition(deviceConnecting, EventPairingChallenge, pairingChallenge);
    addTransition(deviceConnecting, EventPasswordChallenge, passwordChallenge);
    addTransition(deviceConnecting, EventDeviceListChange, deviceConnecting);
    addTransition(deviceConnecting, EventConnectError, connectError, toConnectError);
    addTransition(deviceConnecting, EventTransportChange, transportChange);

    addTransition(pairingChallenge, EventPasswordChallenge, passwordChallenge);
    addTransition(pairingChallenge, EventConnectError, connectError, toConnectError);

    addTransition(passwordChallenge, EventPasswordChallenge, passwordChallenge);
    addTransition(passwordChallenge, EventConnectError, connectError, toConnectError);
    addTransition(passwordChallenge, EventTransportChange, transportChange);

    // Taken before the parent's transition for the same code. The flow goes to device-disconnected
    // without entering deviceLogin again, so onStateDeviceLoginEntered does not run a second time.
    addTransition(transportChange, EventDeviceDisconnected, deviceDisconnected);

    addTransition(connectError, EventVexidLogin, vexidLogin);
    // The target is the parent of this state, so deviceLogin is left and entered afresh. A changed
    // device list thereby starts a new attempt after an error.
    addTransition(connectError, EventDeviceListChange, deviceLogin);

    addTransition(vexidTroubleshooting, EventStartOver, chooseUsbVexid);
    addTransition(vexidTroubleshooting, EventDeviceLogin, deviceLogin);

    addTransition(deviceConnected, EventStartOver, chooseUsbVexid);
    // onEventDeviceDisconnected has set the disconnect flags before it posts this code. They
    // survive the entry of deviceLogin and tell device-disconnected whether to connect again.
    addTransition(deviceConnected, EventDeviceDisconnected, deviceLogin);

    // Assigned values are written when the state is entered and stay after it is left, as Qt
    // restores properties only if told to. A value that must not linger, such as isPairEnabled,
    // has to be reset by an exit slot or by a later state.
    const QString disconnectedText = AllStrings::Disconnected();
    idle->assignProperty(m_properties, "loginStatus", disconnectedText);
    vexidWelcome->assignProperty(m_properties, "backActionCode", 1);
    vexidLogin->assignProperty(m_properties, "backActionCode", 0);
    vexidLogin->assignProperty(m_properties, "forwardActionCode", 0);
    noPairedDevices->assignProperty(m_properties, "backActionCode", 1);
    attachUsbDevice->assignProperty(m_properties, "backActionCode", 1);
    chooseDevice->assignProperty(m_properties, "backActionCode", 1);
    switchDevice->assignProperty(m_properties, "backActionCode", 3);
    switchDevice->assignProperty(m_properties, "forwardActionCode", 1);
    deviceLogin->assignProperty(m_properties, "backActionCode", 0);
    deviceLogin->assignProperty(m_properties, "forwardActionCode", 2);
    deviceLogin->assignProperty(m_properties, "loginStatus", disconnectedText);
    deviceDisconnected->assignProperty(m_properties, "loginStatus", disconnectedText);
    pairingChallenge->assignProperty(m_properties, "loginStatus", AllStrings::LabelStatusPairing());
    pairingChallenge->assignProperty(m_properties, "isPairEnabled", true);
    passwordChallenge->assignProperty(m_properties, "loginStatus",
                                      AllStrings::LabelStatusDeviceLocked());
    connectError->assignProperty(m_properties, "loginStatus", disconnectedText);
    // The parent deviceLogin assigns 0 to the same property. Both assignments apply when the child
    // is entered, and the child's value wins.
    vexidTroubleshooting->assignProperty(m_properties, "backActionCode", 3);
    deviceConnected->assignProperty(m_properties, "loginStatus",
                                    AllStrings::ConnectedLoadingDashboard());
    deviceConnected->assignProperty(m_properties, "isDefaultAvailable", true);
    deviceConnected->assignProperty(m_properties, "backActionCode", 0);

    // Nothing is connected to the entry of idle. Its login status is still assigned at start, when
    // no BEvent is there to run an entry hook.
    root->setInitialState(idle);
    deviceLogin->setInitialState(deviceDisconnected);

    connect(m_deviceManager, &TesselDeviceManager::signal_deviceListChange, this,
            &ConnectStateMachine::onEventDeviceListChange);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceConnected, this,
            &ConnectStateMachine::onEventDeviceConnected);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceDisconnected, this,
            &ConnectStateMachine::onEventDeviceDisconnected);
    connect(m_deviceManager, &TesselDeviceManager::signal_devicePairingChallenge, this,
            &ConnectStateMachine::onPairingChallenge);
    connect(m_deviceManager, &TesselDeviceManager::signal_devicePasswordChallenge, this,
            &ConnectStateMachine::onLoginPasswordChallenge);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceLoginFailed, this,
            &ConnectStateMachine::onLoginDeviceFailed);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceLoginError, this,
            &ConnectStateMachine::onLoginDeviceError);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceLoginWarning, this,
            &ConnectStateMachine::onLoginDeviceWarning);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceLoginRetry, this,
            &ConnectStateMachine::onLoginDeviceRetry);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceResponsive, this,
            &ConnectStateMachine::onLoginDeviceResponsive);
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceTransportChange, this,
            &ConnectStateMachine::onEventDeviceTransportChange);
    connect(m_deviceManager, &TesselDeviceManager::signal_progressUpdate, this,
            &ConnectStateMachine::onEventProgressUpdate);
    connect(m_loginService, &VexidLoginService::signal_displayNameChanged, this,
            &ConnectStateMachine::onEventVexidDisplayNameChanged);
    connect(m_loginService, &VexidLoginService::signal_emailChanged, this,
            &ConnectStateMachine::onEventVexidEmailChanged);
    connect(m_loginService, &VexidLoginService::signal_signedInChanged, this,
            &ConnectStateMachine::onEventVexidSignedInChanged);
    connect(m_loginService, &VexidLoginService::signal_externalVexidSignInChangedEvent, this,
            &ConnectStateMachine::onEventVexidExternalSignInChanged);
    connect(&m_signInClient, &VexidLoginNetworkClient::signal_signInLoaded, this,
            &ConnectStateMachine::onEventVexidSignInLoaded);
    connect(&m_signInClient, &VexidLoginNetworkClient::signal_loginComplete, this,
            &ConnectStateMachine::onEventVexidLoginComplete);

    // The login service's signals report changes, so the values it already holds are copied once
    // here. Without this the page would show no account until something changed.
    refreshVexidProperties();

    m_machine->addState(root);
    // The final state sits beside root and not below it, so entering it ends the whole machine.
    // The finished signal then sets m_ended, and postEvent drops what comes later.
    m_machine->addState(m_final);
    m_machine->setInitialState(root);
    connect(m_machine, &QStateMachine::finished, this, [this] { m_ended = true; });
    // What is posted before the machine runs reaches it once it does.
    m_poster.attach(m_machine);
    m_machine->start();
}

ConnectStateMachine::~ConnectStateMachine()
{
    quit();
}

// Creates a state under the given parent, which owns it. A visible state reports its name on
// entry. For the others (idle, device-chosen, device-login and transport-change) m_screenName
// keeps the previous name, so showScreen must not be called from their slots.
TesselState *ConnectStateMachine::addState(const char *name, QState *parent, bool visible)
{
    auto *state = new TesselState(name, parent);
    if (visible) {
        // Connected before any other entry work: the name is known first.
        connect(state, SIGNAL(signal_entered(TesselEvent *)), &m_stateMapper, SLOT(map()));
        m_stateMapper.setMapping(state, QString::fromLatin1(name));
    }
    return state;
}

// Keeps one prototype for each pair of mask and target and gives the source state a clone of it.
// The slot is connected when the prototype is made and is ignored on a later match, so calls with
// the same pair must name the same slot. EventStartOver to choose-usb-vexid, for example, has one
// prototype and many clones.
void ConnectStateMachine::addTransition(QState *source, int mask, QAbstractState *target,
                                        const char *slot)
{
    TesselTransition *prototype = nullptr;
    for (const auto &candidate : m_prototypes) {
        if (candidate->mask() == mask && candidate->targetState() == target) {
            prototype = candidate.get();
            break;
        }
    }
    if (!prototype) {
        m_prototypes.push_back(std::make_unique<TesselTransition>(mask, target));
        prototype = m_prototypes.back().get();
        if (slot)
            prototype->connectFired(this, slot);
    }
    // The source state takes ownership of the clone; the prototype stays with m_prototypes.
    source->addTransition(prototype->clone());
}

// Posting ------------------------------------------------------------------

void ConnectStateMachine::postEvent(TesselEvent *event)
{
    // Takes ownership of the event. The code is logged before posting, because once the event is
    // handed on it may be processed and deleted, and callers must not touch it after this call
    // either.
    log(QString("[%1] Posting event: %2").arg(FLOW_FUNCTION).arg(event->code));
    // After quit the machine takes no events (and would not free them).
    if (m_ended) {
        log(QString("[%1] the flow has ended, event dropped: %2")
                .arg(FLOW_FUNCTION)
                .arg(event->code));
        delete event;
        return;
    }
    m_poster.post(event);
}

void ConnectStateMachine::postEventCode(int code)
{
    postEvent(new TesselEvent(code));
}

// Carries the number and its extra text inside the event, so that onTransitionToConnectError can
// fill in the error screen. The event has an effect in device-disconnected, device-connecting and
// the two challenge states; elsewhere no transition takes it.
void ConnectStateMachine::postConnectError(int errorCode, const QString &auxArg)
{
    auto *event = new TesselEvent(EventConnectError);
    event->errorCode = errorCode;
    event->errorAuxArg = auxArg;
    postEvent(event);
}

// Calls of the page ----------------------------------------------------------

void ConnectStateMachine::start()
{
    // The zero timer lets this call return first; onEventStart then runs from the event loop.
    QTimer::singleShot(0, this, &ConnectStateMachine::onEventStart);
}

// cancelling comes before the event because onStateVexidDeviceWaitEntered may be waiting in its
// own event loop. The machine cannot handle EventReset until that slot has returned. The reset
// leads to idle and leaves m_currentPin and m_switchPath as they are.
void ConnectStateMachine::reset()
{
    emit cancelling();
    postEventCode(EventReset);
}

void ConnectStateMachine::report()
{
    Tracebag::launchTracebag();
}

void ConnectStateMachine::quit()
{
    emit cancelling();
    postEventCode(EventQuit);
}

// Where cancelling leads depends on whether a device was chosen before. With a pin in m_currentPin
// the flow returns to that device's login, without one it goes back to the choice between USB and
// Vexid.
void ConnectStateMachine::cancel()
{
    emit cancelling();
    m_loginService->cancel();
    postEventCode(m_currentPin.isEmpty() ? EventStartOver : EventDeviceLogin);
}

void ConnectStateMachine::connectViaUsb()
{
    log(QString("[%1] usb path chosen, logged into vexid: (%2)")
            .arg(FLOW_FUNCTION, boolText(m_loginService->isSignedIn())));
    // A failed check is logged and does not stop the flow; attach-usb-device simply waits until a
    // device shows up.
    if (!m_deviceManager->verifyMuxStatus())
        log(QString("[%1] Mux connection not initialized.").arg(FLOW_FUNCTION));
    // Kept for later steps: 1 makes onTransitionToChooseDevice list USB devices, other values list
    // network devices. Entering device-login or switch-device sets it back to 0.
    m_chosenTransport = 1;
    postEventCode(EventAttachUsb);
}

void ConnectStateMachine::connectViaWifi()
{
    const bool signedIn = m_loginService->isSignedIn();
    log(QString("[%1] wifi chosen, logged into vexid: (%2)")
            .arg(FLOW_FUNCTION, boolText(signedIn)));
    m_chosenTransport = 2;
    postEventCode(signedIn ? EventVexidWelcome : EventVexidLogin);
}

// With useExisting false the current account is signed out and a new sign-in begins. Otherwise the
// number of network devices decides: none leads to no-paired-devices, exactly one is chosen at
// once by its pin, and two or more lead to the selection screen.
void ConnectStateMachine::vexidSignIn(bool useExisting)
{
    if (!useExisting) {
        m_loginService->signOut();
        postEventCode(EventVexidLogin);
        return;
    }
    const QList<TesselDevice> devices =
        m_deviceManager->devicesWithTransport(TransportNetwork, false);
    if (devices.isEmpty()) {
        postEventCode(EventNoPairedDevices);
    } else if (devices.size() == 1) {
        auto *event = new TesselEvent(EventDeviceChosen);
        event->pin = devices.first().pin;
        postEvent(event);
    } else {
        postEventCode(EventChooseDevice);
    }
}

void ConnectStateMachine::vexidSkip()
{
    m_loginService->cancel();
    postEventCode(EventChooseDevice);
}

void ConnectStateMachine::selectDevice(const QString &pin)
{
    TesselLocalData::remove(pin);
    auto *event = new TesselEvent(EventDeviceChosen);
    event->pin = pin;
    postEvent(event);
}

void ConnectStateMachine::switchDevices(bool startOverPath)
{
    // The state property holds the screen last shown, which for both sign-in states is set on
    // entry. A sign-in still under way is cancelled before the flow leaves it.
    const QString state = m_properties->state();
    if (state == QLatin1String("vexid-login") || state == QLatin1String("vexid-signin-loaded"))
        m_loginService->cancel();
    postEventCode(startOverPath ? EventStartOver : EventSwitchDevices);
}

// The check of the screen is needed because deviceLogin takes EventRetryConnect in all its
// children. Posted during a password challenge, for example, it would drop the attempt and start a
// new one. The names must match those given to addState.
void ConnectStateMachine::retryConnect()
{
    const QString state = m_properties->state();
    if (state == QLatin1String("connect-error") || state == QLatin1String("device-disconnected"))
        postEventCode(EventRetryConnect);
}

// This method hides QObject::disconnect, so code in this class that removes a signal connection
// has to write QObject::disconnect in full.
void ConnectStateMachine::disconnect(bool logout)
{
    m_deviceManager->disconnectDevice(logout, ReasonNone);
}

// Hands the password on through a signal of the device manager and does not wait. The answer comes
// back as another password challenge, an error or a connected device.
void ConnectStateMachine::submit(const QString &password, bool remember)
{
    m_properties->setLoginStatus(AllStrings::LabelStatusAuthenticating());
    emit m_deviceManager->submitPassword(password, remember, false);
}

void ConnectStateMachine::pair(bool isAccepted)
{
    m_properties->setLoginPrompt(AllStrings::LabelPromptPairDeviceWait());
    m_properties->setLoginStatus(AllStrings::LabelStatusPairingWait());
    // Switched off once an answer is given; entering pairing-challenge again switches it back on.
    m_properties->setPairEnabled(false);
    emit m_deviceManager->pair(isAccepted);
}

// For the current device the connection is dropped without a notification, since
// EventDeviceDisconnected would start a new login for the very pin being forgotten. Clearing
// m_currentPin makes a later cancel go back to the start. In either case the list is rebuilt for
// both transports, without forgotten devices.
void ConnectStateMachine::forget(const QString &pin)
{
    if (pin == m_currentPin) {
        disconnectIgnoringNotification();
        m_switchPath = 1;
        m_properties->setBackActionCode(1);
        m_currentPin.clear();
    }
    m_deviceManager->forget(pin);
    setAvailableDeviceList(TransportUsb | TransportNetwork, true);
}

void ConnectStateMachine::onViewerClosed(bool logout)
{
    m_deviceManager->disconnectDevice(logout, ReasonViewerClosed);
}

void ConnectStateMachine::onWorkstationUnlocked()
{
    retryConnect();
}

void ConnectStateMachine::onReset()
{
    reset();
}

// The flag makes onEventDeviceDisconnected return early. This covers a notification sent while
// disconnectDevice is still running; one delivered later through the event queue would find the
// flag cleared and be handled as usual.
void ConnectStateMachine::disconnectIgnoringNotification()
{
    m_ignoreDisconnect = true;
    m_deviceManager->disconnectDevice(false, ReasonNone);
    m_ignoreDisconnect = false;
}

// States -------------------------------------------------------------------

void ConnectStateMachine::onStateEntered(const QString &name)
{
    log(QString("[%1] javascript transition to: %2").arg(FLOW_FUNCTION, name));
    // Storing the name does not change the page. A state that moves straight on, such as
    // choose-device with a single device, never calls showScreen, and the old screen stays.
    m_screenName = name;
}

void ConnectStateMachine::showScreen()
{
    m_properties->setState(m_screenName);
}

// The back code depends on whether there is a device to return to. Without a pin it stays 0. With
// one, m_switchPath 1 gives 3, m_switchPath 2 gives 2, and 0 leaves it at 0. If switching finds no
// devices, for example, onTransitionToSwitchDevice sets the path to 1 and the code here becomes 3.
void ConnectStateMachine::onStateChooseUsbVexidEntered()
{
    m_properties->setForwardActionCode(0);
    m_properties->setBackActionCode(0);
    if (!m_currentPin.isEmpty()) {
        if (m_switchPath == 1)
            m_properties->setBackActionCode(3);
        else if (m_switchPath == 2)
            m_properties->setBackActionCode(2);
    }
    showScreen();
}

void ConnectStateMachine::onStateChooseUsbVexidExited()
{
    m_properties->setBackActionCode(0);
}

void ConnectStateMachine::onStateVexidLoginEntered()
{
    // Connected before signIn so that a session reported during that call is not missed.
    // UniqueConnection keeps the slot from being connected twice, and the exit slot removes it so
    // that a late session cannot disturb other states.
    connect(m_loginService, &VexidLoginService::signal_session, this,
            &ConnectStateMachine::onEventVexidSession, Qt::UniqueConnection);
    m_properties->setBackActionCode(0);
    m_loginService->signIn();
    showScreen();
}

void ConnectStateMachine::onStateVexidLoginExited()
{
    QObject::disconnect(m_loginService, &VexidLoginService::signal_session, this,
                        &ConnectStateMachine::onEventVexidSession);
}

void ConnectStateMachine::onStateVexidSignInLoadedEntered()
{
    m_properties->setBackActionCode(1);
    // The forward code is 3 if the user came by the USB path, where sign-in comes between
    // attaching and choosing a device. The exit slot sets it back to 0.
    if (m_chosenTransport == 1)
        m_properties->setForwardActionCode(3);
}

void ConnectStateMachine::onStateVexidSignInLoadedExited()
{
    m_properties->setForwardActionCode(0);
    // Sent on every exit, whether the login completed, was cancelled or was reset, so the sign-in
    // page does not outlive this state.
    emit signal_closeVexidLogin();
}

// The event must be the EventVexidLoginComplete built in onEventVexidLoginComplete: it is the one
// code that leads here, and its result and data are passed to the service. A failed result is
// passed on too, and the service answers through signal_enabled.
void ConnectStateMachine::onStateVexidEnablingEntered(TesselEvent *event)
{
    connect(m_loginService, &VexidLoginService::signal_enabled, this,
            &ConnectStateMachine::onEventVexidEnabled, Qt::UniqueConnection);
    m_properties->setBackActionCode(0);
    m_loginService->enable(event->succeeded, event->data);
    showScreen();
}

void ConnectStateMachine::onStateVexidEnablingExited()
{
    QObject::disconnect(m_loginService, &VexidLoginService::signal_enabled, this,
                        &ConnectStateMachine::onEventVexidEnabled);
}

// Gives the device list time to fill after sign-in. The screen is shown first, since this slot
// then stays in a local event loop until the list changes, the flow is cancelled or the time is
// up. Signals are still delivered during the wait, but the machine handles no further event until
// the slot returns.
void ConnectStateMachine::onStateVexidDeviceWaitEntered()
{
    log(QString("[%1] start: %2").arg(FLOW_FUNCTION, QDateTime::currentDateTime().toString()));
    showScreen();
    QEventLoop loop;
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceListChange, &loop,
            &QEventLoop::quit);
    connect(this, &ConnectStateMachine::cancelling, &loop, &QEventLoop::quit);
    QTimer::singleShot(kDeviceWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    log(QString("[%1] end: %2").arg(FLOW_FUNCTION, QDateTime::currentDateTime().toString()));
    // The number of devices decides, not what ended the wait: a timeout with two devices present
    // still leads to choose-device.
    postEventCode(m_selectorModel->deviceCount() != 0 ? EventChooseDevice : EventNoPairedDevices);
}

// Turns the service's last error into a message. A code without a case of its own, such as 4 or 5,
// gets the general text of the default branch.
void ConnectStateMachine::onStateVexidTroubleshootingEntered()
{
    const int code = m_loginService->lastError();
    log(QString("[%1] vexid error, code: %2").arg(FLOW_FUNCTION).arg(code));
    QString message;
    switch (code) {
    case 1:
        message = AllStrings::VexidGeneralError();
        break;
    case 2:
        message = AllStrings::VexidNotInitialized();
        break;
    case 3:
        message = AllStrings::VexidNetworkError();
        break;
    case 7:
        message = AllStrings::VexidUnexpectedError();
        break;
    case 8:
        message = AllStrings::VexidServerError();
        break;
    case 99:
        message = AllStrings::VexidEnableFailed();
        break;
    default:
        message = AllStrings::VexidErrorOccurred();
        break;
    }
    m_properties->setVexidErrorMessage(message);
    // Replaces the 2 that the parent deviceLogin assigns to this property.
    m_properties->setForwardActionCode(0);
}

// With no USB device the screen asks for one and the state waits; each list change enters it
// again. As soon as one is there the flow moves on by itself, to the device choice if the user is
// signed in and to the sign-in otherwise.
void ConnectStateMachine::onStateAttachUsbDeviceEntered()
{
    const int count = m_deviceManager->devicesWithTransport(TransportUsb, false).size();
    log(QString("[%1] attach a usb device, count = %2").arg(FLOW_FUNCTION).arg(count));
    if (count == 0)
        showScreen();
    else
        postEventCode(m_loginService->isSignedIn() ? EventChooseDevice : EventVexidLogin);
}

void ConnectStateMachine::onStateChooseDeviceEntered()
{
    const int count = m_selectorModel->deviceCount();
    log(QString("[%1] choose a device, count = %2").arg(FLOW_FUNCTION).arg(count));
    // A single device is chosen without asking. With none or several the screen is shown and waits
    // for selectDevice or a change of the list.
    if (count == 1) {
        auto *event = new TesselEvent(EventDeviceChosen);
        event->pin = m_selectorModel->selectedDevice().pin;
        postEvent(event);
    } else {
        showScreen();
    }
}

// Reached by EventDeviceChosen alone, so the event carries a pin. This is the one place that gives
// m_currentPin a new device; the login states below work from it.
void ConnectStateMachine::onStateDeviceChosenEntered(TesselEvent *event)
{
    m_currentPin = event->pin;
    log(QString("[%1] chosen device, pin = %2").arg(FLOW_FUNCTION, m_currentPin));
    // The selection is moved first, so that the friendly name read next belongs to the chosen pin
    // and not to the device selected before.
    if (m_selectorModel->selectedDevice().pin != m_currentPin)
        m_selectorModel->selectDevice(m_currentPin);
    m_properties->setDeviceFriendlyName(m_selectorModel->selectedDevice().displayName());
    postEventCode(EventDeviceLogin);
}

// Runs before the entry of the child state and drops what is left of an earlier connection. The
// notification must be ignored: it would post EventDeviceDisconnected, which makes deviceLogin
// enter itself again, disconnect again and so on. m_switchPath and m_chosenTransport have served
// their purpose once a login begins.
void ConnectStateMachine::onStateDeviceLoginEntered()
{
    disconnectIgnoringNotification();
    m_switchPath = 0;
    m_chosenTransport = 0;
}

// Decides between an error, a connection attempt and the screen. A pin that is not found gives
// error 0 when signed in and 23 when not, and an unsupported system version gives 18. Otherwise it
// connects, unless the last disconnect had a reason and reconnecting is not allowed; then the
// screen waits for the user, or error 23 follows if there is neither USB nor a sign-in.
void ConnectStateMachine::onStateDisconnectedEntered()
{
    bool show = true;
    m_deviceManager->clearPeerBlacklisted(m_currentPin);
    TesselDevice device;
    if (!m_deviceManager->findDevice(m_currentPin, device)) {
        log(QString("[%1] device was no longer available").arg(FLOW_FUNCTION));
        m_properties->setTransportCode(1);
        postConnectError(m_loginService->isSignedIn() ? 0 : 23);
        show = false;
    } else if (device.osVersionSupport() == 0) {
        m_properties->setTransportCode(1);
        postConnectError(18);
        show = false;
    } else {
        const bool usb = (device.transports & TransportUsb) != 0;
        m_properties->setTransportCode(usb ? 2 : 0);
        // After ReasonDeletedByUser, for example, the flags are true and false, so no attempt is
        // made. After a disconnect with ReasonNone the first flag is false and the connection is
        // tried at once.
        if (!m_disconnectedWithReason || m_reconnectAllowed) {
            flowLogger()->debug("[%s] try connect (%s, %s)", FLOW_FUNCTION,
                                boolText(m_disconnectedWithReason), boolText(m_reconnectAllowed));
            m_deviceManager->connectDevice(m_currentPin);
            postEventCode(EventConnect);
            show = false;
        } else if (!usb && !m_loginService->isSignedIn()) {
            postConnectError(23);
            show = false;
        }
    }
    if (show)
        showScreen();
    // The flags count for one entry. They are reset on every path, so the next entry, by a retry
    // or a list change, connects again.
    m_disconnectedWithReason = false;
    m_reconnectAllowed = true;
}

void ConnectStateMachine::onStateConnectingEntered()
{
    TesselDevice device;
    // A device that is no longer found counts as not attached by USB and gets the longer prompt.
    const bool usb = m_deviceManager->findDevice(m_currentPin, device) &&
                     (device.transports & TransportUsb) != 0;
    m_properties->setLoginPrompt(usb ? AllStrings::LabelPromptWait()
                                     : AllStrings::LabelPromptWaitLong());
    showScreen();
}

void ConnectStateMachine::onStateUsbAttachChangeEntered()
{
    log(QString("[%1] cancelling/disconnecting due to a change in usb status").arg(FLOW_FUNCTION));
    // The notification is wanted here, unlike in disconnectIgnoringNotification:
    // EventDeviceDisconnected is what leads out of this hidden state to device-disconnected, where
    // a new attempt can use the changed transport.
    m_deviceManager->disconnectDevice(false, ReasonNone);
}

// Runs on any way out, so neither the code nor the enabled pair action carries over to a later
// pairing.
void ConnectStateMachine::onStatePairingChallengeExited()
{
    m_properties->setPairEnabled(false);
    m_properties->setPairingCode(QString());
}

// Undoes the connection made in onTransitionToConnectError. Peer updates thus cause a retry only
// while an error is on screen.
void ConnectStateMachine::onStateConnectErrorExited()
{
    QObject::disconnect(VantorP2P::instance(), &VantorP2P::signal_peerUpdate, this,
                        &ConnectStateMachine::onEventPeerUpdate);
}

void ConnectStateMachine::onStateConnectedEntered()
{
    m_properties->setBackActionCode(0);
    m_properties->setForwardActionCode(0);
    showScreen();
    // These connections last as long as the state does. They are made before signal_raiseViewer so
    // that a viewer that ends right away is already noticed.
    connect(m_invoke, &Invoke::signal_viewerDisconnected, this,
            &ConnectStateMachine::onViewerClosed, Qt::UniqueConnection);
    connect(m_deviceManager, &TesselDeviceManager::signal_connectQuality, this,
            &ConnectStateMachine::onEventConnectQualityChange, Qt::UniqueConnection);
    // A broker that ended took its viewer along; its successor starts one.
    connect(m_invoke, &Invoke::linkRestored, this, &ConnectStateMachine::signal_raiseViewer,
            Qt::UniqueConnection);
    emit signal_raiseViewer();
    TesselLocalData::remove(m_currentPin);
}

// The connections go first and the viewer is closed last. Its end is then not taken for the user
// closing it, which would call onViewerClosed and disconnect with that reason.
void ConnectStateMachine::onStateConnectedExited()
{
    QObject::disconnect(m_invoke, &Invoke::signal_viewerDisconnected, this,
                        &ConnectStateMachine::onViewerClosed);
    QObject::disconnect(m_deviceManager, &TesselDeviceManager::signal_connectQuality, this,
                        &ConnectStateMachine::onEventConnectQualityChange);
    QObject::disconnect(m_invoke, &Invoke::linkRestored, this,
                        &ConnectStateMachine::signal_raiseViewer);
    emit signal_closeViewer();
}

// Transitions ----------------------------------------------------------------

void ConnectStateMachine::onTransitionToChooseDevice(TesselEvent *)
{
    // A path other than USB, including 0 for no choice, lists network devices. Forgotten devices
    // are not excluded here, while the list for switching leaves them out.
    setAvailableDeviceList(m_chosenTransport == 1 ? TransportUsb : TransportNetwork, false);
}

void ConnectStateMachine::onTransitionToSwitchDevice(TesselEvent *)
{
    m_switchPath = 2;
    m_chosenTransport = 0;
    // With nothing to switch to, the flow starts over. The posted event is handled after
    // switch-device has been entered, and that state's own transition then leads to
    // choose-usb-vexid.
    if (setAvailableDeviceList(TransportUsb | TransportNetwork, true) == 0) {
        m_switchPath = 1;
        postEventCode(EventStartOver);
    }
}

// Fills in the error screen before it is shown. Code 0 asks the user to connect or switch and does
// not count as a connection error, 4 means the password attempts are used up, and other codes
// offer a retry. Code 23 also shows the link to the Vexid login.
void ConnectStateMachine::onTransitionToConnectError(TesselEvent *event)
{
    const int code = event->errorCode;
    m_properties->setLoginPrompt(code == 0   ? AllStrings::LabelPromptConnectOrSwitch()
                                 : code == 4 ? AllStrings::LabelPromptMaximumPasswordAttempts()
                                             : AllStrings::LabelPromptRetryConnect());
    m_properties->setConnectionError(code != 0);
    m_properties->setShowVexidLoginLink(code == 23);
    m_properties->setErrorCode(code);
    m_properties->setErrorCodeAuxArg(event->errorAuxArg);
    // While the error is shown, news about peers may make the device reachable; onEventPeerUpdate
    // then retries.
    connect(VantorP2P::instance(), &VantorP2P::signal_peerUpdate, this,
            &ConnectStateMachine::onEventPeerUpdate, Qt::UniqueConnection);
}

void ConnectStateMachine::onTransitionToVexidWelcome(TesselEvent *)
{
    if (m_loginService->isSignedIn()) {
        m_deviceManager->clearBlacklistedPeers();
        m_deviceManager->refreshPeerDevices();
    }
}

// Writes the devices for the given transports to the page as a JSON array and returns how many it
// holds. The count is taken after filtering, so it can be 0 although the manager knows devices;
// onTransitionToSwitchDevice relies on this.
int ConnectStateMachine::setAvailableDeviceList(int transportMask, bool excludeForgotten)
{
    const bool signedIn = m_loginService->isSignedIn();
    flowLogger()->debug("[%s] vexid signed in: %s", FLOW_FUNCTION, boolText(signedIn));
    const QList<TesselDevice> devices =
        m_deviceManager->devicesWithTransport(DeviceTransport(transportMask), excludeForgotten);
    QJsonArray array;
    int count = 0;
    for (const TesselDevice &device : devices) {
        // The peer check depends on the mask and the sign-in. For a pure USB list, or without a
        // sign-in, devices pass unchecked. Otherwise a device is left out if the call returns an
        // error or finds no peer.
        if ((transportMask & TransportNetwork) && signedIn) {
            int peers = 0;
            // Held in a variable because both the library call and the log line use a pointer into
            // its data.
            const QByteArray pin = device.pin.toUtf8();
            if (zel_p2p_is_peerdevice_vexid_peer(pin.constData(), &peers) != 0 || peers < 1) {
                flowLogger()->debug("[%s] filtered out device: %s", FLOW_FUNCTION, pin.constData());
                continue;
            }
        }
        array.append(QJsonObject{{"pin", device.pin},
                                 {"name", device.displayName()},
                                 {"status", QString()},
                                 {"isUsb", (device.transports & TransportUsb) != 0},
                                 {"unsupported", device.osVersionSupport() == 0}});
        ++count;
    }
    m_properties->setAvailableDevices(QString::fromUtf8(QJsonDocument(array).toJson()), count);
    return count;
}

// Outside events -------------------------------------------------------------

void ConnectStateMachine::onEventStart()
{
    // A stored default device skips the choice: its pin goes from idle through device-chosen
    // straight to the login. Without one the flow begins at choose-usb-vexid.
    const QString pin = AppSettings::instance().defaultHost();
    log(QString("[%1] connection flow started, default pin: (%2)").arg(FLOW_FUNCTION, pin));
    m_properties->setDefaultAvailable(!pin.isEmpty());
    if (pin.isEmpty()) {
        postEventCode(EventStartOver);
        return;
    }
    auto *event = new TesselEvent(EventDeviceChosen);
    event->pin = pin;
    postEvent(event);
}

void ConnectStateMachine::onEventDeviceListChange()
{
    postEventCode(EventDeviceListChange);
}

void ConnectStateMachine::onEventDeviceConnected(const TesselDevice &device)
{
    // Remembered for the disconnect that ends this connection. For a device that needs no
    // password, a disconnect with a reason is not followed by an automatic reconnect.
    m_reconnectAllowed = device.requiresPassword();
    postEventCode(EventDeviceConnected);
}

// Sets the flags that onStateDisconnectedEntered reads, and does so before posting. A disconnect,
// disabling or deletion by the user forbids the reconnect; for other reasons m_reconnectAllowed
// keeps the value set when the device connected.
void ConnectStateMachine::onEventDeviceDisconnected(const QString &, DisconnectedReason reason)
{
    if (m_ignoreDisconnect)
        return;
    log(QString("%1: %2").arg(FLOW_FUNCTION).arg(int(reason)));
    m_disconnectedWithReason = reason != ReasonNone;
    if (reason == ReasonDisconnectedByUser || reason == ReasonDisabledByUser ||
        reason == ReasonDeletedByUser)
        m_reconnectAllowed = false;
    postEventCode(EventDeviceDisconnected);
}

void ConnectStateMachine::onEventDeviceTransportChange(const TesselDevice &device,
                                                       DeviceTransport oldState)
{
    if (device.pin != m_currentPin)
        return;
    // Nothing is posted if USB is there both before and after, as when the network joins an
    // existing USB link. Going from network to USB, or losing USB, posts the event, which
    // device-connecting and password-challenge act on.
    if ((device.transports & TransportUsb) && (oldState & TransportUsb))
        return;
    auto *event = new TesselEvent(EventTransportChange);
    event->oldTransports = oldState;
    postEvent(event);
}

void ConnectStateMachine::onEventConnectQualityChange(const QString &deviceName,
                                                      Leafpane::ConnectionQuality quality)
{
    if (quality == Leafpane::QualityDead) {
        flowLogger()->debug("[%s] killing the viewer (heart stopped)", FLOW_FUNCTION);
        // This disconnect is not ignored, so it comes back as EventDeviceDisconnected and leads
        // from device-connected to a new login. The quality is passed on in this case as well.
        m_deviceManager->disconnectDevice(false, ReasonNone);
    }
    emit signal_connectQuality(deviceName, quality);
}

void ConnectStateMachine::onEventProgressUpdate(const ConnectionStatusArgs &args)
{
    // Progress of other devices is dropped, so the status line speaks of the chosen one.
    if (args.isForDevice(m_currentPin))
        m_properties->setLoginStatus(args.text);
}

// Waits until there are diagnostics for the chosen device and then retries once. The connection is
// removed right away, because further updates may arrive before the machine has handled the posted
// event and left connect-error.
void ConnectStateMachine::onEventPeerUpdate()
{
    if (m_currentPin.isEmpty())
        return;
    if (VantorP2P::instance()->hasPeerDiagnostics(m_currentPin)) {
        postEventCode(EventRetryConnect);
        QObject::disconnect(VantorP2P::instance(), &VantorP2P::signal_peerUpdate, this,
                            &ConnectStateMachine::onEventPeerUpdate);
    }
}

void ConnectStateMachine::onEventVexidSession(
    bool succeeded, QSharedPointer<internal_zel_vexid_login_session> session)
{
    // On success the sign-in page is loaded and the flow waits in vexid-login until
    // signal_signInLoaded reports it. A failure leads to vexid-troubleshooting, which reads the
    // reason from the service.
    if (succeeded)
        m_signInClient.slot_loadSignIn(session);
    else
        postEventCode(EventVexidError);
}

void ConnectStateMachine::onEventVexidSignInLoaded(QWebPage *page)
{
    emit signal_raiseVexidLogin(page);
    postEventCode(EventVexidSignInLoaded);
}

// The result travels in the event and not in members, so onStateVexidEnablingEntered gets exactly
// the data of this login.
void ConnectStateMachine::onEventVexidLoginComplete(bool succeeded, const QByteArray &data)
{
    auto *event = new TesselEvent(EventVexidLoginComplete);
    event->succeeded = succeeded;
    event->data = data;
    postEvent(event);
}

void ConnectStateMachine::onEventVexidEnabled(bool isEnabled)
{
    if (isEnabled)
        postEventCode(EventVexidEnabled);
    else
        postEventCode(m_loginService->lastError() == 4 ? EventStartOver : EventVexidError);
}

void ConnectStateMachine::onEventVexidDisplayNameChanged()
{
    m_properties->setVexidDisplayName(
        AllStrings::LabelVexidWelcomeFormat1().arg(m_loginService->displayName()));
}

void ConnectStateMachine::onEventVexidEmailChanged()
{
    m_properties->setVexidEmail(m_loginService->email());
}

void ConnectStateMachine::onEventVexidSignedInChanged()
{
    m_properties->setVexidSignedIn(m_loginService->isSignedIn());
}

// Besides updating the property, as onEventVexidSignedInChanged does, this moves the flow. States
// that depend on the account, such as choose-device and vexid-device-wait, go back to
// choose-usb-vexid; the states of a running device login have no transition for the code and carry
// on.
void ConnectStateMachine::onEventVexidExternalSignInChanged()
{
    log(QStringLiteral("Handle External Vexid SignIn Changed"));
    m_properties->setVexidSignedIn(m_loginService->isSignedIn());
    postEventCode(EventVexidSignInChanged);
}

void ConnectStateMachine::refreshVexidProperties()
{
    onEventVexidEmailChanged();
    onEventVexidDisplayNameChanged();
    onEventVexidSignedInChanged();
}

void ConnectStateMachine::onPairingChallenge(const QString &code)
{
    // Set before the event is posted, so the code is in place when the pairing screen appears.
    m_properties->setPairingCode(code);
    postEventCode(EventPairingChallenge);
}

// With no attempts left this becomes error 4. Otherwise the prompt gives the current attempt and
// the total: 2 failed and 8 remaining show attempt 3 of 10. The warning flag is set after the
// first failure, while the error text is written each time.
void ConnectStateMachine::onLoginPasswordChallenge(int failedAttempts, int remainingAttempts,
                                                   bool isCorpLiable)
{
    if (remainingAttempts < 1) {
        postConnectError(4);
        return;
    }
    m_properties->setLoginPrompt(AllStrings::EnterDevicePasswordAttemptFormat2()
                                     .arg(failedAttempts + 1)
                                     .arg(failedAttempts + remainingAttempts));
    m_properties->setErrorString(AllStrings::LabelStatusPasswordInvalid());
    m_properties->setHideRememberMe(isCorpLiable);
    m_properties->setPasswordWarning(failedAttempts > 0);
    postEventCode(EventPasswordChallenge);
}

void ConnectStateMachine::onLoginDeviceFailed(bool maxAttemptsReached)
{
    // Without the maximum reached nothing is posted here, and the flow stays in its state until
    // another signal arrives.
    if (maxAttemptsReached)
        postConnectError(4);
}

void ConnectStateMachine::onLoginDeviceError(AuthError error, const QString &errorAuxArg)
{
    // The numeric value of the error becomes the code that onTransitionToConnectError compares
    // with 0, 4 and 23, so changing the enumeration changes which prompt is shown.
    postConnectError(int(error), errorAuxArg);
}

void ConnectStateMachine::onLoginDeviceWarning(AuthWarning warning)
{
    log(QString("[%1] warning = %2, ignored").arg(FLOW_FUNCTION).arg(int(warning)));
}

void ConnectStateMachine::onLoginDeviceResponsive(DeviceTunnelTransport tunnelTransport)
{
    m_properties->setLoginStatus(AllStrings::LabelStatusConnecting());
    // Replaces the code that device-disconnected derived from the device list with the transport
    // the tunnel really uses.
    m_properties->setTransportCode(int(tunnelTransport));
}

void ConnectStateMachine::onLoginDeviceRetry(int attempts)
{
    // The second and any later retry share one text.
    m_properties->setLoginStatus(attempts > 1 ? AllStrings::LabelStatusRetryTwo()
                                              : AllStrings::LabelStatusRetryOne());
}

/*
 * Declares the object that runs the connection flow as a QStateMachine. Page calls and
 * notifications about devices, login and account come in as ordinary methods and slots; inside the
 * machine they are told apart by an event code, some with data in a TesselEvent. The private slots
 * fall into three groups: work on entering or leaving a state, work on a transition, and handlers
 * for outside notifications. What the page shows goes into ConnectionProperties, while viewer and
 * login windows are asked for by signals, so this class needs no window types. Because events are
 * posted, a call returns before the machine has reacted to it.
 */
#pragma once

#include "AuthError.h"
#include "LeafpaneIds.h"
#include "TesselDevice.h"
#include "TesselStateMachine.h"
#include "VexidLoginNetworkClient.h"

#include <QObject>
#include <QSharedPointer>
#include <QSignalMapper>
#include <QString>

#include <memory>
#include <vector>

class ConnectionProperties;
class DeviceSelectorModel;
class Invoke;
class QFinalState;
class QStateMachine;
class QWebPage;
class TesselDeviceManager;
class VexidLoginService;
struct internal_zel_vexid_login_session;

// Drives the connection page from program start until a phone is connected
// and its viewer raised, and again whenever the connection is lost. The page
// calls the invokable methods ("qtStates") and reads properties() as
// "qtProperties". Every event of the machine is posted, never sent.
class ConnectStateMachine : public QObject
{
    Q_OBJECT
public:
    // Each code is one separate bit, so several can be combined in the int mask of
    // addTransition(): EventConnect | EventRetryConnect is 0x8 | 0x200000 = 0x200008, and one
    // transition can then stand for both. Keep a new code to a single unused bit; the next is
    // 0x2000000. Consecutive numbers would not do, as 0x3 already means EventStartOver or
    // EventDeviceChosen.
    enum EventCode
    {
        EventStartOver = 0x1,
        EventDeviceChosen = 0x2,
        EventAttachUsb = 0x4,
        EventConnect = 0x8,
        EventVexidWelcome = 0x10,
        EventVexidLogin = 0x20,
        EventVexidSignInLoaded = 0x40,
        EventVexidLoginComplete = 0x80,
        EventVexidEnabled = 0x100,
        EventNoPairedDevices = 0x200,
        EventChooseDevice = 0x400,
        EventVexidError = 0x800,
        EventConnectError = 0x1000,
        EventPairingChallenge = 0x2000,
        EventPasswordChallenge = 0x4000,
        EventDeviceConnected = 0x8000,
        EventDeviceDisconnected = 0x10000,
        EventDeviceListChange = 0x20000,
        EventReset = 0x40000,
        EventDeviceLogin = 0x80000,
        EventTransportChange = 0x100000,
        EventRetryConnect = 0x200000,
        EventQuit = 0x400000,
        EventSwitchDevices = 0x800000,
        EventVexidSignInChanged = 0x1000000
    };

    // The four collaborators are kept as plain pointers, which do not notice when their object is
    // deleted. Only parent takes part in Qt's ownership: a parent given here deletes this object
    // with itself.
    ConnectStateMachine(DeviceSelectorModel *selectorModel, TesselDeviceManager *deviceManager,
                        VexidLoginService *loginService, Invoke *invoke, QObject *parent = nullptr);
    ~ConnectStateMachine() override;

    // Hands out the live object, not a snapshot, so a reader connected to its signals follows
    // later writes.
    ConnectionProperties *properties() const { return m_properties; }
    QStateMachine *machine() const { return m_machine; }

    // Q_INVOKABLE puts these methods in the meta-object, where script finds them by name at run
    // time. Renaming one or changing its parameters therefore compiles without complaint while the
    // page still uses the old form. A default argument gives a second callable form, so both
    // switchDevices() and switchDevices(true) work from script.
    Q_INVOKABLE void start();
    Q_INVOKABLE void reset();
    Q_INVOKABLE void report();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void connectViaUsb();
    Q_INVOKABLE void connectViaWifi();
    Q_INVOKABLE void vexidSignIn(bool useExisting);
    Q_INVOKABLE void vexidSkip();
    Q_INVOKABLE void selectDevice(const QString &pin);
    Q_INVOKABLE void switchDevices(bool startOverPath = false);
    Q_INVOKABLE void retryConnect();
    // This name hides the QObject::disconnect() overloads inside the class. To drop signal
    // connections here, write QObject::disconnect() in full; a bare disconnect() ends up in this
    // method.
    Q_INVOKABLE void disconnect(bool logout = false);
    Q_INVOKABLE void submit(const QString &password, bool remember = false);
    Q_INVOKABLE void pair(bool isAccepted);
    Q_INVOKABLE void forget(const QString &pin);

public slots:
    void onViewerClosed(bool logout = false);
    void onWorkstationUnlocked();
    void onReset();

signals:
    void signal_raiseViewer();
    void signal_closeViewer();
    void signal_connectQuality(const QString &deviceName, Leafpane::ConnectionQuality quality);
    void signal_raiseVexidLogin(QWebPage *page);
    void signal_closeVexidLogin();
    void cancelling();

private slots:
    // One slot can serve many states because the name arrives as its argument, which is the form
    // of QSignalMapper's string signal.
    void onStateEntered(const QString &name);
    void showScreen();

    void onStateChooseUsbVexidEntered();
    void onStateChooseUsbVexidExited();
    void onStateVexidLoginEntered();
    void onStateVexidLoginExited();
    void onStateVexidSignInLoadedEntered();
    void onStateVexidSignInLoadedExited();
    // QState::entered() carries no argument, so an entry slot that needs the data of the event
    // that led here takes the TesselEvent itself. The pointer is good for the duration of the
    // call; copy what is needed later.
    void onStateVexidEnablingEntered(TesselEvent *event);
    void onStateVexidEnablingExited();
    void onStateVexidDeviceWaitEntered();
    void onStateVexidTroubleshootingEntered();
    void onStateAttachUsbDeviceEntered();
    void onStateChooseDeviceEntered();
    void onStateDeviceChosenEntered(TesselEvent *event);
    void onStateDeviceLoginEntered();
    void onStateDisconnectedEntered();
    void onStateConnectingEntered();
    void onStateUsbAttachChangeEntered();
    void onStatePairingChallengeExited();
    void onStateConnectErrorExited();
    void onStateConnectedEntered();
    void onStateConnectedExited();

    // Qt performs a transition after the old states are left and before the new ones are entered.
    // Work that a target's entry slot depends on therefore belongs to the transition, not to that
    // state's own entry.
    void onTransitionToChooseDevice(TesselEvent *event);
    void onTransitionToSwitchDevice(TesselEvent *event);
    void onTransitionToConnectError(TesselEvent *event);
    void onTransitionToVexidWelcome(TesselEvent *event);

    void onEventStart();
    void onEventDeviceListChange();
    void onEventDeviceConnected(const TesselDevice &device);
    void onEventDeviceDisconnected(const QString &pin, DisconnectedReason reason);
    void onEventDeviceTransportChange(const TesselDevice &device, DeviceTransport oldState);
    void onEventConnectQualityChange(const QString &deviceName,
                                     Leafpane::ConnectionQuality quality);
    void onEventProgressUpdate(const ConnectionStatusArgs &args);
    void onEventPeerUpdate();
    // The session type is only forward declared here. QSharedPointer remembers how to delete it
    // from the place where the pointer was created, so this header does not need the full type.
    void onEventVexidSession(bool succeeded,
                             QSharedPointer<internal_zel_vexid_login_session> session);
    void onEventVexidSignInLoaded(QWebPage *page);
    void onEventVexidLoginComplete(bool succeeded, const QByteArray &data);
    void onEventVexidEnabled(bool isEnabled);
    void onEventVexidDisplayNameChanged();
    void onEventVexidEmailChanged();
    void onEventVexidSignedInChanged();
    void onEventVexidExternalSignInChanged();
    void onPairingChallenge(const QString &code);
    void onLoginPasswordChallenge(int failedAttempts, int remainingAttempts, bool isCorpLiable);
    void onLoginDeviceFailed(bool maxAttemptsReached);
    void onLoginDeviceError(AuthError error, const QString &errorAuxArg);
    void onLoginDeviceWarning(AuthWarning warning);
    void onLoginDeviceResponsive(DeviceTunnelTransport tunnelTransport);
    void onLoginDeviceRetry(int attempts);

private:
    // A posted event belongs to Qt. Create it with new, and neither read nor delete it after
    // handing it over.
    void postEvent(TesselEvent *event);
    void postEventCode(int code);
    void postConnectError(int errorCode, const QString &auxArg = QString());
    int setAvailableDeviceList(int transportMask, bool excludeForgotten);
    void refreshVexidProperties();
    void disconnectIgnoringNotification();

    TesselState *addState(const char *name, QState *parent, bool visible);
    // The slot is passed as text, so the compiler does not check it against the slots above;
    // rename both together. Without one, the transition has no slot of its own.
    void addTransition(QState *source, int mask, QAbstractState *target,
                       const char *slot = nullptr);

    QStateMachine *m_machine;
    // Members are built in the order of declaration, so m_machine has its value before the poster
    // that serves it. Keep this order.
    BEventPoster m_poster; // events for m_machine
    QSignalMapper m_stateMapper;
    DeviceSelectorModel *m_selectorModel;
    TesselDeviceManager *m_deviceManager;
    VexidLoginService *m_loginService;
    ConnectionProperties *m_properties;
    Invoke *m_invoke;
    VexidLoginNetworkClient m_signInClient;
    // The unique_ptr entries are owned by this vector and freed with it. Do not give one a QObject
    // parent as well, or it would have two owners.
    std::vector<std::unique_ptr<TesselTransition>> m_prototypes;
    QFinalState *m_final = nullptr;
    bool m_ended = false; // the machine reached its final state
    bool m_ignoreDisconnect = false;
    bool m_reconnectAllowed = true;
    bool m_disconnectedWithReason = false;
    QString m_screenName;
    QString m_currentPin;
    int m_switchPath = 0;
    int m_chosenTransport = 0;
};

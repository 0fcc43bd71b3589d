/*
 * Serves one set of display texts to both the C++ code and the web pages. C++ calls a static
 * function directly, while a page reads a property of the shared object, and Qt's meta-object
 * turns that read into a call of the static function of the same name, so both routes yield the
 * same text. The class declares no data members and no setters, so there is no text state here for
 * callers to change. Order matters at start-up: instance() comes first, because a QString fetched
 * earlier is a plain value and does not change when a translation is installed afterwards.
 */
#pragma once

#include <QObject>
#include <QString>

// Declared by name because this header handles the translator only through a pointer; code that
// creates one or calls its methods must include the full Qt header. For the language "pt-BR",
// loadTranslation() tries "Loom_pt-BR" and then "Loom_pt"; for "de" there is no region to drop, so
// "Loom_de" is the one name that fits. Qt consults a translator only while it is installed, and
// installing does not pass ownership to the application, so the object must outlive its use.
// Loading again into the same translator discards what it held before.
class QTranslator;

// The user-visible texts of the Qt programs, translated for the user's language.
// Every text is a static accessor; the page-facing ones are also read-only
// properties of the one instance, which the web windows publish to their pages
// as "qtStrings". The first instance() installs the translation for the whole
// program (the language of the "localeOverride" setting, else the system's).
class AllStrings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString BackButton READ BackButton)
    Q_PROPERTY(QString VexidCurrentTitle READ VexidCurrentTitle)
    Q_PROPERTY(QString VexidDialogConfirmTitle READ VexidDialogConfirmTitle)
    Q_PROPERTY(QString VexidDialogConfirmLabel READ VexidDialogConfirmLabel)
    Q_PROPERTY(QString VexidNewTitle READ VexidNewTitle)
    Q_PROPERTY(QString VexidNewPrompt READ VexidNewPrompt)
    Q_PROPERTY(QString VexidLoginLink READ VexidLoginLink)
    Q_PROPERTY(QString VexidRequestingLogin READ VexidRequestingLogin)
    Q_PROPERTY(QString VexidEnabling READ VexidEnabling)
    Q_PROPERTY(QString VexidEnablingWarning READ VexidEnablingWarning)
    Q_PROPERTY(QString VexidErrorOccurred READ VexidErrorOccurred)
    Q_PROPERTY(QString VexidGeneralError READ VexidGeneralError)
    Q_PROPERTY(QString VexidNotInitialized READ VexidNotInitialized)
    Q_PROPERTY(QString VexidNetworkError READ VexidNetworkError)
    Q_PROPERTY(QString VexidUnexpectedError READ VexidUnexpectedError)
    Q_PROPERTY(QString VexidServerError READ VexidServerError)
    Q_PROPERTY(QString VexidEnableFailed READ VexidEnableFailed)
    Q_PROPERTY(QString VexidErrorUnavailable READ VexidErrorUnavailable)
    Q_PROPERTY(QString VexidErrorUnavailableHint READ VexidErrorUnavailableHint)
    Q_PROPERTY(QString VexidNoPairedDevices READ VexidNoPairedDevices)
    Q_PROPERTY(QString VexidSignInButton READ VexidSignInButton)
    Q_PROPERTY(QString VexidSwitchButton READ VexidSwitchButton)
    Q_PROPERTY(QString VexidSkipButton READ VexidSkipButton)
    Q_PROPERTY(QString VantorLoom READ VantorLoom)
    Q_PROPERTY(QString VantorIDLogin READ VantorIDLogin)
    Q_PROPERTY(
        QString VantorIDSignInIsNotCurrentlyAvailable READ VantorIDSignInIsNotCurrentlyAvailable)
    Q_PROPERTY(QString BugReportQualifierFormat3 READ BugReportQualifierFormat3)
    Q_PROPERTY(QString Cancel READ Cancel)
    Q_PROPERTY(QString AboutTessel READ AboutTessel)
    Q_PROPERTY(QString ChooseDevicePrompt READ ChooseDevicePrompt)
    Q_PROPERTY(QString CloseTessel READ CloseTessel)
    Q_PROPERTY(QString CollectLogs READ CollectLogs)
    Q_PROPERTY(QString ConnectionLost READ ConnectionLost)
    Q_PROPERTY(QString ConnectionLostReconnecting READ ConnectionLostReconnecting)
    Q_PROPERTY(QString Connect READ Connect)
    Q_PROPERTY(QString Connected READ Connected)
    Q_PROPERTY(QString ConnectedLoadingDashboard READ ConnectedLoadingDashboard)
    Q_PROPERTY(QString CreateAccount READ CreateAccount)
    Q_PROPERTY(QString TracebagToolCrashPreamble READ TracebagToolCrashPreamble)
    Q_PROPERTY(QString TracebagFailedToCreateZip READ TracebagFailedToCreateZip)
    Q_PROPERTY(QString TracebagToolMainPreamble READ TracebagToolMainPreamble)
    Q_PROPERTY(QString TracebagWindowTitle READ TracebagWindowTitle)
    Q_PROPERTY(QString Disconnect READ Disconnect)
    Q_PROPERTY(QString Disconnected READ Disconnected)
    Q_PROPERTY(QString EditDeviceButtonA READ EditDeviceButtonA)
    Q_PROPERTY(QString EditDeviceButtonB READ EditDeviceButtonB)
    Q_PROPERTY(QString EnterDevicePasswordAttemptFormat2 READ EnterDevicePasswordAttemptFormat2)
    Q_PROPERTY(QString ErrorConnection READ ErrorConnection)
    Q_PROPERTY(QString ErrorUsbP2pPairFailed READ ErrorUsbP2pPairFailed)
    Q_PROPERTY(QString ErrorNoInvokeServiceAdvertisement READ ErrorNoInvokeServiceAdvertisement)
    Q_PROPERTY(QString ErrorPasswordAttemptsExceeded READ ErrorPasswordAttemptsExceeded)
    Q_PROPERTY(QString ErrorTesselAuthentication READ ErrorTesselAuthentication)
    Q_PROPERTY(QString ErrorTesselNotResponding READ ErrorTesselNotResponding)
    Q_PROPERTY(
        QString ErrorTesselginxNotRespondingV10_3_1d READ ErrorTesselginxNotRespondingV10_3_1d)
    Q_PROPERTY(QString ErrorTesselPairFailed READ ErrorTesselPairFailed)
    Q_PROPERTY(QString ErrorPairingPassKeyRejected READ ErrorPairingPassKeyRejected)
    Q_PROPERTY(QString ErrorPairingTryAgain READ ErrorPairingTryAgain)
    Q_PROPERTY(QString ErrorDeviceUnavailable READ ErrorDeviceUnavailable)
    Q_PROPERTY(QString ErrorP2pInternal READ ErrorP2pInternal)
    Q_PROPERTY(QString ErrorVpnBlocked READ ErrorVpnBlocked)
    Q_PROPERTY(QString ErrorIpv6Disabled READ ErrorIpv6Disabled)
    Q_PROPERTY(QString ErrorIpv6Blocked READ ErrorIpv6Blocked)
    Q_PROPERTY(QString ErrorInfrastructureSip READ ErrorInfrastructureSip)
    Q_PROPERTY(QString ErrorInfrastructureSipDetail READ ErrorInfrastructureSipDetail)
    Q_PROPERTY(QString TipSipErrorInfrastructure READ TipSipErrorInfrastructure)
    Q_PROPERTY(QString ErrorInfrastructureKorv READ ErrorInfrastructureKorv)
    Q_PROPERTY(QString ErrorUnsupported READ ErrorUnsupported)
    Q_PROPERTY(QString ErrorUpgradeLoom READ ErrorUpgradeLoom)
    Q_PROPERTY(QString ErrorUpgradeDevedaz READ ErrorUpgradeDevedaz)
    Q_PROPERTY(QString ErrorUpgradeDevedazWithUri READ ErrorUpgradeDevedazWithUri)
    Q_PROPERTY(QString ErrorUpgradeDevedazDownloadAction READ ErrorUpgradeDevedazDownloadAction)
    Q_PROPERTY(QString ErrorVpkNotInstalled READ ErrorVpkNotInstalled)
    Q_PROPERTY(QString ErrorAllowConnectionsDisabled READ ErrorAllowConnectionsDisabled)
    Q_PROPERTY(QString ErrorProxyNotResponding READ ErrorProxyNotResponding)
    Q_PROPERTY(QString ErrorVexidNotSignedIn READ ErrorVexidNotSignedIn)
    Q_PROPERTY(QString ErrorDisabledByUser READ ErrorDisabledByUser)
    Q_PROPERTY(QString ErrorTesselginxNotResponding READ ErrorTesselginxNotResponding)
    Q_PROPERTY(QString ErrorExternalSoftware READ ErrorExternalSoftware)
    Q_PROPERTY(QString ErrorWanUnknown READ ErrorWanUnknown)
    Q_PROPERTY(QString ErrorWanMessage READ ErrorWanMessage)
    Q_PROPERTY(QString ErrorWanUnauthorizedDetail READ ErrorWanUnauthorizedDetail)
    Q_PROPERTY(QString ErrorWanDestUnavailableDetail READ ErrorWanDestUnavailableDetail)
    Q_PROPERTY(QString ErrorWanDeclinedDetail READ ErrorWanDeclinedDetail)
    Q_PROPERTY(QString ErrorWanDeclined2 READ ErrorWanDeclined2)
    Q_PROPERTY(QString ErrorWanBusyDetail READ ErrorWanBusyDetail)
    Q_PROPERTY(QString ErrorWanIceFailed READ ErrorWanIceFailed)
    Q_PROPERTY(QString ErrorWanIceDetail READ ErrorWanIceDetail)
    Q_PROPERTY(QString ErrorWanInvite READ ErrorWanInvite)
    Q_PROPERTY(QString ErrorAdapterNotFound READ ErrorAdapterNotFound)
    Q_PROPERTY(QString ErrorQuickSettingsOff READ ErrorQuickSettingsOff)
    Q_PROPERTY(QString ErrorITPolicyDisabled READ ErrorITPolicyDisabled)
    Q_PROPERTY(QString ErrorAdarpCorpLiableDisabled READ ErrorAdarpCorpLiableDisabled)
    Q_PROPERTY(QString ForgetDeviceButton READ ForgetDeviceButton)
    Q_PROPERTY(QString ForgetDialogConfirmTitle READ ForgetDialogConfirmTitle)
    Q_PROPERTY(QString ForgetDialogConfirmLabel READ ForgetDialogConfirmLabel)
    Q_PROPERTY(QString HelpChooseTransportLink READ HelpChooseTransportLink)
    Q_PROPERTY(QString HelpChooseTransportInfo READ HelpChooseTransportInfo)
    Q_PROPERTY(QString LabelVexidWelcomeFormat1 READ LabelVexidWelcomeFormat1)
    Q_PROPERTY(QString LabelVexidRemainSignedInFormat1 READ LabelVexidRemainSignedInFormat1)
    Q_PROPERTY(QString LabelSelectDeviceToPair READ LabelSelectDeviceToPair)
    Q_PROPERTY(QString LabelConnectingToDeviceFormat1 READ LabelConnectingToDeviceFormat1)
    Q_PROPERTY(QString LabelAuthenticatingFormat1 READ LabelAuthenticatingFormat1)
    Q_PROPERTY(QString LabelConnectDeviceToContinue_WarningFormat1 READ
                   LabelConnectDeviceToContinue_WarningFormat1)
    Q_PROPERTY(QString LabelConnectWarningForWAN READ LabelConnectWarningForWAN)
    Q_PROPERTY(QString LabelFailedToFindDevice READ LabelFailedToFindDevice)
    Q_PROPERTY(QString LabelUnlockDevice READ LabelUnlockDevice)
    Q_PROPERTY(QString LabelDeviceLoginText READ LabelDeviceLoginText)
    Q_PROPERTY(QString LabelPromptConnect READ LabelPromptConnect)
    Q_PROPERTY(QString LabelPromptConnectOrSwitch READ LabelPromptConnectOrSwitch)
    Q_PROPERTY(QString LabelPromptConnectUsb READ LabelPromptConnectUsb)
    Q_PROPERTY(QString LabelPromptMaximumPasswordAttempts READ LabelPromptMaximumPasswordAttempts)
    Q_PROPERTY(QString LabelPromptPairDeviceFormat1 READ LabelPromptPairDeviceFormat1)
    Q_PROPERTY(QString LabelPromptPairDeviceWait READ LabelPromptPairDeviceWait)
    Q_PROPERTY(QString LabelPromptRetryConnect READ LabelPromptRetryConnect)
    Q_PROPERTY(QString LabelPromptWait READ LabelPromptWait)
    Q_PROPERTY(QString LabelPromptWaitLong READ LabelPromptWaitLong)
    Q_PROPERTY(QString LabelStatusDeviceLocked READ LabelStatusDeviceLocked)
    Q_PROPERTY(QString LabelStatusAuthenticating READ LabelStatusAuthenticating)
    Q_PROPERTY(QString LabelStatusConnecting READ LabelStatusConnecting)
    Q_PROPERTY(QString LabelStatusPasswordInvalid READ LabelStatusPasswordInvalid)
    Q_PROPERTY(QString LabelStatusMaximumPasswordAttempts READ LabelStatusMaximumPasswordAttempts)
    Q_PROPERTY(QString LabelStatusPairing READ LabelStatusPairing)
    Q_PROPERTY(QString LabelStatusPairingWait READ LabelStatusPairingWait)
    Q_PROPERTY(QString LabelStatusSearching READ LabelStatusSearching)
    Q_PROPERTY(QString LabelStatusRetryOne READ LabelStatusRetryOne)
    Q_PROPERTY(QString LabelStatusRetryTwo READ LabelStatusRetryTwo)
    Q_PROPERTY(QString LabelStatusAvailable READ LabelStatusAvailable)
    Q_PROPERTY(QString LabelStatusCurrentDevice READ LabelStatusCurrentDevice)
    Q_PROPERTY(QString LabelStatusDiscovering READ LabelStatusDiscovering)
    Q_PROPERTY(QString LabelStatusStartOver READ LabelStatusStartOver)
    Q_PROPERTY(QString LabelStatusTransportUsb READ LabelStatusTransportUsb)
    Q_PROPERTY(QString LabelStatusVexidAssociated READ LabelStatusVexidAssociated)
    Q_PROPERTY(
        QString LabelStatusVexidCurrentNotAssociated READ LabelStatusVexidCurrentNotAssociated)
    Q_PROPERTY(QString LabelStatusVexidAnyNotAssocitated READ LabelStatusVexidAnyNotAssocitated)
    Q_PROPERTY(QString LabelStatusP2pDisconnected READ LabelStatusP2pDisconnected)
    Q_PROPERTY(QString LabelStatusP2pInitializing READ LabelStatusP2pInitializing)
    Q_PROPERTY(QString LabelStatusP2pInitialized READ LabelStatusP2pInitialized)
    Q_PROPERTY(QString LabelStatusP2pTunnelEstablished READ LabelStatusP2pTunnelEstablished)
    Q_PROPERTY(QString LabelStatusP2pConnecting READ LabelStatusP2pConnecting)
    Q_PROPERTY(QString LabelStatusP2pRequestingPeerInfo READ LabelStatusP2pRequestingPeerInfo)
    Q_PROPERTY(
        QString LabelStatusP2pEstablishingConnection READ LabelStatusP2pEstablishingConnection)
    Q_PROPERTY(QString LabelStatusP2pConnected READ LabelStatusP2pConnected)
    Q_PROPERTY(QString LabelStatusUsbAttached READ LabelStatusUsbAttached)
    Q_PROPERTY(QString LabelStatusUsbDetached READ LabelStatusUsbDetached)
    Q_PROPERTY(QString LabelStatusVerifying READ LabelStatusVerifying)
    Q_PROPERTY(QString LabelStatusCellularDisabled READ LabelStatusCellularDisabled)
    Q_PROPERTY(QString NotificationsForVantorLoomDisplayedRemotely READ
                   NotificationsForVantorLoomDisplayedRemotely)
    Q_PROPERTY(QString Open READ Open)
    Q_PROPERTY(QString OpenNotifications READ OpenNotifications)
    Q_PROPERTY(QString Paired READ Paired)
    Q_PROPERTY(QString PairingAccept READ PairingAccept)
    Q_PROPERTY(QString PairingReject READ PairingReject)
    Q_PROPERTY(QString PasswordLabel READ PasswordLabel)
    Q_PROPERTY(QString PreparingSignInForVantorID READ PreparingSignInForVantorID)
    Q_PROPERTY(QString EnablingVantorId READ EnablingVantorId)
    Q_PROPERTY(QString ProductVersionFormat READ ProductVersionFormat)
    Q_PROPERTY(QString Reconnect READ Reconnect)
    Q_PROPERTY(QString Reconnecting READ Reconnecting)
    Q_PROPERTY(QString RememberMe READ RememberMe)
    Q_PROPERTY(QString SendTo READ SendTo)
    Q_PROPERTY(QString SetupDevicePrompt READ SetupDevicePrompt)
    Q_PROPERTY(QString SetupUsbTitle READ SetupUsbTitle)
    Q_PROPERTY(QString SetupNetworkTitle READ SetupNetworkTitle)
    Q_PROPERTY(QString SetupHelpInfo READ SetupHelpInfo)
    Q_PROPERTY(QString SetupUsbAttach READ SetupUsbAttach)
    Q_PROPERTY(QString SetupNetworkAttach READ SetupNetworkAttach)
    Q_PROPERTY(QString SignIn READ SignIn)
    Q_PROPERTY(QString SignOut READ SignOut)
    Q_PROPERTY(QString SignOutFormat1 READ SignOutFormat1)
    Q_PROPERTY(QString SkipToRemainSignedInAsFormat1 READ SkipToRemainSignedInAsFormat1)
    Q_PROPERTY(QString StartOverButton READ StartOverButton)
    Q_PROPERTY(QString Submit READ Submit)
    Q_PROPERTY(QString SuccessfullyConnectedToFormat1 READ SuccessfullyConnectedToFormat1)
    Q_PROPERTY(QString SwitchDevicesButton READ SwitchDevicesButton)
    Q_PROPERTY(QString SwitchButNoDevicesAvailable READ SwitchButNoDevicesAvailable)
    Q_PROPERTY(QString ToInternalBeta READ ToInternalBeta)
    Q_PROPERTY(QString ToMyDevedaz READ ToMyDevedaz)
    Q_PROPERTY(QString ToMyself READ ToMyself)
    Q_PROPERTY(QString TooltipVexidSignIn READ TooltipVexidSignIn)
    Q_PROPERTY(QString TrayIconToolTip READ TrayIconToolTip)
    Q_PROPERTY(QString Unlock READ Unlock)
    Q_PROPERTY(QString Usb READ Usb)
    Q_PROPERTY(QString UsernameLabel READ UsernameLabel)
    Q_PROPERTY(QString VersionFormat3 READ VersionFormat3)
    Q_PROPERTY(QString TipSipError480 READ TipSipError480)
    Q_PROPERTY(QString TipSipError603 READ TipSipError603)
    Q_PROPERTY(QString TipSipError486 READ TipSipError486)
    Q_PROPERTY(QString TipIceError READ TipIceError)
    Q_PROPERTY(QString TroubleshootingLink READ TroubleshootingLink)
    Q_PROPERTY(QString WarningProblemOccurred READ WarningProblemOccurred)
    Q_PROPERTY(QString AutoUpdateBalloon READ AutoUpdateBalloon)
    Q_PROPERTY(QString AutoUpdateMenuItem READ AutoUpdateMenuItem)
    Q_PROPERTY(QString ProxyCredentialPrompt READ ProxyCredentialPrompt)

public:
    // The process-wide instance, made (once, whichever thread asks first) on the first call.
    static AllStrings *instance();

    // Loads "Loom_<language>" from the translation resources into the
    // translator, then, failing that, the language without its region after "-".
    // Returns whether a file loaded.
    static bool loadTranslation(QTranslator *translator, const QString &language);

    // From here to ProxyCredentialPrompt() each accessor is the READ function of the property with
    // the same name, so the two lists have to change together. If an accessor is removed but its
    // property stays, the code Qt generates for the class no longer compiles. The reverse mistake
    // is silent: an accessor without a property builds and works in C++, but a page asking for it
    // finds nothing. A READ function must also be callable without arguments, and being static it
    // needs no instance when C++ calls it.
    static QString BackButton();
    static QString VexidCurrentTitle();
    static QString VexidDialogConfirmTitle();
    // The title and the label of this confirmation are separate properties, and nothing here ties
    // them together. A change of wording in one needs a look at the other, since the user may read
    // both as one question.
    static QString VexidDialogConfirmLabel();
    static QString VexidNewTitle();
    static QString VexidNewPrompt();
    static QString VexidLoginLink();
    static QString VexidRequestingLogin();
    static QString VexidEnabling();
    static QString VexidEnablingWarning();
    static QString VexidErrorOccurred();
    static QString VexidGeneralError();
    static QString VexidNotInitialized();
    static QString VexidNetworkError();
    static QString VexidUnexpectedError();
    static QString VexidServerError();
    static QString VexidEnableFailed();
    static QString VexidErrorUnavailable();
    static QString VexidErrorUnavailableHint();
    static QString VexidNoPairedDevices();
    static QString VexidSignInButton();
    static QString VexidSwitchButton();
    static QString VexidSkipButton();
    static QString VantorLoom();
    static QString VantorIDLogin();
    static QString VantorIDSignInIsNotCurrentlyAvailable();
    // Accessors with "Format" in the name return a text without having received any values, so
    // whatever has to be filled in is the caller's work after the call. A translation must
    // therefore keep the same placeholders as the source text, or the caller's values have nowhere
    // to go. The digit at the end is part of the property name that pages use, so changing it is a
    // change for the pages too.
    static QString BugReportQualifierFormat3();
    static QString Cancel();
    static QString AboutTessel();
    static QString ChooseDevicePrompt();
    static QString CloseTessel();
    static QString CollectLogs();
    static QString ConnectionLost();
    static QString ConnectionLostReconnecting();
    static QString Connect();
    static QString Connected();
    static QString ConnectedLoadingDashboard();
    static QString CreateAccount();
    static QString TracebagToolCrashPreamble();
    static QString TracebagFailedToCreateZip();
    static QString TracebagToolMainPreamble();
    static QString TracebagWindowTitle();
    static QString Disconnect();
    static QString Disconnected();
    static QString EditDeviceButtonA();
    static QString EditDeviceButtonB();
    // No attempt number is passed in, so this accessor cannot know which password attempt is
    // running. The code that tracks the attempts has to supply the figures to the returned text.
    static QString EnterDevicePasswordAttemptFormat2();
    static QString ErrorConnection();
    static QString ErrorUsbP2pPairFailed();
    static QString ErrorNoInvokeServiceAdvertisement();
    static QString ErrorPasswordAttemptsExceeded();
    static QString ErrorTesselAuthentication();
    static QString ErrorTesselNotResponding();
    // Separate from ErrorTesselginxNotResponding(), which is declared further down: each has its
    // own property, and the caller picks one by name. Nothing here checks a version, so that
    // decision has to be made before the text is requested. An edit to one wording does not reach
    // the other.
    static QString ErrorTesselginxNotRespondingV10_3_1d();
    static QString ErrorTesselPairFailed();
    static QString ErrorPairingPassKeyRejected();
    static QString ErrorPairingTryAgain();
    static QString ErrorDeviceUnavailable();
    static QString ErrorP2pInternal();
    static QString ErrorVpnBlocked();
    static QString ErrorIpv6Disabled();
    static QString ErrorIpv6Blocked();
    // The short message, its Detail and the TipSipErrorInfrastructure() text are three independent
    // lookups. Code that shows more than one of them must request each by name, because no
    // accessor here returns them combined.
    static QString ErrorInfrastructureSip();
    static QString ErrorInfrastructureSipDetail();
    static QString TipSipErrorInfrastructure();
    static QString ErrorInfrastructureKorv();
    static QString ErrorUnsupported();
    static QString ErrorUpgradeLoom();
    static QString ErrorUpgradeDevedaz();
    // The address is not a parameter, so the text comes back without knowing which one the caller
    // has in mind. Use ErrorUpgradeDevedaz() where there is no address to show; the two are
    // distinct properties and neither falls back to the other in this interface.
    static QString ErrorUpgradeDevedazWithUri();
    static QString ErrorUpgradeDevedazDownloadAction();
    static QString ErrorVpkNotInstalled();
    static QString ErrorAllowConnectionsDisabled();
    static QString ErrorProxyNotResponding();
    static QString ErrorVexidNotSignedIn();
    static QString ErrorDisabledByUser();
    static QString ErrorTesselginxNotResponding();
    static QString ErrorExternalSoftware();
    static QString ErrorWanUnknown();
    static QString ErrorWanMessage();
    static QString ErrorWanUnauthorizedDetail();
    static QString ErrorWanDestUnavailableDetail();
    static QString ErrorWanDeclinedDetail();
    // The 2 belongs to the name, and there is no ErrorWanDeclined beside it. Code that builds
    // names from a common stem, such as "ErrorWanDeclined" plus "Detail", finds the detail text
    // but no property under the bare stem.
    static QString ErrorWanDeclined2();
    static QString ErrorWanBusyDetail();
    static QString ErrorWanIceFailed();
    static QString ErrorWanIceDetail();
    static QString ErrorWanInvite();
    static QString ErrorAdapterNotFound();
    static QString ErrorQuickSettingsOff();
    static QString ErrorITPolicyDisabled();
    static QString ErrorAdarpCorpLiableDisabled();
    static QString ForgetDeviceButton();
    static QString ForgetDialogConfirmTitle();
    static QString ForgetDialogConfirmLabel();
    static QString HelpChooseTransportLink();
    static QString HelpChooseTransportInfo();
    static QString LabelVexidWelcomeFormat1();
    static QString LabelVexidRemainSignedInFormat1();
    static QString LabelSelectDeviceToPair();
    static QString LabelConnectingToDeviceFormat1();
    static QString LabelAuthenticatingFormat1();
    // The underscore is part of the name and has to be written the same way in the property, here
    // and in the pages. The property declaration is split across two lines after READ, so a search
    // for the whole declaration on a single line misses it; search for the accessor name instead.
    static QString LabelConnectDeviceToContinue_WarningFormat1();
    static QString LabelConnectWarningForWAN();
    static QString LabelFailedToFindDevice();
    static QString LabelUnlockDevice();
    static QString LabelDeviceLoginText();
    static QString LabelPromptConnect();
    static QString LabelPromptConnectOrSwitch();
    static QString LabelPromptConnectUsb();
    static QString LabelPromptMaximumPasswordAttempts();
    static QString LabelPromptPairDeviceFormat1();
    static QString LabelPromptPairDeviceWait();
    static QString LabelPromptRetryConnect();
    static QString LabelPromptWait();
    static QString LabelPromptWaitLong();
    // The LabelStatus accessors form a flat list with no enum or lookup table behind them in this
    // class. The code that knows the connection state chooses the accessor, so a new state needs a
    // new accessor, a property if pages show it, and a branch in that code. The properties have no
    // NOTIFY signal either: moving from one status to the next means reading a different property,
    // not waiting for one to change.
    static QString LabelStatusDeviceLocked();
    static QString LabelStatusAuthenticating();
    static QString LabelStatusConnecting();
    static QString LabelStatusPasswordInvalid();
    static QString LabelStatusMaximumPasswordAttempts();
    static QString LabelStatusPairing();
    static QString LabelStatusPairingWait();
    static QString LabelStatusSearching();
    // The retry number is in the name, not in an argument, so the caller has to map its counter
    // onto these two accessors. A counter that can go past two needs another text chosen for it,
    // since there is no accessor named for a third retry.
    static QString LabelStatusRetryOne();
    static QString LabelStatusRetryTwo();
    static QString LabelStatusAvailable();
    static QString LabelStatusCurrentDevice();
    static QString LabelStatusDiscovering();
    static QString LabelStatusStartOver();
    static QString LabelStatusTransportUsb();
    static QString LabelStatusVexidAssociated();
    static QString LabelStatusVexidCurrentNotAssociated();
    // The spelling "Associtated" is the same in the property and the accessor, and it is the name
    // pages have to use. JavaScript reports no error for a property that does not exist; it gives
    // undefined. A rename here without the same rename in the pages would therefore lose the text
    // without any failure in the C++ build.
    static QString LabelStatusVexidAnyNotAssocitated();
    static QString LabelStatusP2pDisconnected();
    static QString LabelStatusP2pInitializing();
    static QString LabelStatusP2pInitialized();
    static QString LabelStatusP2pTunnelEstablished();
    static QString LabelStatusP2pConnecting();
    static QString LabelStatusP2pRequestingPeerInfo();
    static QString LabelStatusP2pEstablishingConnection();
    static QString LabelStatusP2pConnected();
    static QString LabelStatusUsbAttached();
    static QString LabelStatusUsbDetached();
    static QString LabelStatusVerifying();
    static QString LabelStatusCellularDisabled();
    static QString NotificationsForVantorLoomDisplayedRemotely();
    static QString Open();
    static QString OpenNotifications();
    static QString Paired();
    static QString PairingAccept();
    static QString PairingReject();
    static QString PasswordLabel();
    static QString PreparingSignInForVantorID();
    static QString EnablingVantorId();
    // Distinct from VersionFormat3() despite the similar name, and without a digit at the end.
    // Look at the text itself before passing values to it, because the name does not say how many
    // it takes.
    static QString ProductVersionFormat();
    static QString Reconnect();
    static QString Reconnecting();
    static QString RememberMe();
    static QString SendTo();
    static QString SetupDevicePrompt();
    static QString SetupUsbTitle();
    static QString SetupNetworkTitle();
    static QString SetupHelpInfo();
    static QString SetupUsbAttach();
    static QString SetupNetworkAttach();
    static QString SignIn();
    static QString SignOut();
    // SignOut() and this accessor are two texts with separate translations. This one needs a value
    // from the caller before it is shown, so use SignOut() where no such value is at hand.
    static QString SignOutFormat1();
    static QString SkipToRemainSignedInAsFormat1();
    static QString StartOverButton();
    static QString Submit();
    static QString SuccessfullyConnectedToFormat1();
    static QString SwitchDevicesButton();
    static QString SwitchButNoDevicesAvailable();
    static QString ToInternalBeta();
    static QString ToMyDevedaz();
    static QString ToMyself();
    static QString TooltipVexidSignIn();
    static QString TrayIconToolTip();
    static QString Unlock();
    static QString Usb();
    static QString UsernameLabel();
    static QString VersionFormat3();
    // The number is part of the property name, so a page can reach a tip by joining "TipSipError"
    // and a status code: 486 gives TipSipError486. That works for 480, 603 and 486; with another
    // code, such as 404, no property matches and the page gets undefined. A caller that builds the
    // name this way needs a fallback for the remaining codes.
    static QString TipSipError480();
    static QString TipSipError603();
    static QString TipSipError486();
    static QString TipIceError();
    static QString TroubleshootingLink();
    static QString WarningProblemOccurred();
    static QString AutoUpdateBalloon();
    static QString AutoUpdateMenuItem();
    static QString ProxyCredentialPrompt();

    // The accessors from here on have no matching property, so C++ code can call them but pages
    // cannot read them from the shared object. To offer one of the parameterless ones to a page,
    // add a Q_PROPERTY with the same name and this function as READ. The two that take a count
    // cannot be exposed that way, because a READ function receives no arguments.
    static QString AlwaysForExtensionFormat1();
    // Kept apart from Cancel(), which pages can read. In Qt widgets an ampersand in a button or
    // menu text marks the shortcut key and is not drawn as a character, whereas a page gives it no
    // such role. A text written for one kind of display is therefore not interchangeable with the
    // other.
    static QString CancelMnemonic();
    static QString YesMnemonic();
    static QString UntrustedFileWarning();
    static QString DevelopmentTeam();
    static QString StartOnUsbDeviceConnection();
    // These window titles are for C++ callers, unlike TracebagWindowTitle(), which also has a
    // property.
    static QString DashboardWindowTitle();
    static QString MailroomWindowTitle();
    static QString ParleyWindowTitle();
    static QString CalendarWindowTitle();
    static QString ContactsWindowTitle();
    static QString FileManagerWindowTitle();
    static QString ProductName();
    // The count is passed in so that it is known when the text is looked up. Qt can choose a
    // plural form by number, and languages differ in how many forms they have: English separates 1
    // from 2, while others distinguish further. Pass the real number of devices and not a fixed 1
    // or 2, and ask again when the number changes, because a returned string stays as it was.
    static QString DevicesSetUpWithVexidFormat1(int count);
    static QString VexidAssociatedDevicesFormat1(int count);
    // Returned as text, so it suits display and not comparison. Ordering version strings character
    // by character puts "10" before "9"; split them into numbers before comparing.
    static QString MinimumOsVersion();

private:
    // Private, so outside code cannot construct a second object and has to go through instance().
    // It takes no parent, so Qt's parent-child ownership is not set up through this constructor.
    // Callers share the pointer they get and must not delete it, since that would leave the other
    // holders with a dangling one. Qt attaches translators to the application object, so the first
    // call to instance() belongs after that object exists. A QObject also starts out belonging to
    // the thread that constructs it, which here is the thread making that first call.
    AllStrings();
};

/*
 * Holds the English texts of the user interface and returns them in the user's language. The first
 * instance() call builds the one object, whose constructor picks a language, loads a Qt catalogue
 * from the embedded resources and installs it in the application. From then on a text method looks
 * up its English literal anew on each call and returns the translation, or the English itself when
 * nothing matches. The application object has to exist before that first call. Texts with %1, %2
 * or %3 come back unfilled, except in MinimumOsVersion, and the caller supplies the values.
 */
#include "AllStrings.h"

#include "CommonSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLocale>
#include <QTranslator>

namespace {
// Lookups match on context and English text together, so this has to equal the context name stored
// in the .qm files. If it changes on one side only, the texts fall back to English.
const char kContext[] = "QApplication";

// The English literal is both the lookup key and the fallback. Reword it, or alter a space or a
// full stop, and the old translation no longer matches until the catalogues carry the new wording.
// Literals are read as UTF-8, so this source has to stay in that encoding for the curly
// apostrophes in some texts.
QString translated(const char *source)
{
    return QCoreApplication::translate(kContext, source);
}
} // namespace

// Runs once, from instance(). The order matters: register the resources, choose the language, load
// the catalogue, then install it. A new translator is a child of the application object, so the
// first instance() call belongs on that object's thread.
AllStrings::AllStrings() : QObject(nullptr)
{
    // Registers the embedded catalogues before anything is loaded from ":/". Without it, resources
    // linked in through a static library can be missing at run time. The name has to match the
    // base name of the .qrc file.
    Q_INIT_RESOURCE(loom_translations);
    // The application owns the translator, which has to outlive this constructor: Qt keeps the
    // bare pointer and consults it at each lookup.
    auto *translator = new QTranslator(QCoreApplication::instance());
    // A configured language wins over the system's; an empty override means to follow the system.
    QString language = CommonSettings::localeOverride();
    if (language.isEmpty()) {
        // The list is in order of preference and only its first entry is used. If there is no
        // catalogue for that one, later languages are not tried and the texts stay English.
        const QStringList languages = QLocale::system().uiLanguages();
        // first() must not be called on an empty list, hence the test.
        language = languages.isEmpty() ? QString() : languages.first();
    }
    qDebug() << "Loading " << language;
    // The result is not needed here. If nothing was loaded the translator stays empty,
    // installTranslator returns false and lookups yield the English texts.
    loadTranslation(translator, language);
    const bool installed = QCoreApplication::installTranslator(translator);
    qDebug() << "QCoreApplication::installTranslator returned" << installed;
}

// The language is settled by the first call; a later change of the override has no effect until
// the program restarts. A function-local static is initialised once, even when several threads
// arrive together.
AllStrings *AllStrings::instance()
{
    // Never destroyed: pages and other threads may read texts until the very end.
    static AllStrings *const strings = new AllStrings;
    return strings;
}

// Tries the full language name first and then the part before the hyphen. For "de-DE" that is
// Loom_de-DE and then Loom_de; for plain "de" both tries use the same name. Returns whether either
// try loaded a catalogue.
bool AllStrings::loadTranslation(QTranslator *translator, const QString &language)
{
    const QString folder = QStringLiteral(":/translations/qm");
    // QTranslator appends ".qm" itself and, on failure, shortens the name at underscores and dots.
    // An override such as "pt_BR" therefore reaches Loom_pt within this one call.
    bool loaded = translator->load(QStringLiteral("Loom_%1").arg(language), folder);
    qDebug() << "QTranslator::load returned" << loaded;
    if (!loaded) {
        // The hyphen is not among the characters at which QTranslator shortens a name, so the
        // region has to be cut off by hand. A name without a hyphen comes back whole.
        const QString base = language.section(QLatin1Char('-'), 0, 0);
        loaded = translator->load(QStringLiteral("Loom_%1").arg(base), folder);
        qDebug() << "QTranslator::load returned" << loaded;
    }
    return loaded;
}

QString AllStrings::BackButton()
{
    return translated("Back");
}
QString AllStrings::VexidCurrentTitle()
{
    return translated("Vantor ID");
}
QString AllStrings::VexidDialogConfirmTitle()
{
    return translated("Sign out of Vantor ID");
}
QString AllStrings::VexidDialogConfirmLabel()
{
    // The compiler joins adjacent literals into one key, so the space at the end of the first
    // piece matters: without it the words run together and the lookup fails.
    return translated("Are you sure you want to sign out? Devices that use your Vantor ID will "
                      "need to be connected again.");
}
QString AllStrings::VexidNewTitle()
{
    // TooltipVexidSignIn uses the same wording and so gets the same translation. To translate two
    // such texts differently, their English has to differ.
    return translated("Sign in with your Vantor ID");
}
QString AllStrings::VexidNewPrompt()
{
    return translated("Sign in with your Vantor ID to connect to your device over the internet.");
}
QString AllStrings::VexidLoginLink()
{
    // Shares its key with SignIn. VexidSignInButton has a capital "In" and is therefore a separate
    // entry in the catalogues.
    return translated("Sign in");
}
QString AllStrings::VexidRequestingLogin()
{
    return translated("Requesting sign in");
}
QString AllStrings::VexidEnabling()
{
    return translated("Enabling Vantor ID");
}
QString AllStrings::VexidEnablingWarning()
{
    return translated("This might take a few moments.");
}
QString AllStrings::VexidErrorOccurred()
{
    // The two spaces after the full stop are part of the key, here and in the similar messages;
    // tidying them up would lose the translation.
    return translated("An error occurred.  Please try again later.");
}
QString AllStrings::VexidGeneralError()
{
    return translated("A general error occurred.  Please try again later.");
}
QString AllStrings::VexidNotInitialized()
{
    return translated("An internal error occurred.  Please try again later.");
}
QString AllStrings::VexidNetworkError()
{
    return translated("A network error occurred.  Please try again later.");
}
QString AllStrings::VexidUnexpectedError()
{
    return translated("An unexpected error occurred.  Please try again later.");
}
QString AllStrings::VexidServerError()
{
    return translated("A server error occurred.  Please try again later.");
}
QString AllStrings::VexidEnableFailed()
{
    return translated("A client error occurred.  Please try again later.");
}
QString AllStrings::VexidErrorUnavailable()
{
    return translated("Vantor ID sign in is unavailable.");
}
QString AllStrings::VexidErrorUnavailableHint()
{
    return translated("You can still connect to your device using a USB cable.");
}
QString AllStrings::VexidNoPairedDevices()
{
    return translated("No devices are associated with this Vantor ID.");
}
QString AllStrings::VexidSignInButton()
{
    return translated("Sign In");
}
QString AllStrings::VexidSwitchButton()
{
    return translated("Switch");
}
QString AllStrings::VexidSkipButton()
{
    return translated("Skip");
}
QString AllStrings::VantorLoom()
{
    // Same wording as ProductName. Most other texts spell the product name out instead of
    // inserting this one, so renaming the product means editing those literals and their
    // translations too.
    return translated("Vantor Tessel");
}
QString AllStrings::VantorIDLogin()
{
    return translated("Vantor ID Login");
}
QString AllStrings::VantorIDSignInIsNotCurrentlyAvailable()
{
    return translated("Vantor ID sign in is not currently available.");
}
QString AllStrings::BugReportQualifierFormat3()
{
    // Takes three values. Pass them in one arg(a, b, c) call if they come from outside: with
    // chained calls, a first value containing "%2" would itself be filled in by the next call.
    return translated("%1 %2 (%3)");
}
QString AllStrings::Cancel()
{
    return translated("Cancel");
}
QString AllStrings::AboutTessel()
{
    return translated("About Vantor Tessel");
}
QString AllStrings::ChooseDevicePrompt()
{
    return translated("Choose a device");
}
QString AllStrings::CloseTessel()
{
    return translated("Close");
}
QString AllStrings::CollectLogs()
{
    return translated("Collect logs");
}
QString AllStrings::ConnectionLost()
{
    return translated("The connection has been lost.");
}
QString AllStrings::ConnectionLostReconnecting()
{
    return translated("The connection has been lost.  Attempting to reconnect...");
}
QString AllStrings::Connect()
{
    return translated("Connect");
}
QString AllStrings::Connected()
{
    return translated("Connected");
}
QString AllStrings::ConnectedLoadingDashboard()
{
    return translated("Loading your dashboard");
}
QString AllStrings::CreateAccount()
{
    return translated("Create an account");
}
QString AllStrings::TracebagToolCrashPreamble()
{
    return translated("Vantor Tessel closed unexpectedly. A diagnostics report was created to help "
                      "us fix the problem.");
}
QString AllStrings::TracebagFailedToCreateZip()
{
    return translated("An error occurred while packaging the log files.  Please contact support to "
                      "generate a bug report.");
}
QString AllStrings::TracebagToolMainPreamble()
{
    return translated("The log files of Vantor Tessel are collected into a diagnostics report.");
}
QString AllStrings::TracebagWindowTitle()
{
    return translated("Vantor Tessel Bug Reporting Tool");
}
QString AllStrings::Disconnect()
{
    return translated("Disconnect");
}
QString AllStrings::Disconnected()
{
    return translated("Disconnected");
}
QString AllStrings::EditDeviceButtonA()
{
    return translated("Edit");
}
QString AllStrings::EditDeviceButtonB()
{
    return translated("Done");
}
QString AllStrings::EnterDevicePasswordAttemptFormat2()
{
    // Takes the current attempt and then the limit, so arg(2).arg(10) ends in "(2/10)". Numbered
    // placeholders let a translation put them in another order.
    return translated("Enter Device Password (%1/%2)");
}
QString AllStrings::ErrorConnection()
{
    return translated("Can't connect");
}
QString AllStrings::ErrorUsbP2pPairFailed()
{
    return translated("Can't connect using a USB cable");
}
QString AllStrings::ErrorNoInvokeServiceAdvertisement()
{
    return translated("Your device can't connect. Please restart your device and try again.");
}
QString AllStrings::ErrorPasswordAttemptsExceeded()
{
    // LabelStatusMaximumPasswordAttempts has the same words without the full stop, and that makes
    // it a separate key.
    return translated("Maximum attempts exceeded.");
}
QString AllStrings::ErrorTesselAuthentication()
{
    return translated(
        "Your device can't be authenticated. Please restart your device and try again.");
}
QString AllStrings::ErrorTesselNotResponding()
{
    return translated("Vantor Tessel can't communicate with your device.");
}
QString AllStrings::ErrorTesselginxNotRespondingV10_3_1d()
{
    return translated(
        "Vantor Tessel isn't responding.  Please restart your device and try to connect again.");
}
QString AllStrings::ErrorTesselPairFailed()
{
    return translated("Vantor Tessel can't pair with your device at this time. Please try again.");
}
QString AllStrings::ErrorPairingPassKeyRejected()
{
    // The apostrophe here is the curly one, while ErrorPairingTryAgain has the straight one. They
    // are different characters to the lookup, so replacing one with the other drops the
    // translation.
    return translated("The passkey wasn’t accepted.");
}
QString AllStrings::ErrorPairingTryAgain()
{
    // The space at the end belongs to the key and has to be kept.
    return translated("The passkey wasn't accepted. In a few moments, please try again. ");
}
QString AllStrings::ErrorDeviceUnavailable()
{
    return translated("Currently unavailable");
}
QString AllStrings::ErrorP2pInternal()
{
    return translated("An internal error occurred.  Please try again.");
}
QString AllStrings::ErrorVpnBlocked()
{
    return translated("Please disconnect from VPN and connect to your device again.");
}
QString AllStrings::ErrorIpv6Disabled()
{
    return translated("IPv6 communications is disabled.  Please contact your administrator.");
}
QString AllStrings::ErrorIpv6Blocked()
{
    return translated(
        "Antivirus software or other software is preventing communications with your device.");
}
QString AllStrings::ErrorInfrastructureSip()
{
    return translated("A network error occurred.  Please try connecting again using a USB cable.");
}
QString AllStrings::ErrorInfrastructureSipDetail()
{
    // Contains markup, so it needs a widget that shows rich text; a plain text one would print the
    // <u> tags. The code 404 is fixed wording and is not taken from a reply.
    return translated("SIP Error: 404 - <u>unable to contact server</u>");
}
QString AllStrings::TipSipErrorInfrastructure()
{
    // The paragraphs are HTML and the text is a single key, so a translation has to carry the <p>
    // tags as well.
    return translated(
        "<p>Your computer isn't able to contact the Vantor server (SIP).</p><p>Please verify that "
        "you are connected to the internet.</p><p>You can try to connect again, or you can connect "
        "to a different Wi-Fi network, and try again.</p>");
}
QString AllStrings::ErrorInfrastructureKorv()
{
    return translated("Cannot currently obtain connection information for your device.  Please try "
                      "connecting again using a USB cable.");
}
QString AllStrings::ErrorUnsupported()
{
    // The version is written into the sentence and does not come from MinimumOsVersion. When the
    // minimum changes, both places and the translations have to follow.
    return translated("This version of your device software isn't supported.  Vantor OS 10.3 or "
                      "later is required.");
}
QString AllStrings::ErrorUpgradeLoom()
{
    return translated("The version of Vantor Tessel on your device must be updated. Please update "
                      "it from Vantor World on your device.");
}
QString AllStrings::ErrorUpgradeDevedaz()
{
    return translated("The version of Vantor Tessel that is installed on your computer must be "
                      "updated. Please download the latest version from the Vantor website.");
}
QString AllStrings::ErrorUpgradeDevedazWithUri()
{
    // Unlike ErrorUpgradeDevedaz, this wording does not say where to get the new version, so
    // whatever shows it has to offer the way there.
    return translated("The version of Vantor Tessel that is installed on your computer must be "
                      "updated to work with your device.");
}
QString AllStrings::ErrorUpgradeDevedazDownloadAction()
{
    return translated("Update");
}
QString AllStrings::ErrorVpkNotInstalled()
{
    return translated("Vantor Tessel isn't installed on your device.");
}
QString AllStrings::ErrorAllowConnectionsDisabled()
{
    return translated("On your device, in the Settings > Device Connections screen, set the Allow "
                      "Connections switch to On.");
}
QString AllStrings::ErrorProxyNotResponding()
{
    return translated("An internal error occurred on your device. Please restart your device and "
                      "try to connect again.");
}
QString AllStrings::ErrorVexidNotSignedIn()
{
    return translated("Can't connect. Please sign in with your Vantor ID or try connecting again "
                      "using a USB cable.");
}
QString AllStrings::ErrorDisabledByUser()
{
    return translated("The Vantor Tessel app on your device isn't enabled for this computer.  "
                      "Please enable it from your device and try to connect again.");
}
QString AllStrings::ErrorTesselginxNotResponding()
{
    return translated("You must turn on Vantor Tessel from the Quick Settings menu on your device. "
                      "If the app doesn't appear, it might be blocked by an IT Policy.");
}
QString AllStrings::ErrorExternalSoftware()
{
    return translated("An application on your computer might be interfering with your connection.");
}
QString AllStrings::ErrorWanUnknown()
{
    // ErrorWanMessage has the same text and shares its translation. Rewording only one of the two
    // creates a new key that the catalogues do not have yet.
    return translated("A network error occurred. Please try connecting again using a USB cable.");
}
QString AllStrings::ErrorWanMessage()
{
    return translated("A network error occurred. Please try connecting again using a USB cable.");
}
QString AllStrings::ErrorWanUnauthorizedDetail()
{
    // Has no markup, unlike most of the other detail texts here, yet it can go into the same rich
    // text label.
    return translated("SIP Error: 401 - unauthorized");
}
QString AllStrings::ErrorWanDestUnavailableDetail()
{
    return translated("SIP Error: 480 - <u>destination unavailable</u>");
}
QString AllStrings::ErrorWanDeclinedDetail()
{
    return translated("SIP Error: 603/4 - <u>declined</u>");
}
QString AllStrings::ErrorWanDeclined2()
{
    return translated("On your device, in the Settings > Device Connections screen, set the Use "
                      "Mobile Network switch to On.");
}
QString AllStrings::ErrorWanBusyDetail()
{
    return translated("SIP Error: 486 - <u>busy</u>");
}
QString AllStrings::ErrorWanIceFailed()
{
    return translated(
        "Can't connect. Please connect your device to a different Wi-Fi network, and try again. If "
        "your device still can't connect, try again using a USB cable.");
}
QString AllStrings::ErrorWanIceDetail()
{
    return translated("ICE negotiation - <u>network error</u>");
}
QString AllStrings::ErrorWanInvite()
{
    return translated("Can't connect. Please verify that you are connected to the internet. If "
                      "your device still can't connect, try again using a USB cable.");
}
QString AllStrings::ErrorAdapterNotFound()
{
    return translated(
        "Can’t find the network adapter for the Vantor Virtual Private Network. Please remove, "
        "then reinstall, the Vantor 10 Devedaz Software applications.");
}
QString AllStrings::ErrorQuickSettingsOff()
{
    return translated(
        "You must turn on Vantor Tessel from the Quick Settings menu on your device.");
}
QString AllStrings::ErrorITPolicyDisabled()
{
    return translated("Vantor Tessel is blocked by an IT Policy.");
}
QString AllStrings::ErrorAdarpCorpLiableDisabled()
{
    // Ends with a space that is part of the key.
    return translated("You cannot use Vantor Tessel with a work space only device when the "
                      "Advanced Data at Rest Protection (ADARP) rule is turned on. Contact your "
                      "administrator to use Vantor Tessel with your device. ");
}
QString AllStrings::ForgetDeviceButton()
{
    // Button and dialog title share one catalogue entry, so a translation has to suit both.
    return translated("Forget device");
}
QString AllStrings::ForgetDialogConfirmTitle()
{
    return translated("Forget device");
}
QString AllStrings::ForgetDialogConfirmLabel()
{
    return translated(
        "Are you sure you want to forget this device? You will need to pair it again to connect.");
}
QString AllStrings::HelpChooseTransportLink()
{
    return translated("How do I connect?");
}
QString AllStrings::HelpChooseTransportInfo()
{
    return translated("Connect your device to your computer using a USB cable, or connect both to "
                      "the same wireless network.");
}
QString AllStrings::LabelVexidWelcomeFormat1()
{
    // Comes back with %1 still in it; the caller fills in the name, as in
    // LabelVexidWelcomeFormat1().arg(name). Showing the result unfilled would put a bare "%1" on
    // the screen.
    return translated("Welcome %1");
}
QString AllStrings::LabelVexidRemainSignedInFormat1()
{
    return translated("Stay signed in as: %1");
}
QString AllStrings::LabelSelectDeviceToPair()
{
    return translated("Select the device you want to pair.");
}
QString AllStrings::LabelConnectingToDeviceFormat1()
{
    return translated("Connecting to %1");
}
QString AllStrings::LabelAuthenticatingFormat1()
{
    return translated("Authenticating with %1");
}
QString AllStrings::LabelConnectDeviceToContinue_WarningFormat1()
{
    // The placeholder stands in mid-sentence, so the name has to go in through arg() and not be
    // appended; translations may move it.
    return translated("Connect %1 to your computer using a USB cable to continue.");
}
QString AllStrings::LabelConnectWarningForWAN()
{
    return translated(
        "Connecting over the internet might be slower than a USB or wireless connection.");
}
QString AllStrings::LabelFailedToFindDevice()
{
    return translated("Can't find your device.");
}
QString AllStrings::LabelUnlockDevice()
{
    return translated("Unlock your device to continue.");
}
QString AllStrings::LabelDeviceLoginText()
{
    return translated("Enter your device password.");
}
QString AllStrings::LabelPromptConnect()
{
    return translated(
        "Connect your device to your computer using a USB cable, or over a wireless network.");
}
QString AllStrings::LabelPromptConnectOrSwitch()
{
    return translated("Click Connect or Switch Devices.");
}
QString AllStrings::LabelPromptConnectUsb()
{
    // SetupUsbAttach returns the same sentence, and one catalogue entry serves both.
    return translated("Connect your device to your computer using a USB cable.");
}
QString AllStrings::LabelPromptMaximumPasswordAttempts()
{
    return translated("Complete the instructions on your device to unlock it.");
}
QString AllStrings::LabelPromptPairDeviceFormat1()
{
    // This is rich text, so the device name becomes part of the HTML. A name containing "<" or "&"
    // has to be escaped before arg(), for example with toHtmlEscaped(), or it is read as markup.
    return translated("To pair Vantor Tessel with <strong>%1</strong>, confirm that the following "
                      "passkey matches the passkey on your device.");
}
QString AllStrings::LabelPromptPairDeviceWait()
{
    return translated("To continue, please accept the passkey on your device.");
}
QString AllStrings::LabelPromptRetryConnect()
{
    return translated("Click Connect to try again.");
}
QString AllStrings::LabelPromptWait()
{
    return translated("Please wait.");
}
QString AllStrings::LabelPromptWaitLong()
{
    return translated("Please wait. The connection might take up to a minute.");
}
QString AllStrings::LabelStatusDeviceLocked()
{
    return translated("Locked");
}
QString AllStrings::LabelStatusAuthenticating()
{
    return translated("Authenticating");
}
QString AllStrings::LabelStatusConnecting()
{
    return translated("Connecting");
}
QString AllStrings::LabelStatusPasswordInvalid()
{
    return translated("Incorrect password");
}
QString AllStrings::LabelStatusMaximumPasswordAttempts()
{
    return translated("Maximum attempts exceeded");
}
QString AllStrings::LabelStatusPairing()
{
    return translated("");
}
QString AllStrings::LabelStatusPairingWait()
{
    return translated("Pairing");
}
QString AllStrings::LabelStatusSearching()
{
    return translated("Searching");
}
QString AllStrings::LabelStatusRetryOne()
{
    // LabelStatusRetryTwo gives the same word, so the user cannot tell the two states apart. Code
    // has to compare the states themselves and not the texts shown.
    return translated("Retrying");
}
QString AllStrings::LabelStatusRetryTwo()
{
    return translated("Retrying");
}
QString AllStrings::LabelStatusAvailable()
{
    return translated("Available");
}
QString AllStrings::LabelStatusCurrentDevice()
{
    return translated("Current device");
}
QString AllStrings::LabelStatusDiscovering()
{
    return translated("Discovering");
}
QString AllStrings::LabelStatusStartOver()
{
    return translated("Start over");
}
QString AllStrings::LabelStatusTransportUsb()
{
    // SetupUsbTitle and Usb look up the same key.
    return translated("USB");
}
QString AllStrings::LabelStatusVexidAssociated()
{
    return translated("Associated with your Vantor ID");
}
QString AllStrings::LabelStatusVexidCurrentNotAssociated()
{
    return translated("This device isn't associated with your Vantor ID");
}
QString AllStrings::LabelStatusVexidAnyNotAssocitated()
{
    return translated("No device is associated with your Vantor ID");
}
QString AllStrings::LabelStatusP2pDisconnected()
{
    return translated("Disconnected");
}
QString AllStrings::LabelStatusP2pInitializing()
{
    return translated("Initializing");
}
QString AllStrings::LabelStatusP2pInitialized()
{
    // LabelStatusP2pEstablishingConnection returns the same sentence, so moving between these two
    // states does not change what is displayed.
    return translated("Establishing a secure connection");
}
QString AllStrings::LabelStatusP2pTunnelEstablished()
{
    return translated("Secure connection established");
}
QString AllStrings::LabelStatusP2pConnecting()
{
    return translated("Connecting");
}
QString AllStrings::LabelStatusP2pRequestingPeerInfo()
{
    return translated("Requesting peer information");
}
QString AllStrings::LabelStatusP2pEstablishingConnection()
{
    return translated("Establishing a secure connection");
}
QString AllStrings::LabelStatusP2pConnected()
{
    // Same key as Connected. LabelStatusP2pDisconnected and Disconnected are paired in the same
    // way.
    return translated("Connected");
}
QString AllStrings::LabelStatusUsbAttached()
{
    return translated("Attached");
}
QString AllStrings::LabelStatusUsbDetached()
{
    return translated("Detached");
}
QString AllStrings::LabelStatusVerifying()
{
    return translated("Verifying secure connection");
}
QString AllStrings::LabelStatusCellularDisabled()
{
    return translated("Mobile network disabled");
}
QString AllStrings::NotificationsForVantorLoomDisplayedRemotely()
{
    return translated("Notifications for Vantor Tessel are displayed on your computer.");
}
QString AllStrings::Open()
{
    return translated("Open");
}
QString AllStrings::OpenNotifications()
{
    return translated("Open Notifications");
}
QString AllStrings::Paired()
{
    return translated("Paired");
}
QString AllStrings::PairingAccept()
{
    return translated("Accept");
}
QString AllStrings::PairingReject()
{
    return translated("Reject");
}
QString AllStrings::PasswordLabel()
{
    return translated("Password");
}
QString AllStrings::PreparingSignInForVantorID()
{
    return translated("Preparing sign in for Vantor ID");
}
QString AllStrings::EnablingVantorId()
{
    return translated("Enabling Vantor ID");
}
QString AllStrings::ProductVersionFormat()
{
    // Takes one value although the method name gives no count; with "1.2" it reads "Version 1.2".
    return translated("Version %1");
}
QString AllStrings::Reconnect()
{
    return translated("Reconnect");
}
QString AllStrings::Reconnecting()
{
    return translated("Reconnecting");
}
QString AllStrings::RememberMe()
{
    return translated("Remember me");
}
QString AllStrings::SendTo()
{
    return translated("Send to");
}
QString AllStrings::SetupDevicePrompt()
{
    return translated("Set up your device");
}
QString AllStrings::SetupUsbTitle()
{
    return translated("USB");
}
QString AllStrings::SetupNetworkTitle()
{
    return translated("Wireless network");
}
QString AllStrings::SetupHelpInfo()
{
    return translated("Choose how to connect your device to your computer.");
}
QString AllStrings::SetupUsbAttach()
{
    return translated("Connect your device to your computer using a USB cable.");
}
QString AllStrings::SetupNetworkAttach()
{
    return translated("Connect your device and your computer to the same wireless network.");
}
QString AllStrings::SignIn()
{
    return translated("Sign in");
}
QString AllStrings::SignOut()
{
    return translated("Sign out");
}
QString AllStrings::SignOutFormat1()
{
    return translated("Sign out %1");
}
QString AllStrings::SkipToRemainSignedInAsFormat1()
{
    // The name ends the English sentence, but a translation may place %1 elsewhere, so nothing
    // should rely on its position.
    return translated("Skip to stay signed in as %1");
}
QString AllStrings::StartOverButton()
{
    return translated("Start Over");
}
QString AllStrings::Submit()
{
    return translated("Submit");
}
QString AllStrings::SuccessfullyConnectedToFormat1()
{
    return translated("Successfully connected to %1");
}
QString AllStrings::SwitchDevicesButton()
{
    return translated("Switch Devices");
}
QString AllStrings::SwitchButNoDevicesAvailable()
{
    return translated("No other devices are available.");
}
QString AllStrings::ToInternalBeta()
{
    return translated("To internal beta");
}
QString AllStrings::ToMyDevedaz()
{
    return translated("To my computer");
}
QString AllStrings::ToMyself()
{
    return translated("To myself");
}
QString AllStrings::TooltipVexidSignIn()
{
    return translated("Sign in with your Vantor ID");
}
QString AllStrings::TrayIconToolTip()
{
    return translated("Open Vantor Tessel");
}
QString AllStrings::Unlock()
{
    return translated("Unlock");
}
QString AllStrings::Usb()
{
    return translated("USB");
}
QString AllStrings::UsernameLabel()
{
    return translated("Username");
}
QString AllStrings::VersionFormat3()
{
    // The pattern goes through the catalogue like any other text, and MinimumOsVersion builds on
    // it. A translation has to keep all three placeholders, or arg() has nowhere to put a value.
    return translated("%1.%2.%3");
}
QString AllStrings::TipSipError480()
{
    // Names "Troubleshooting" in the sentence, which is the text of TroubleshootingLink. A
    // translation has to use the same word in both, or the user looks for a link that is not
    // there.
    return translated(
        "<p>Your device isn’t registered with the Vantor server (SIP).</p><p>To learn how to "
        "configure your device to register with the server, click Troubleshooting</p>");
}
QString AllStrings::TipSipError603()
{
    return translated(
        "<p>Your device did not allow the connection, or the Vantor server (KORV) does not have "
        "the latest IP address for your device.</p><p>The device IP address changes when the "
        "device restarts, and might take a few minutes to update.</p><p>Try to connect again, or "
        "if you receive this message again, click Troubleshooting.</p>");
}
QString AllStrings::TipSipError486()
{
    return translated("<p>Your device didn’t allow the connection, or the network traffic is too "
                      "high.</p><p>Try again later, or to verify that your device is configured to "
                      "allow connections, click Troubleshooting.</p>");
}
QString AllStrings::TipIceError()
{
    return translated("<p>Your device might not be able to connect because the network traffic is "
                      "high or because your device or computer is on a network that prevents "
                      "connections.</p><p>You can try to connect again, or you can connect to a "
                      "different Wi-Fi network, and try again.</p>");
}
QString AllStrings::TroubleshootingLink()
{
    return translated("Troubleshooting");
}
QString AllStrings::WarningProblemOccurred()
{
    return translated("A problem occurred.");
}
QString AllStrings::AutoUpdateBalloon()
{
    return translated("An update is available for Vantor Tessel.");
}
QString AllStrings::AutoUpdateMenuItem()
{
    return translated("Update Vantor Tessel");
}
QString AllStrings::ProxyCredentialPrompt()
{
    // Needs the server name through arg(), though the method name does not say so. The quotes
    // around it are already in the text.
    return translated("The proxy server '%1' requires a username and password.");
}
QString AllStrings::AlwaysForExtensionFormat1()
{
    // The dot is already in the text, so pass the extension without one: "pdf" gives "Always for
    // .pdf", while ".pdf" would show two dots.
    return translated("Always for .%1");
}
QString AllStrings::CancelMnemonic()
{
    // The "&" makes the next letter the keyboard shortcut in buttons and menus; elsewhere it would
    // appear as a plain character. Cancel has the same word without it, under its own key.
    // Translations choose their own letter, which should not clash with another in the same
    // dialog.
    return translated("&Cancel");
}
QString AllStrings::YesMnemonic()
{
    return translated("&Yes");
}
QString AllStrings::UntrustedFileWarning()
{
    return translated("Opening a file from an untrusted source might be harmful to your computer.  "
                      "Do you want to continue?");
}
QString AllStrings::DevelopmentTeam()
{
    return translated("Development Team");
}
QString AllStrings::StartOnUsbDeviceConnection()
{
    return translated("Start On USB Device Connection");
}
QString AllStrings::DashboardWindowTitle()
{
    // Window titles are whole texts rather than a name joined to ProductName, so a translation can
    // change the order and the separator.
    return translated("Dashboard - Vantor Tessel");
}
QString AllStrings::MailroomWindowTitle()
{
    return translated("Mailroom - Vantor Tessel");
}
QString AllStrings::ParleyWindowTitle()
{
    return translated("Parley - Vantor Tessel");
}
QString AllStrings::CalendarWindowTitle()
{
    return translated("Calendar - Vantor Tessel");
}
QString AllStrings::ContactsWindowTitle()
{
    return translated("Contacts - Vantor Tessel");
}
QString AllStrings::FileManagerWindowTitle()
{
    return translated("File Manager - Vantor Tessel");
}
QString AllStrings::ProductName()
{
    return translated("Vantor Tessel");
}
// The count only selects the plural form of the translation. Qt would fill in %n by itself but not
// %1, so the number has to be passed a second time: DevicesSetUpWithVexidFormat1(3).arg(3).
// Without a catalogue the English "device(s)" serves for any count. The <br> needs a rich text
// label.
QString AllStrings::DevicesSetUpWithVexidFormat1(int count)
{
    return QCoreApplication::translate(
        kContext,
        "You have set up %1 device(s) with Vantor Tessel and this Vantor ID.<br>Choose the device "
        "you want to connect to or start again.",
        "", count);
}
QString AllStrings::VexidAssociatedDevicesFormat1(int count)
{
    // Calls translate directly because the helper translated() has no parameter for a count. The
    // context has to be the same one, or the lookup misses.
    return QCoreApplication::translate(
        kContext,
        "This Vantor ID is associated with %1 device(s).<br>Click forget device to remove it from "
        "your desktop or start again.",
        "", count);
}

QString AllStrings::MinimumOsVersion()
{
    // Each arg() fills the lowest placeholder left: "10.%2.%3", then "10.3.%3", then "10.3.0". The
    // result is for display; comparing versions as text would go wrong, since "9" sorts after
    // "10".
    return VersionFormat3().arg(10).arg(3).arg(0);
}

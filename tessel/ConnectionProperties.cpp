/*
 * Stores what the connection page shows and announces each change by signal. Single values share
 * one setter pattern, made by a macro: store, then emit. Composed texts are not stored; their
 * getters build them at each read from a format in AllStrings and the current fields. A setter
 * whose field feeds such texts is therefore written out by hand, so that it can also emit the
 * signals of those texts.
 */
#include "ConnectionProperties.h"

#include "AllStrings.h"
#include "AppSettings.h"
#include "Version.h"

ConnectionProperties::ConnectionProperties(QObject *parent) : QObject(parent) {}

// Built from m_vexidEmail at each read. It has no signal of its own, so a reader takes
// signal_VexidEmailChanged as the cue to read it again.
QString ConnectionProperties::vexidEmailString() const
{
    return AllStrings::LabelVexidRemainSignedInFormat1().arg(m_vexidEmail);
}

QString ConnectionProperties::connectedString() const
{
    return AllStrings::SuccessfullyConnectedToFormat1().arg(m_deviceFriendlyName);
}

// The field keeps the plain name and escaping happens only here. A name escaped before
// setDeviceFriendlyName() would be escaped twice.
QString ConnectionProperties::pairingPromptString() const
{
    // The prompt carries markup of its own; the name is the phone's.
    return AllStrings::LabelPromptPairDeviceFormat1().arg(m_deviceFriendlyName.toHtmlEscaped());
}

// The count is used twice: first to choose the format, so the wording can depend on it, then to
// fill the placeholder. With three devices both get 3.
QString ConnectionProperties::chooseDeviceTitle() const
{
    return AllStrings::DevicesSetUpWithVexidFormat1(m_deviceCount).arg(m_deviceCount);
}

QString ConnectionProperties::editDeviceTitle() const
{
    return AllStrings::VexidAssociatedDevicesFormat1(m_deviceCount).arg(m_deviceCount);
}

QString ConnectionProperties::productVersionInfo() const
{
    return AllStrings::ProductVersionFormat().arg(Version::applicationVersion().toString());
}

// Asks the settings at each call and keeps no copy.
QString ConnectionProperties::helpUrl() const
{
    return AppSettings::instance().helpUrl();
}

QString ConnectionProperties::troubleshootingUrl() const
{
    return AppSettings::instance().troubleshootingUrl();
}

// The value is stored before the signal because a directly connected slot runs inside emit and
// reads it back through the getter. There is no comparison with the old value, so setting the same
// state twice emits twice.
#define VANTOR_SETTER(function, type, member, signal)                                              \
    void ConnectionProperties::function(type value)                                                \
    {                                                                                              \
        member = value;                                                                            \
        emit signal();                                                                             \
    }

VANTOR_SETTER(setConnectionError, bool, m_isConnectionError, signal_ConnectionErrorChanged)
VANTOR_SETTER(setPasswordWarning, bool, m_isPasswordWarning, signal_PasswordWarningChanged)
VANTOR_SETTER(setDefaultAvailable, bool, m_isDefaultAvailable, signal_DefaultAvailableChanged)
VANTOR_SETTER(setPairEnabled, bool, m_isPairEnabled, signal_PairEnabledChanged)
VANTOR_SETTER(setVexidSignedIn, bool, m_isVexidSignedIn, signal_VexidSignedInChanged)
VANTOR_SETTER(setShowVexidLoginLink, bool, m_showVexidLoginLink, signal_ShowVexidLoginLinkChanged)
VANTOR_SETTER(setHideRememberMe, bool, m_hideRememberMe, signal_HideRememberMeChanged)
VANTOR_SETTER(setState, const QString &, m_state, signal_StateChanged)
VANTOR_SETTER(setLoginStatus, const QString &, m_loginStatus, signal_LoginStatusChanged)
VANTOR_SETTER(setPairingCode, const QString &, m_pairingCode, signal_PairingCodeChanged)
VANTOR_SETTER(setLoginPrompt, const QString &, m_loginPrompt, signal_LoginPromptChanged)
VANTOR_SETTER(setVexidDisplayName, const QString &, m_vexidDisplayName,
              signal_VexidDisplayNameChanged)
VANTOR_SETTER(setVexidEmail, const QString &, m_vexidEmail, signal_VexidEmailChanged)
VANTOR_SETTER(setErrorCode, int, m_errorCode, signal_ErrorCodeChanged)
VANTOR_SETTER(setErrorCodeAuxArg, const QString &, m_errorCodeAuxArg, signal_ErrorCodeAuxArgChanged)
VANTOR_SETTER(setTransportCode, int, m_transportCode, signal_TransportCodeChanged)
VANTOR_SETTER(setBackActionCode, int, m_backActionCode, signal_BackActionCodeChanged)
VANTOR_SETTER(setForwardActionCode, int, m_forwardActionCode, signal_ForwardActionCodeChanged)
VANTOR_SETTER(setVexidErrorMessage, const QString &, m_vexidErrorMessage,
              signal_VexidErrorMessageChanged)

#undef VANTOR_SETTER

void ConnectionProperties::setDeviceFriendlyName(const QString &value)
{
    // Stored first, since connectedString() and pairingPromptString() are built from this name and
    // may be read by slots of any signal below.
    m_deviceFriendlyName = value;
    emit signal_DeviceFriendlyNameChanged();
    emit signal_ConnectedStringChanged();
    emit signal_PairingPromptStringChanged();
}

// Emits nothing, as errorString has no NOTIFY signal. Write it before a setter whose signal makes
// the page read it.
void ConnectionProperties::setErrorString(const QString &value)
{
    m_errorString = value;
}

void ConnectionProperties::setAvailableDevices(const QString &json, int count)
{
    // Both fields change before the first signal, so a slot that reads a title while handling the
    // list change finds the new count.
    m_availableDevices = json;
    m_deviceCount = count;
    emit signal_AvailableDevicesChanged();
    emit signal_ChooseDeviceTitleChanged();
    emit signal_EditDeviceTitleChanged();
}

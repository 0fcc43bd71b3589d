/*
 * Publishes the values of the connection page as Qt properties, which script looks up by name at
 * run time, so a renamed property needs the same change in the page. A property reads through its
 * getter and, where a WRITE is given, can be assigned through the same setter that C++ code uses.
 * Some getters return a stored field; others compose a text from fields and have no setter. Such a
 * text changes when its source field is written, and where it has a signal, the setter of that
 * field emits it.
 */
#pragma once

#include <QObject>
#include <QString>

// What the connection page shows: the screen to show, status and prompt texts,
// the pairing code, the device list, the account's name and e-mail, error and
// transport codes and the back and forward actions. The connection flow writes
// it; the page reads it as "qtProperties" and connects to its signals. Every
// write function emits its signal each time, also when nothing changed, so the
// page re-renders on a repeated state.
//
// Composed texts that the page shows as markup (the pairing prompt) take the
// device name escaped: the name comes from the phone.
class ConnectionProperties : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isConnectionError READ isConnectionError WRITE setConnectionError NOTIFY
                   signal_ConnectionErrorChanged)
    Q_PROPERTY(bool isPasswordWarning READ isPasswordWarning WRITE setPasswordWarning NOTIFY
                   signal_PasswordWarningChanged)
    Q_PROPERTY(bool isDefaultAvailable READ isDefaultAvailable WRITE setDefaultAvailable NOTIFY
                   signal_DefaultAvailableChanged)
    Q_PROPERTY(
        bool isPairEnabled READ isPairEnabled WRITE setPairEnabled NOTIFY signal_PairEnabledChanged)
    Q_PROPERTY(bool isVexidSignedIn READ isVexidSignedIn WRITE setVexidSignedIn NOTIFY
                   signal_VexidSignedInChanged)
    Q_PROPERTY(bool showVexidLoginLink READ showVexidLoginLink WRITE setShowVexidLoginLink NOTIFY
                   signal_ShowVexidLoginLinkChanged)
    Q_PROPERTY(bool hideRememberMe READ hideRememberMe WRITE setHideRememberMe NOTIFY
                   signal_HideRememberMeChanged)
    Q_PROPERTY(QString state READ state WRITE setState NOTIFY signal_StateChanged)
    Q_PROPERTY(
        QString loginStatus READ loginStatus WRITE setLoginStatus NOTIFY signal_LoginStatusChanged)
    Q_PROPERTY(
        QString pairingCode READ pairingCode WRITE setPairingCode NOTIFY signal_PairingCodeChanged)
    Q_PROPERTY(
        QString loginPrompt READ loginPrompt WRITE setLoginPrompt NOTIFY signal_LoginPromptChanged)
    Q_PROPERTY(QString deviceFriendlyName READ deviceFriendlyName WRITE setDeviceFriendlyName NOTIFY
                   signal_DeviceFriendlyNameChanged)
    Q_PROPERTY(QString availableDevices READ availableDevices NOTIFY signal_AvailableDevicesChanged)
    Q_PROPERTY(QString vexidDisplayName READ vexidDisplayName WRITE setVexidDisplayName NOTIFY
                   signal_VexidDisplayNameChanged)
    Q_PROPERTY(
        QString vexidEmail READ vexidEmail WRITE setVexidEmail NOTIFY signal_VexidEmailChanged)
    Q_PROPERTY(QString vexidEmailString READ vexidEmailString)
    Q_PROPERTY(
        QString vexidErrorMessage READ vexidErrorMessage NOTIFY signal_VexidErrorMessageChanged)
    Q_PROPERTY(QString connectedString READ connectedString NOTIFY signal_ConnectedStringChanged)
    Q_PROPERTY(QString pairingPromptString READ pairingPromptString NOTIFY
                   signal_PairingPromptStringChanged)
    Q_PROPERTY(QString errorString READ errorString WRITE setErrorString)
    Q_PROPERTY(
        QString chooseDeviceTitle READ chooseDeviceTitle NOTIFY signal_ChooseDeviceTitleChanged)
    Q_PROPERTY(QString editDeviceTitle READ editDeviceTitle NOTIFY signal_EditDeviceTitleChanged)
    Q_PROPERTY(QString productVersionInfo READ productVersionInfo)
    Q_PROPERTY(QString helpUrl READ helpUrl)
    Q_PROPERTY(QString troubleshootingUrl READ troubleshootingUrl)
    Q_PROPERTY(int errorCode READ errorCode WRITE setErrorCode NOTIFY signal_ErrorCodeChanged)
    Q_PROPERTY(QString errorCodeAuxArg READ errorCodeAuxArg WRITE setErrorCodeAuxArg NOTIFY
                   signal_ErrorCodeAuxArgChanged)
    Q_PROPERTY(int warningCode READ warningCode NOTIFY signal_WarningCodeChanged)
    Q_PROPERTY(int transportCode READ transportCode WRITE setTransportCode NOTIFY
                   signal_TransportCodeChanged)
    Q_PROPERTY(int backActionCode READ backActionCode WRITE setBackActionCode NOTIFY
                   signal_BackActionCodeChanged)
    Q_PROPERTY(int forwardActionCode READ forwardActionCode WRITE setForwardActionCode NOTIFY
                   signal_ForwardActionCodeChanged)
public:
    // Emits nothing: a new object simply has the initial values given at the fields, so a reader
    // that connects later should read once before it waits for signals.
    explicit ConnectionProperties(QObject *parent = nullptr);

    bool isConnectionError() const { return m_isConnectionError; }
    bool isPasswordWarning() const { return m_isPasswordWarning; }
    bool isDefaultAvailable() const { return m_isDefaultAvailable; }
    bool isPairEnabled() const { return m_isPairEnabled; }
    bool isVexidSignedIn() const { return m_isVexidSignedIn; }
    bool showVexidLoginLink() const { return m_showVexidLoginLink; }
    bool hideRememberMe() const { return m_hideRememberMe; }
    // Strings are returned by value. QString shares its data between copies, so this is cheap, and
    // the caller's copy stays as it was when the setter runs again.
    QString state() const { return m_state; }
    QString loginStatus() const { return m_loginStatus; }
    QString pairingCode() const { return m_pairingCode; }
    QString loginPrompt() const { return m_loginPrompt; }
    QString deviceFriendlyName() const { return m_deviceFriendlyName; }
    QString availableDevices() const { return m_availableDevices; }
    QString vexidDisplayName() const { return m_vexidDisplayName; }
    QString vexidEmail() const { return m_vexidEmail; }
    QString vexidEmailString() const;
    QString vexidErrorMessage() const { return m_vexidErrorMessage; }
    // Follows the device name: setDeviceFriendlyName() emits the signal for this text and for the
    // pairing prompt.
    QString connectedString() const;
    QString pairingPromptString() const;
    QString errorString() const { return m_errorString; }
    // Both titles depend on the device count alone, so they change through setAvailableDevices()
    // and have no setter.
    QString chooseDeviceTitle() const;
    QString editDeviceTitle() const;
    // Declared without a NOTIFY signal, like the two addresses below: the page gets the value at
    // the time it reads and hears of no later change.
    QString productVersionInfo() const;
    // The help and troubleshooting addresses of the settings.
    QString helpUrl() const;
    QString troubleshootingUrl() const;
    int errorCode() const { return m_errorCode; }
    QString errorCodeAuxArg() const { return m_errorCodeAuxArg; }
    int warningCode() const { return m_warningCode; }
    int transportCode() const { return m_transportCode; }
    int backActionCode() const { return m_backActionCode; }
    int forwardActionCode() const { return m_forwardActionCode; }
    // For C++ callers only. It is not a property, so script learns the number from the titles or
    // from the list itself.
    int deviceCount() const { return m_deviceCount; }

    // These setters emit even when the value is unchanged. A slot directly connected to a signal
    // must not write the same property back, as each write would emit again and the calls would
    // never end.
    void setConnectionError(bool value);
    void setPasswordWarning(bool value);
    void setDefaultAvailable(bool value);
    void setPairEnabled(bool value);
    void setVexidSignedIn(bool value);
    void setShowVexidLoginLink(bool value);
    void setHideRememberMe(bool value);
    // The signal goes out during this call, and the page renders on it. Write the other values a
    // screen needs first, or the page may draw the new screen with the old ones.
    void setState(const QString &value);
    void setLoginStatus(const QString &value);
    void setPairingCode(const QString &value);
    void setLoginPrompt(const QString &value);
    // Emits three signals, one for the name and one for each of the two texts built from it. Pass
    // the name as it is, without escaping.
    void setDeviceFriendlyName(const QString &value);
    void setVexidDisplayName(const QString &value);
    void setVexidEmail(const QString &value);
    // The one setter here that emits no signal; the text is seen when the page next reads it.
    void setErrorString(const QString &value);
    void setErrorCode(int value);
    // Code and argument are separate writes. A slot that reads both on signal_ErrorCodeChanged
    // gets the argument stored at that moment, so set the argument before the code. With the
    // reverse order it would combine the new code with the argument of the previous error.
    void setErrorCodeAuxArg(const QString &value);
    void setTransportCode(int value);
    void setBackActionCode(int value);
    void setForwardActionCode(int value);

    // The device list of the choose and switch screens: a JSON array text and
    // the number of devices in it.
    void setAvailableDevices(const QString &json, int count);
    // Not named as WRITE in the property, so script can read the message but not assign it.
    void setVexidErrorMessage(const QString &text);

signals:
    // The signals carry no value; a receiver calls the getter. When delivery is queued, it
    // therefore sees the value current at that time, which may be newer than the one that caused
    // the signal. Each name must match the NOTIFY entry of its property exactly, or moc rejects
    // the class.
    void signal_StateChanged();
    void signal_LoginStatusChanged();
    void signal_ConnectionErrorChanged();
    void signal_DefaultAvailableChanged();
    void signal_DeviceFriendlyNameChanged();
    void signal_PairingCodeChanged();
    void signal_PasswordWarningChanged();
    void signal_LoginPromptChanged();
    void signal_PairEnabledChanged();
    void signal_AvailableDevicesChanged();
    void signal_VexidDisplayNameChanged();
    void signal_VexidEmailChanged();
    void signal_VexidErrorMessageChanged();
    void signal_VexidSignedInChanged();
    void signal_ErrorCodeChanged();
    void signal_ErrorCodeAuxArgChanged();
    void signal_WarningCodeChanged();
    void signal_ShowVexidLoginLinkChanged();
    // Emitted along with signal_DeviceFriendlyNameChanged, as is
    // signal_PairingPromptStringChanged, so a page element showing only the composed text need not
    // know which field it comes from.
    void signal_ConnectedStringChanged();
    void signal_TransportCodeChanged();
    void signal_PairingPromptStringChanged();
    void signal_BackActionCodeChanged();
    void signal_ForwardActionCodeChanged();
    // Emitted by setAvailableDevices() on every list, even if the number of devices stayed the
    // same.
    void signal_ChooseDeviceTitleChanged();
    void signal_EditDeviceTitleChanged();
    void signal_HideRememberMeChanged();

private:
    // The flags start as false and the numbers below as 0, so a read before the first write gives
    // a defined value.
    bool m_isConnectionError = false;
    bool m_isPasswordWarning = false;
    bool m_isDefaultAvailable = false;
    bool m_isPairEnabled = false;
    bool m_showVexidLoginLink = false;
    bool m_isVexidSignedIn = false;
    bool m_hideRememberMe = false;
    QString m_state;
    QString m_loginStatus;
    QString m_pairingCode;
    QString m_loginPrompt;
    // Kept exactly as passed in. Escape it where markup is composed, not here, since
    // deviceFriendlyName() hands out the same text.
    QString m_deviceFriendlyName;
    // Holds JSON only after the first setAvailableDevices(). Until then it is an empty string,
    // which is not the same as an empty JSON array.
    QString m_availableDevices;
    QString m_vexidDisplayName;
    QString m_vexidEmail;
    QString m_vexidErrorMessage;
    QString m_errorString;
    QString m_errorCodeAuxArg;
    // The codes pass through as plain int. This class neither checks their range nor interprets
    // them, so writer and page must agree on the meaning.
    int m_errorCode = 0;
    int m_warningCode = 0;
    int m_transportCode = 0;
    // Written only together with m_availableDevices. Nothing compares it with the JSON, so the
    // caller has to pass the matching number: a list of two devices goes with 2, an empty array
    // with 0.
    int m_deviceCount = 0;
    int m_backActionCode = 0;
    int m_forwardActionCode = 0;
};

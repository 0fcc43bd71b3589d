/*
 * Defines the names that page script can use on the bridge, so renaming a property, invokable or
 * signal here breaks the pages that use it. Properties carry window state, invokables carry
 * requests to the window, and signals carry news from it. Of the properties, limitedConnectivity
 * alone has a NOTIFY signal; changes to the others are not announced through the property. Login
 * token, logout and remember-me state are reached by invokable getters and setters instead of
 * properties.
 */
#pragma once

#include <QObject>
#include <QString>

// A forward declaration is enough for the pointer below; the .cpp includes the full class, which
// it needs for the connections and calls.
class TesselWindow;

// The page bridge object "qtWindow": what page script sees of its web window.
// It forwards every call to the window and re-emits the window's signals, so
// pages see one stable set of members whatever window they run in.
class QtWindow : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale WRITE setLocale)
    Q_PROPERTY(bool limitedConnectivity READ limitedConnectivity NOTIFY limitedConnectivityChanged)
    Q_PROPERTY(int personalTokenExpiry READ personalTokenExpiry)
    Q_PROPERTY(bool passwordProtected READ passwordProtected)
    Q_PROPERTY(bool dashboardIsLoaded READ dashboardIsLoaded WRITE setDashboardIsLoaded)
public:
    // window must not be null, since the forwarding methods use it unchecked.
    explicit QtWindow(TesselWindow *window);
    ~QtWindow() override;

    QString locale() const;
    void setLocale(const QString &locale);
    bool limitedConnectivity() const;
    int personalTokenExpiry() const;
    bool passwordProtected() const;
    bool dashboardIsLoaded() const;
    void setDashboardIsLoaded(bool loaded);

    Q_INVOKABLE bool isDevedazTessel() const;
    Q_INVOKABLE void authTokenRenewedPersonal();
    Q_INVOKABLE void authTokenEnterpriseLogin(const QString &token);
    Q_INVOKABLE void authTokenExpiredPersonal();
    Q_INVOKABLE void authTokenExpiredEnterprise();
    Q_INVOKABLE void triggerAction(int webAction);
    Q_INVOKABLE void setCurrentFrame(int x, int y);
    Q_INVOKABLE void setDesiredPage(const QString &relativeUrl);
    Q_INVOKABLE QString showSaveDialog(const QString &fileName);
    Q_INVOKABLE QString showSaveFolderDialog();
    Q_INVOKABLE void displayNativeFilePicker(const QString &fileDestination);
    Q_INVOKABLE void dashboardLoadFailed();
    Q_INVOKABLE void openUrlInDevedazBrowser(const QString &url);
    Q_INVOKABLE void openUrlInWorkBrowser(const QString &url);
    // Without Q_INVOKABLE page script could not call this; the same holds for the other plain
    // methods in this block.
    Q_INVOKABLE void disconnect();
    Q_INVOKABLE void requestNativeFileTransfer(const QString &jsonFilePaths);
    Q_INVOKABLE QString getTransferStatus();
    Q_INVOKABLE void nativeTransferControl(const QString &command, int transferId,
                                           const QString &sourceName);
    Q_INVOKABLE QString loginToken() const;
    Q_INVOKABLE void setLoginToken(const QString &lToken);
    Q_INVOKABLE bool logoutOnDisconnect() const;
    Q_INVOKABLE void setLogoutOnDisconnect(bool isLogoutOnDiscconnect);
    Q_INVOKABLE bool rememberMeSelected() const;
    Q_INVOKABLE void setRememberMeSelected(bool isRememberMeSelected);
    Q_INVOKABLE QString getStorageValue(const QString &key);
    Q_INVOKABLE void setStorageValue(const QString &key, const QString &value);

signals:
    void authTokenPersonalExpired();
    void authTokenPersonalRenewed();
    void authTokenEnterpriseExpired();
    // Unlike the personal counterpart, this one carries the new token, so the window's signal must
    // supply a string too.
    void authTokenEnterpriseRenewed(const QString &token);
    // Also the NOTIFY signal of the limitedConnectivity property; the argument is the new state.
    void limitedConnectivityChanged(bool limitedConnectivity);
    void attachmentProgressChanged(qulonglong percent, const QString &fileName);
    void navigateToRoute(const QString &service, const QString &url);
    void mailToLinkClicked(const QString &mailToLink);
    void moduleStart(const QString &moduleName);
    void fileTransferProgressChanged(const QString &FileTransInfo);
    // Sent by this object itself through nativeTransferControl(), not relayed from the window.
    void fileTransferControlCommand(const QString &command, int transferId, const QString &value);

private:
    // Not owned: the window is this object's parent. Set once in the constructor and never
    // changed.
    TesselWindow *m_window;
};

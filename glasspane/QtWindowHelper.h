#pragma once

#include "BridgeMessages.h"
#include "QtWindowProperties.h"

#include <QObject>

#include <optional>

// Turns the page method messages of Glasspane's pages into Qt signals, and
// owns Glasspane's window properties. One per process.
//
// A message is acted on only when it comes from a page of the phone (https on
// the phone's host, port 2708) and matches its row of the bridge table; any
// other is logged by name and dropped.
class QtWindowHelper : public QObject
{
    Q_OBJECT
public:
    explicit QtWindowHelper(QObject *parent = nullptr);

    QtWindowProperties *properties() const { return m_properties; }

    // The host of the phone's pages, as the base URL gives it. Until it is
    // set, no page is trusted.
    void setPhoneHost(const QString &host) { m_phoneHost = host; }
    QString phoneHost() const { return m_phoneHost; }

    void handleMessage(const BridgeMessage &message);
    // A position as text: a string gives itself, a boolean "true" or "false",
    // anything else "".
    static QString stringArgument(const BridgeMessage &message, int position);

    // "QtProperties" with the properties as they are now, unless exactly that
    // text was the last one this gave: the same value twice sends nothing.
    std::optional<BridgeMessage> propertiesMessageIfChanged();

signals:
    void v8Disconnect();
    void authTokenPersonalRenewed();
    void authTokenEnterpriseLogin(const QString &token);
    void authTokenEnterpriseRenewed(const QString &token);
    void authTokenEnterpriseExpiryWarning(int msRemaining);
    void authTokenEnterpriseExpired();
    void dashboardLoaded(bool success);
    void devedazHttpLinkClicked(const QString &url);
    void workHttpLinkClicked(const QString &url);
    void downloadAttachment(const QString &url);
    void start(const QString &user, const QString &pass, const QString &url);
    void stop();
    void openUrl(const QString &url);
    void showSaveDialogAsync(const QString &name);
    void showSaveFolderDialogAsync();
    void requestNativeFileTransfer(const QString &notifyString);
    void nativeTransferControl(const QString &command, int transferId, const QString &value);
    void logoutOnDisconnectChanged(bool logout);
    void settingSet(const QString &setting, const QString &value);
    void storageValueSet(const QString &storage, const QString &value);
    void rememberMeSelectedChanged(bool remember);
    void displayNativeFilePicker(const QString &fileDestination);

private:
    QtWindowProperties *m_properties;
    QString m_phoneHost;
    QByteArray m_lastSentProperties;
};

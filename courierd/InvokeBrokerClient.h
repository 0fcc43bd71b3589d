#pragma once

#include "CredentialPayload.h"
#include "InvokeClient.h"
#include "ServiceRecord.h"

#include <QList>

class BrowserProcessMonitor;
class InvokeServer;
class LocalSocket;
class TcpServer;
namespace Courierd {
class PlatformIntegration;
}

// Courierd's end of one connection: carries out the invoke commands its peer
// sends against the broker's shared objects, forwards app messages to other
// clients and pushes to its peer what those objects announce.
//
// Each command is served only to the kind of client it is meant for: Tessel
// (the named socket) or a viewer (a pipe pair); other senders are refused
// with a log line.
class InvokeBrokerClient : public InvokeClient
{
    Q_OBJECT
public:
    enum SenderKind
    {
        TesselSender = 1,
        ViewerSender = 2,
        AnySender = TesselSender | ViewerSender
    };

    // Takes over the connected socket; the client gets a fresh id.
    InvokeBrokerClient(LocalSocket *socket, InvokeServer *invokeServer, TcpServer *tcpServer,
                       Courierd::PlatformIntegration *platform, BrowserProcessMonitor *browser,
                       QObject *parent = nullptr);

    // Commands this class does not carry out itself.
    virtual void handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &command);

    virtual bool isViewer() const { return false; }
    // Who may send a command to the broker.
    static SenderKind allowedSenders(InvokeClient::InvokeMessageId id);

    // The id reserved for the viewer on this connection and the id of the
    // client that launched it (0 when none); command 2 must confirm exactly
    // these.
    void setLaunchReservation(int reservedClientId, int launcherClientId);
    int reservedClientId() const { return m_reservedClientId; }

public slots:
    void handleCommand(InvokeClient::InvokeMessageId id, const QJsonObject &command);
    void pairedHostChanged();
    void pairedHostListChanged(const QList<ServiceRecord> &records);
    void nginxCredentialsChanged();
    void clientRemoved(int clientId, int remainder);
    void browserActiveChanged(bool active);
    void browserLaunchFailed(int error);

protected:
    void handleLaunchApp(QJsonObject command);
    void handleLaunchAppConfirmation(const QJsonObject &command);
    void handleAppMessage(const QJsonObject &command);
    void handlePairedHostListRequest();
    void handleSetCurrentDevice(const QJsonObject &command);
    void handleNginxCredentials(const QJsonObject &command);
    void handleNginxCredentialsRequest();
    void handleRefreshPeerDevices();
    void handleViewerCacheCleared(const QJsonObject &command);
    void handleGetDevedazCert();
    void handleSetSettings(const QJsonObject &command);
    void handleSetAutostart(const QJsonObject &command);
    void handleWorkspaceUnlocked(const QJsonObject &command);
    void handleMoveFile(const QJsonObject &command);
    void handleStartBrowser(const QJsonObject &command);
    void handleStopBrowser();
    void handleHello(const QJsonObject &command);
    void handleOpenUrl(const QJsonObject &command);

    InvokeServer *m_invokeServer;
    TcpServer *m_tcpServer;
    Courierd::PlatformIntegration *m_platform;
    BrowserProcessMonitor *m_browserMonitor;

private:
    int m_reservedClientId = 0;
    int m_launcherClientId = 0;
    bool m_confirmed = false;
    // This client started the work browser, which has not come up yet.
    bool m_awaitingBrowser = false;
    // The credentials this client was sent last (command 7), and whether the
    // viewer on it asked for them (command 10).
    CredentialPayload m_sentCredentials;
    bool m_credentialsSent = false;
    bool m_credentialsAsked = false;
};

// The broker client of a viewer connection: adds the shell launch.
class InvokeBrokerClientEx : public InvokeBrokerClient
{
    Q_OBJECT
public:
    using InvokeBrokerClient::InvokeBrokerClient;

    void handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &command) override;
    bool isViewer() const override { return true; }

    void openShellUrl(const QJsonObject &command);
};

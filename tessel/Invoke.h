#pragma once

#include "InvokeClient.h"
#include "TesselDevice.h"

#include <QJsonObject>
#include <QMutex>
#include <QTimer>
#include <QUrl>

#include <optional>

// Tessel's link to the invoke broker: the commands Tessel sends and the
// broker's commands turned into signals. The link is made by a
// SameUserClientHelper, so nothing leaves before the broker's end is known to
// run as this user.
//
// When an established link closes (the broker ended), linkLost() is emitted;
// commands sent until a new link is ready are dropped with a log line. A new
// link is made with attemptLink(); restoreBrokerState() then tells the new
// broker what the lost one knew.
class Invoke : public InvokeClient
{
    Q_OBJECT
public:
    static constexpr int kHandshakeRounds = 10;
    static constexpr int kHandshakeWaitMs = 500;

    explicit Invoke(LocalClientHelper *helper = nullptr);

    // Connects with up to tries attempts one second apart, optionally with the
    // hello handshake; then asks for the desktop certificate.
    bool connectToServer(int tries, bool handshake);
    bool tryHandshake();
    // One try of connectToServer(1, true) that never blocks: the result comes
    // as linkAttemptFinished().
    void attemptLink();
    // The current device, the credentials and the workspace flag as last
    // sent, then the certificate request and a peer-device refresh; ends
    // with linkRestored().
    void restoreBrokerState();

    void setCurrentDevice(const QString &pin, const QString &vpkVersion, const QString &locale);
    void requestPeerDeviceRefresh();
    void requestDevedazCertificate();
    PairedDeviceMap pairedDevices();
    TesselDevice currentDevice();
    void launchApp(const QString &dname, const QJsonObject &args);
    void launchViewer(QJsonObject args);
    void sendCredentials(const TesselDevice &device, const QJsonObject &viewerState);
    bool isViewerRunning() const { return m_viewerClientId != 0; }
    int viewerClientId() const { return m_viewerClientId; }
    // Asks the running viewer to close. Until it has gone it is closing, and
    // its going is not taken for the user's closing it: no
    // signal_viewerDisconnected, only signal_viewerEnded.
    void closeViewer();
    bool isViewerClosing() const { return m_viewerClientId != 0 && m_viewerClosing; }
    void sendViewerMessage(int msgId, QJsonObject payload);
    void sendViewerMessage(int msgId) { sendViewerMessage(msgId, QJsonObject()); }
    void sendWorkspaceUnlocked(bool unlocked);

public slots:
    void linkClicked(const QUrl &url);

signals:
    void pairedDeviceChanged(const TesselDevice &device);
    void pairedDeviceListChanged(const PairedDeviceMap &pairedDevices);
    void signal_viewerLaunched();
    // The viewer went without being asked to (closed by the user, or ended).
    void signal_viewerDisconnected(bool logout = false);
    // The viewer went, asked to or not; after signal_viewerDisconnected and
    // signal_viewerMessage.
    void signal_viewerEnded();
    void signal_viewerMessage(int msgId, const QJsonObject &msgObj);
    void certificateReceived(const QString &cert, const QString &key);
    void linkLost();
    void linkAttemptFinished(bool connected);
    void linkRestored();

private slots:
    void handleCommand(InvokeClient::InvokeMessageId cmd, const QJsonObject &json);
    void onDisconnected();
    void onHandshake(bool ready);

private:
    void waitForConnection();
    void finishAttempt(bool connected);

    TesselDevice m_currentDevice;
    PairedDeviceMap m_pairedDevices;
    QMutex m_mutex;
    int m_viewerClientId = 0;
    bool m_viewerClosing = false;
    bool m_helloAcknowledged = false;
    // What the broker was last told (guarded by the mutex).
    std::optional<QJsonObject> m_sentDevice;
    std::optional<QJsonObject> m_sentCredentials;
    std::optional<bool> m_sentWorkspaceUnlocked;
    bool m_attempting = false;
    QTimer m_helloTimer;
};

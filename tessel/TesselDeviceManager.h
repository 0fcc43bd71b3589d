#pragma once

#include "AuthError.h"
#include "DynamicProperties.h"
#include "LeafpaneIds.h"
#include "TesselDevice.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QTimer>

class AutoUpdate;
class DeviceAuthentication;
class GlobalConnectionState;
class Invoke;
class MuxSession;
class QThread;

// Tessel's phones and the one that is current. Merges the broker's paired
// hosts, the account-linked peer devices of the connection manager and the
// phones on the USB mux into one map by pin; when a device has been
// authenticated it makes it current, tells the broker (commands 6 and 7),
// opens the push-property socket and watches the heartbeat. Handles the
// viewer's token messages, forgetting devices and peer blacklisting. Lives on
// the GUI thread; the authentication machine runs on the "device auth
// thread", and everything between the two is queued.
class TesselDeviceManager : public QObject
{
    Q_OBJECT
public:
    static constexpr unsigned long kAuthThreadWaitMs = 5000;
    // How long a current phone reached over the network stays current once
    // the lists no longer name it, while its push socket is open: a tunnel
    // service or connection manager that restarts takes it off the lists
    // for a moment.
    static constexpr int kVanishedGraceMs = 20000;

    // Any of the collaborators may be missing (tests); what needs one then
    // does nothing.
    TesselDeviceManager(Invoke *invoke, MuxSession *mux, GlobalConnectionState *connectionState,
                        AutoUpdate *updateChecker, QObject *parent = nullptr);
    ~TesselDeviceManager() override;

    QList<TesselDevice> devices() const;
    QList<TesselDevice> devicesWithTransport(int mask, bool excludeForgotten) const;
    bool findDevice(const QString &pin, TesselDevice &device) const;
    TesselDevice currentDevice() const;
    TesselDevice defaultDevice() const;

    void connectDevice(const QString &pin);
    void disconnectDevice(bool logout, DisconnectedReason reason);
    void forget(const QString &pin);
    void clearPeerBlacklisted(const QString &pin);
    void clearBlacklistedPeers();
    bool refreshPeerDevices();
    bool verifyMuxStatus();
    HeartBeatMonitor *heartBeatMonitor() { return &m_heartBeat; }
    // Tests shorten the grace of a current phone that left the lists.
    void setVanishedGrace(int milliseconds) { m_vanishedGraceMs = milliseconds; }

public slots:
    void workstationLocked();
    void workstationUnlocked();
    void refresh();
    void certificateReceived(const QString &cert, const QString &key);
    void deviceAuthenticated(const TesselDevice &device);
    void heartBeatStateChanged(HeartBeatMonitor::HeartBeatState state);
    void dynamicPropertiesStarted();
    void dynamicPropertiesError(bool wasConnected);
    void dynamicPropertiesDisconnected(DisconnectedReason reason);
    void dynamicPropertiesLocaleChanged(const QString &locale, const QString &region);
    void handleViewerMessage(int msgId, const QJsonObject &msgObj);
    void onWorkspaceTokenExpired();

signals:
    void signal_deviceConnected(const TesselDevice &device);
    void signal_deviceDisconnected(const QString &pin, DisconnectedReason reason);
    void signal_deviceListChange(const QList<TesselDevice> &devices);
    void signal_deviceTransportChange(const TesselDevice &device, DeviceTransport oldState);
    void signal_deviceIpv6Change(const TesselDevice &device);
    void signal_devicePairingChallenge(const QString &code);
    void signal_devicePasswordChallenge(int failedAttempts, int remainingAttempts,
                                        bool isCorpLiable);
    void signal_deviceLoginFailed(bool maxAttemptsReached);
    void signal_deviceLoginError(AuthError error, const QString &errorAuxArg);
    void signal_deviceLoginWarning(AuthWarning warning);
    void signal_deviceLoginRetry(int attempts);
    void signal_deviceResponsive(DeviceTunnelTransport tunnelTransport);
    void signal_progressUpdate(const ConnectionStatusArgs &args);
    void signal_connectQuality(const QString &deviceName, Leafpane::ConnectionQuality quality);
    void pair(bool isAccepted);
    void submitPassword(const QString &password, bool remember, bool cancelled);

private:
    PairedDeviceMap buildDeviceMap() const;
    void addPeerDevices(PairedDeviceMap &map) const;
    void stopDynamicProperties();
    // A new push client for the record (under the mutex).
    void startDynamicProperties(const TesselDevice &record);
    void vanishedGraceExpired();
    void startHeartBeat(bool longFirstInterval);
    // The current record by pointer, under the mutex; null when none.
    TesselDevice *current();

    Invoke *m_invoke;
    QPointer<MuxSession> m_mux;
    GlobalConnectionState *m_connectionState;
    AutoUpdate *m_updateChecker;
    QThread *m_authThread = nullptr;
    DeviceAuthentication *m_auth = nullptr;
    PairedDeviceMap m_devices;
    QString m_currentPin;
    mutable QRecursiveMutex m_mutex;
    QPointer<DynamicProperties> m_dynamicProperties;
    HeartBeatMonitor m_heartBeat;
    bool m_dead = false;
    QJsonObject m_viewerState;
    // The viewer state the connection's credentials carried: their re-sends
    // carry it too, since Courierd keeps only the last payload and a viewer
    // starting after the dead link may ask for it after a re-send.
    QJsonObject m_connectionViewerState;
    // The current phone left the lists and is kept for kVanishedGraceMs.
    QTimer *m_vanishedGrace = nullptr;
    int m_vanishedGraceMs = kVanishedGraceMs;
    bool m_currentVanished = false;
};

Q_DECLARE_METATYPE(Leafpane::ConnectionQuality)

/*
 * Keeps the devices in a map by pin and notes the connect, disconnect, forget, blacklist and
 * refresh calls as text in one list, so that a test can check what was asked and in which order.
 * Connecting only records the current pin; the test emits the signals that should follow. Setting
 * the list and disconnecting a current device emit their signals themselves.
 */
#pragma once

// Test double of Tessel's device manager for the connection-flow tests: the
// same calls and signals, over a device list the test scripts. Connection
// quality codes travel as plain ints here.

#include "AuthError.h"
#include "TesselDevice.h"

#include <QObject>
#include <QStringList>

class TesselDeviceManager : public QObject
{
    Q_OBJECT
public:
    PairedDeviceMap deviceMap;
    QString currentPin;
    QStringList forgotten;
    QStringList calls;

    // Replaces the list and reports it, as a refresh does.
    void setDevices(const QList<TesselDevice> &list)
    {
        // A pin that occurs twice in the list keeps its later device.
        deviceMap.clear();
        for (const TesselDevice &device : list)
            deviceMap.insert(device.pin, device);
        emit signal_deviceListChange(deviceMap.values());
    }

    QList<TesselDevice> devices() const { return deviceMap.values(); }

    QList<TesselDevice> devicesWithTransport(DeviceTransport mask, bool excludeForgotten) const
    {
        QList<TesselDevice> result;
        for (const TesselDevice &device : deviceMap) {
            // One shared bit is enough: transports 0b011 pass a mask of 0b010.
            if ((device.transports & mask) && !(excludeForgotten && forgotten.contains(device.pin)))
                result << device;
        }
        return result;
    }

    bool findDevice(const QString &pin, TesselDevice &device) const
    {
        if (!deviceMap.contains(pin))
            return false;
        // The caller's device is written only when the pin is known.
        device = deviceMap.value(pin);
        return true;
    }

    void connectDevice(const QString &pin)
    {
        calls << "connect:" + pin;
        currentPin = pin;
    }

    void disconnectDevice(bool logout, DisconnectedReason reason)
    {
        // The call is noted even when no device is current; a logout with reason 2 reads
        // "disconnect:1:2".
        calls << QString("disconnect:%1:%2").arg(logout).arg(int(reason));
        if (currentPin.isEmpty())
            return;
        // The pin is copied and cleared before the signal, so a slot already sees no current
        // device.
        const QString pin = currentPin;
        currentPin.clear();
        emit signal_deviceDisconnected(pin, reason);
    }

    void forget(const QString &pin)
    {
        calls << "forget:" + pin;
        // The device stays in deviceMap; only devicesWithTransport() can leave it out.
        forgotten << pin;
    }

    void clearPeerBlacklisted(const QString &pin) { calls << "clearPeerBlacklisted:" + pin; }
    void clearBlacklistedPeers() { calls << "clearBlacklistedPeers"; }
    bool refreshPeerDevices()
    {
        calls << "refreshPeerDevices";
        return false;
    }
    bool verifyMuxStatus() const { return true; }

signals:
    void signal_deviceConnected(const TesselDevice &device);
    void signal_deviceDisconnected(const QString &pin, DisconnectedReason reason);
    void signal_deviceListChange(const QList<TesselDevice> &devices);
    void signal_deviceTransportChange(const TesselDevice &device, DeviceTransport oldState);
    void signal_devicePairingChallenge(const QString &code);
    void signal_devicePasswordChallenge(int failedAttempts, int remainingAttempts,
                                        bool isCorpLiable);
    void signal_deviceLoginFailed(bool maxAttemptsReached);
    void signal_deviceLoginError(AuthError error, const QString &errorAuxArg);
    void signal_deviceLoginWarning(AuthWarning warning);
    void signal_deviceLoginRetry(int attempts);
    void signal_deviceResponsive(DeviceTunnelTransport tunnelTransport);
    void signal_progressUpdate(const ConnectionStatusArgs &args);
    void signal_connectQuality(const QString &deviceName, int quality);
    void pair(bool isAccepted);
    void submitPassword(const QString &password, bool remember, bool cancelled);
};

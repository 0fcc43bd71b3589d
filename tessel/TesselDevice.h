#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

class CredentialPayload;
class QJsonObject;

// Ways a device is known to be reachable (flags).
enum DeviceTransport
{
    TransportUsb = 1,
    TransportNetwork = 2
};

// The transport a device is reached over.
enum DeviceTunnelTransport
{
    TunnelUnknown = 0,
    TunnelMux = 1,
    TunnelUsb = 2,
    TunnelWifi = 3,
    TunnelWan = 4
};

// Why a device is no longer connected.
enum DisconnectedReason
{
    ReasonNone = 0,               // local: device vanished, user action, error
    ReasonDisconnectedByUser = 1, // push status "disconnectedByUser"
    ReasonDisabledByUser = 2,     // push status "disabledByUser"
    ReasonDeletedByUser = 3,      // push status "deletedByUser"
    ReasonExpired = 4,            // push status "expired"
    ReasonViewerClosed = 5        // the viewer was closed
};

// One phone, passed around by value (also in queued signals across threads).
class TesselDevice
{
public:
    TesselDevice();

    QString pin;
    QString ipv6Address;
    QString ipv4Address;
    QString osVersion;
    QString name;
    QString token;
    QString ltoken;
    QString platformVersion;
    QString locale;
    QString region;
    QStringList extensions;
    DeviceTunnelTransport tunnelTransport = TunnelUnknown;
    int transports = 0;
    bool autoRenew = false;
    bool ipv6FromMux = false;
    int timeout = 900;

    bool hasPin() const { return !pin.isEmpty(); }
    bool hasToken() const { return !token.isEmpty(); }
    // No long-term token while the phone renews by password.
    bool requiresPassword() const { return ltoken.isEmpty() && autoRenew; }
    // Neither empty nor "::".
    bool hasValidIpv6() const;
    // The name, or the pin when there is none.
    QString displayName() const { return name.isEmpty() ? pin : name; }
    // Equal when the pins are equal after upper-casing; no other field counts.
    bool operator==(const TesselDevice &other) const;
    bool operator!=(const TesselDevice &other) const { return !(*this == other); }

    // A record of the broker's paired-host messages: "Pin", "Name", "Version", "IP".
    static TesselDevice fromJson(const QJsonObject &object);
    void toCredentialPayload(CredentialPayload &payload) const;
    // Takes the login results of source and the allowed extensions of its pin.
    void copyAuthData(const TesselDevice &source);
    // The "ext" setting of the pin's group, split on commas.
    static QStringList extensionsFor(const QString &pin);
    // Stores type in the pin's "ext" setting unless it is there already; the
    // extensions field is left as it is.
    void addExtension(const QString &type) const;
    // 2 when the OS version is 10.3.0 or later (or 127.x.x), 0 when older, 1
    // when the version cannot be told (treated like supported).
    int osVersionSupport() const;
};

typedef QMap<QString, TesselDevice> PairedDeviceMap;

// One step of connection progress, with its status text.
class ConnectionStatusArgs
{
public:
    ConnectionStatusArgs() = default;
    ConnectionStatusArgs(const QString &pin, int stage, int connectionType, int state);

    QString pin;
    QString text;
    int stage = 0;
    int connectionType = 0;
    int state = 0;

    bool isForDevice(const QString &devicePin) const;
    // LAN connected (type 1, state 5) or WAN connected (type 2, state 4).
    bool isConnected() const;
};

Q_DECLARE_METATYPE(TesselDevice)
Q_DECLARE_METATYPE(PairedDeviceMap)
Q_DECLARE_METATYPE(ConnectionStatusArgs)
Q_DECLARE_METATYPE(DeviceTransport)
Q_DECLARE_METATYPE(DeviceTunnelTransport)
Q_DECLARE_METATYPE(DisconnectedReason)

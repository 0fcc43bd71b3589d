/*
 * Holds what is known of a phone and turns connection progress into status text. Device records
 * come from JSON, gain their login data through copyAuthData() and are handed on as a credential
 * payload, while allowed extensions live in the settings under the pin. Progress objects choose
 * their text once, on construction, from label tables indexed by stage or state.
 */
#include "TesselDevice.h"

#include "AllStrings.h"
#include "AppSettings.h"
#include "CredentialPayload.h"

#include <QCoreApplication>
#include <QJsonObject>

TesselDevice::TesselDevice()
{
    // Queued signals need these types registered by name. Repeating a registration is harmless, so
    // it can sit in the constructor.
    qRegisterMetaType<TesselDevice>("TesselDevice");
    qRegisterMetaType<DeviceTransport>("DeviceTransport");
    qRegisterMetaType<DeviceTunnelTransport>("DeviceTunnelTransport");
    qRegisterMetaType<DisconnectedReason>("DisconnectedReason");
    qRegisterMetaType<PairedDeviceMap>("PairedDeviceMap");
}

bool TesselDevice::operator==(const TesselDevice &other) const
{
    // Two devices without a pin therefore compare equal; check hasPin() where that matters.
    return pin.toUpper() == other.pin.toUpper();
}

TesselDevice TesselDevice::fromJson(const QJsonObject &object)
{
    TesselDevice device;
    // A missing key gives an empty string, so the result may have no pin. Fields not read here
    // keep their defaults, such as a timeout of 900.
    device.pin = object.value(QStringLiteral("Pin")).toString().toUpper();
    device.name = object.value(QStringLiteral("Name")).toString();
    device.osVersion = object.value(QStringLiteral("Version")).toString();
    device.ipv6Address = object.value(QStringLiteral("IP")).toString();
    return device;
}

void TesselDevice::toCredentialPayload(CredentialPayload &payload) const
{
    payload.IP = ipv6Address;
    payload.token = token;
    payload.ltoken = ltoken;
    // The payload's version is platformVersion, not osVersion, which osVersionSupport() judges.
    payload.version = platformVersion;
    payload.timeout = timeout;
    payload.autoRenew = autoRenew;
    payload.region = region;
    payload.locale = locale;
    payload.extensions = extensions;
}

void TesselDevice::copyAuthData(const TesselDevice &source)
{
    token = source.token;
    ltoken = source.ltoken;
    platformVersion = source.platformVersion;
    region = source.region;
    locale = source.locale;
    timeout = source.timeout;
    autoRenew = source.autoRenew;
    // Read from the settings rather than from source.extensions, so additions stored by
    // addExtension() are picked up. Pin, name and addresses of this device stay unchanged.
    extensions = extensionsFor(source.pin);
}

QStringList TesselDevice::extensionsFor(const QString &pin)
{
    const QString stored =
        AppSettings::instance().stringValue(pin, QStringLiteral("ext"), QString());
    // Splitting an empty string would give a list with one empty entry, hence the separate case.
    // Empty parts inside are kept: "a,,b" gives three entries.
    return stored.isEmpty() ? QStringList() : stored.split(QLatin1Char(','), Qt::KeepEmptyParts);
}

void TesselDevice::addExtension(const QString &type) const
{
    QStringList stored = extensionsFor(pin);
    if (stored.contains(type))
        return;
    // The comma is the separator, so type must not contain one: it would come back as several
    // entries.
    stored.append(type);
    AppSettings::instance().setStringValue(pin, QStringLiteral("ext"),
                                           stored.join(QLatin1Char(',')));
}

bool TesselDevice::hasValidIpv6() const
{
    return !ipv6Address.isEmpty() && ipv6Address != QLatin1String("::");
}

int TesselDevice::osVersionSupport() const
{
    const QStringList parts = osVersion.split(QLatin1Char('.'));
    if (parts.size() < 3)
        return 1;
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[i] = parts.at(i).toInt(&ok, 10);
        if (!ok)
            return 1;
    }
    const int major = numbers[0], minor = numbers[1], patch = numbers[2];
    const bool supported = major == 127 || major > 10 || (major == 10 && minor > 3) ||
                           (major == 10 && minor == 3 && patch >= 0);
    return supported ? 2 : 0;
}

namespace {

// The status labels of the UI string table, by stage or progress state.
using Label = QString (*)();
// Indexed by stage, so the order matters. Stage 0 means no stage and has no label; 1 is USB
// detached and 7 is verifying.
const Label kStageLabels[] = {nullptr,
                              AllStrings::LabelStatusUsbDetached,
                              AllStrings::LabelStatusUsbAttached,
                              AllStrings::LabelStatusDiscovering,
                              AllStrings::LabelStatusPairingWait,
                              AllStrings::LabelStatusAuthenticating,
                              AllStrings::LabelStatusConnecting,
                              AllStrings::LabelStatusVerifying};
// Indexed by state from 0. The last entries, 5 here and 4 in the WAN table, are the states
// isConnected() tests for, so a change of order must be made there too.
const Label kLanLabels[] = {
    AllStrings::LabelStatusDiscovering,    AllStrings::LabelStatusP2pInitializing,
    AllStrings::LabelStatusP2pInitialized, AllStrings::LabelStatusP2pTunnelEstablished,
    AllStrings::LabelStatusP2pConnecting,  AllStrings::LabelStatusP2pConnected};
const Label kWanLabels[] = {
    AllStrings::LabelStatusDiscovering, AllStrings::LabelStatusP2pInitializing,
    AllStrings::LabelStatusP2pRequestingPeerInfo, AllStrings::LabelStatusP2pEstablishingConnection,
    AllStrings::LabelStatusP2pConnected};

template <size_t N> QString label(const Label (&labels)[N], int index)
{
    // The negative test comes before the cast, which would turn -1 into a huge index. An unknown
    // index yields an empty text.
    if (index < 0 || size_t(index) >= N || !labels[index])
        return QString();
    return labels[index]();
}

} // namespace

ConnectionStatusArgs::ConnectionStatusArgs(const QString &pin, int stage, int connectionType,
                                           int state)
    : pin(pin), stage(stage), connectionType(connectionType), state(state)
{
    qRegisterMetaType<ConnectionStatusArgs>("ConnectionStatusArgs");
    // Exactly one of stage and connectionType must be set. Stage 3 with type 0 gives the
    // discovering label; both set, or neither, leaves the text empty, as does a type other than 1
    // or 2.
    if ((stage != 0) == (connectionType != 0))
        return;
    if (stage != 0)
        text = label(kStageLabels, stage);
    else if (connectionType == 1)
        text = label(kLanLabels, state);
    else if (connectionType == 2)
        text = label(kWanLabels, state);
}

bool ConnectionStatusArgs::isForDevice(const QString &devicePin) const
{
    // Ignores case, as the device comparison does, so "ab1" matches "AB1".
    return pin.compare(devicePin, Qt::CaseInsensitive) == 0;
}

bool ConnectionStatusArgs::isConnected() const
{
    return (connectionType == 1 && state == 5) || (connectionType == 2 && state == 4);
}

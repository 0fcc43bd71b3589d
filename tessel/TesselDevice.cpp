#include "TesselDevice.h"

#include "AppSettings.h"
#include "CredentialPayload.h"

#include <QCoreApplication>
#include <QJsonObject>

TesselDevice::TesselDevice()
{
    qRegisterMetaType<TesselDevice>("TesselDevice");
    qRegisterMetaType<DeviceTransport>("DeviceTransport");
    qRegisterMetaType<DeviceTunnelTransport>("DeviceTunnelTransport");
    qRegisterMetaType<PairedDeviceMap>("PairedDeviceMap");
}

bool TesselDevice::operator==(const TesselDevice &other) const
{
    return pin.toUpper() == other.pin.toUpper();
}

TesselDevice TesselDevice::fromJson(const QJsonObject &object)
{
    TesselDevice device;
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
    extensions = extensionsFor(source.pin);
}

QStringList TesselDevice::extensionsFor(const QString &pin)
{
    const QString stored =
        AppSettings::instance().stringValue(pin, QStringLiteral("ext"), QString());
    return stored.isEmpty() ? QStringList() : stored.split(QLatin1Char(','), Qt::KeepEmptyParts);
}

namespace {

// The status labels of the UI string table, by stage or progress state.
const char *const kStageLabels[] = {
    nullptr,   "Detached",       "Attached",   "Discovering",
    "Pairing", "Authenticating", "Connecting", "Verifying secure connection"};
const char *const kLanLabels[] = {"Discovering",
                                  "Initializing",
                                  "Establishing a secure connection",
                                  "Secure connection established",
                                  "Connecting",
                                  "Connected"};
const char *const kWanLabels[] = {"Discovering", "Initializing", "Requesting peer information",
                                  "Establishing a secure connection", "Connected"};

template <size_t N> QString label(const char *const (&labels)[N], int index)
{
    if (index < 0 || size_t(index) >= N || !labels[index])
        return QString();
    return QCoreApplication::translate("StringTable", labels[index]);
}

} // namespace

ConnectionStatusArgs::ConnectionStatusArgs(const QString &pin, int stage, int connectionType,
                                           int state)
    : pin(pin), stage(stage), connectionType(connectionType), state(state)
{
    qRegisterMetaType<ConnectionStatusArgs>("ConnectionStatusArgs");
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
    return pin.compare(devicePin, Qt::CaseInsensitive) == 0;
}

bool ConnectionStatusArgs::isConnected() const
{
    return (connectionType == 1 && state == 5) || (connectionType == 2 && state == 4);
}

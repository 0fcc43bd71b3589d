#pragma once

// The phone's addresses inside the test's private network namespace: the USB
// link's IPv4 address on one end of a veth pair (so that a route leads to it, as to a
// phone's USB network interface) and an fd00::/8 tunnel address on loopback,
// so that the simulated phone can take its real ports (2708, 2709, 8443, 80).

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace PhoneNetns {

inline const QString kUsbIpv4 = QStringLiteral("10.254.0.2");
inline const QString kTunnelIpv6 = QStringLiteral("fd00:1::2");
// The phone's end of the veth pair, which holds its USB address.
inline const QString kUsbLink = QStringLiteral("phoneusb0");

// The fake connection manager's diagnostics of a healthy tunnel; extra goes
// inside WorkStationInformation (e.g. a PairedDevices element).
inline QString healthyDiagnostics(const QString &extra = QString())
{
    return QStringLiteral("<P2PDiagnosticInformation><WorkStationInformation>"
                          "<Ipv6Enabled>true</Ipv6Enabled>"
                          "<TunnelManagerApiInitialized>true</TunnelManagerApiInitialized>"
                          "<TunnelManagerConnected>true</TunnelManagerConnected>"
                          "<VpnStatus>unblocked</VpnStatus>"
                          "<P2PEnabledVexidPrincipals><SipRegistered>true</SipRegistered>"
                          "</P2PEnabledVexidPrincipals>"
                          "<TunnelPacketCount>5</TunnelPacketCount>"
                          "<TunnelAdapterInfo><IsFound>true</IsFound></TunnelAdapterInfo>%1"
                          "</WorkStationInformation></P2PDiagnosticInformation>")
        .arg(extra);
}

// phonesim's arguments for the phone on its real ports, with the identities
// in folder (phone.pem, phone.key, desktop.pem: only that desktop gets in) and
// the faults written there as its script. Empty when the script cannot be written.
inline QStringList phoneArguments(const QString &folder, const QJsonArray &faults = {})
{
    QStringList args{"--address",      "::",
                     "--port",         "2708",
                     "--http-port",    "80",
                     "--https-port",   "8443",
                     "--pairing-port", "2709",
                     "--cert",         folder + "/phone.pem",
                     "--key",          folder + "/phone.key",
                     "--desktop-cert", folder + "/desktop.pem"};
    if (!faults.isEmpty()) {
        QFile out(folder + "/faults.json");
        if (!out.open(QIODevice::WriteOnly))
            return {};
        out.write(QJsonDocument(QJsonObject{{"faults", faults}}).toJson());
        args << "--script" << out.fileName();
    }
    return args;
}

// phonesim's arguments that plug it in as a USB phone with these addresses.
inline QStringList usbArguments(const QString &pin)
{
    return {"--usb", "--usb-pin", pin, "--usb-ipv4", kUsbIpv4, "--usb-p2p-address", kTunnelIpv6};
}

// False unless the process runs in a namespace of its own where it may add them.
inline bool addPhoneAddresses()
{
    const auto ip = [](const QStringList &args) {
        return QProcess::execute(QStringLiteral("ip"), args) == 0;
    };
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", kUsbLink, "type", "veth", "peer", "name", "phoneusb1"});
    return ip({"addr", "replace", kUsbIpv4 + "/24", "dev", kUsbLink}) &&
           ip({"link", "set", kUsbLink, "up"}) && ip({"link", "set", "phoneusb1", "up"}) &&
           ip({"-6", "addr", "replace", kTunnelIpv6 + "/128", "dev", "lo", "nodad"});
}

} // namespace PhoneNetns

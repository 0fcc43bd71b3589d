#pragma once

// The phone's addresses inside the test's private network namespace: the USB
// link's IPv4 address on one end of a veth pair (so that a route leads to it, as to a
// phone's USB network interface) and an fd00::/8 tunnel address on loopback,
// so that the simulated phone can take its real ports (2708, 2709, 8443, 80).

#include <QProcess>
#include <QString>

namespace PhoneNetns {

inline const QString kUsbIpv4 = QStringLiteral("10.254.0.2");
inline const QString kTunnelIpv6 = QStringLiteral("fd00:1::2");

// False unless the process runs in a namespace of its own where it may add them.
inline bool addPhoneAddresses()
{
    const auto ip = [](const QStringList &args) {
        return QProcess::execute(QStringLiteral("ip"), args) == 0;
    };
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", "phoneusb0", "type", "veth", "peer", "name", "phoneusb1"});
    return ip({"addr", "replace", kUsbIpv4 + "/24", "dev", "phoneusb0"}) &&
           ip({"link", "set", "phoneusb0", "up"}) && ip({"link", "set", "phoneusb1", "up"}) &&
           ip({"-6", "addr", "replace", kTunnelIpv6 + "/128", "dev", "lo", "nodad"});
}

} // namespace PhoneNetns

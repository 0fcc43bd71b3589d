#pragma once

// The phone's addresses inside the test's private network namespace: the USB
// link's IPv4 address and an fd00::/8 tunnel address, both on loopback, so that
// the simulated phone can take its real ports (2708, 2709, 8443, 80).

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
    return ip({"addr", "replace", kUsbIpv4 + "/32", "dev", "lo"}) &&
           ip({"-6", "addr", "replace", kTunnelIpv6 + "/128", "dev", "lo", "nodad"});
}

} // namespace PhoneNetns

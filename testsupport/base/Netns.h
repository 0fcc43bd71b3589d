#pragma once

// Network namespaces for tests, and the private system bus a daemon in one may want.

#include "base/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The configuration of a private system bus (dbus-daemon --config-file) that lets
// anyone own any name.
inline constexpr const char *kPrivateSystemBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// "The phone": a network namespace of its own, kept by a holder process, joined to the
// test's namespace by veth (d0 here with deskIp/24, p0 there with phoneIp/24), loopback
// up on both sides. With ownRun the phone also has a mount namespace with an empty /run
// (for a daemon of its own there, such as avahi-daemon).
struct PhoneNamespace
{
    bool Create(const std::string &deskIp, const std::string &phoneIp, bool ownRun = false);
    // The command run inside the namespace.
    std::vector<std::string> In(std::vector<std::string> args) const;

    std::unique_ptr<ChildProcess> holder;
    std::vector<std::string> enter;
};

} // namespace testsupport

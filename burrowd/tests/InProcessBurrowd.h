#pragma once

// Burrowd's run sequence ("notunnel") in the test's own process, once per test program:
// the discovery core on the scripted DNS-SD world, the own service and address record,
// and the local client API server on a thread of its own. tetherkit's calls are fakes
// that the tests steer and watch.

#include "TunnelAddress.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd::test {

class InProcessBurrowd
{
public:
    static InProcessBurrowd &Start();

    uint16_t Port() const { return port_; }
    const std::string &Rendezvous() const { return rendezvous_; }

    // tetherkit's GetUserContextGUID: answered with this GUID, or refused.
    void SetGuid(const std::string &guid, bool refuse = false);
    // Peers tetherkit's LanDeviceFound was told about, in order.
    std::vector<Ipv6Address> LanDevicesFound();

private:
    InProcessBurrowd() = default;
    uint16_t port_ = 0;
    std::string rendezvous_;
};

} // namespace burrowd::test

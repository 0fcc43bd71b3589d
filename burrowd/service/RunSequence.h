#pragma once

// The run sequence of Burrowd: the tunnel engine (unless "notunnel"), the DNS-SD
// discovery with the browse for phones' "tunnel" services and the registration of the
// own service and address record, then the local client API's loop.

#include "DiscoveryCore.h"
#include "ServiceOptions.h"

#include <functional>

namespace burrowd {

// 0 after the client loop ended, -1 on a start-up failure.
int RunTunnelService(const ServiceOptions &options);

// Turns the phones' "tunnel" instances into tunnel endpoints.
class TunnelObserver : public Observer
{
public:
    void OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                   const std::string &instance, const std::string &type, const std::string &subtype,
                   uint16_t port, const std::string &protocol, const std::string &txt, bool removed,
                   uint32_t interfaceIndex) override;
};

// Tries an action up to ten times, 500 ms apart, tracing each failed attempt.
bool RetryStartupStep(uint32_t step, const std::function<bool()> &action);

} // namespace burrowd

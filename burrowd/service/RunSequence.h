#pragma once

// The run sequence of Burrowd: the tunnel engine (unless "notunnel"), the DNS-SD
// discovery with the browse for phones' "tunnel" services and the registration of the
// own service and address record, then the local client API's loop.

#include "DiscoveryCore.h"
#include "ServiceOptions.h"

#include <functional>

namespace burrowd {

class Tetherkit;

// 0 after the client loop ended, -1 on a start-up failure. tetherkit (loaded) serves the
// whole run and stays for the life of the process.
int RunTunnelService(const ServiceOptions &options, const Tetherkit &tetherkit);

// Turns the phones' "tunnel" instances into tunnel endpoints, and tells tetherkit of each
// phone found.
class TunnelObserver : public Observer
{
public:
    explicit TunnelObserver(const Tetherkit &tetherkit) : tetherkit_(tetherkit) {}
    void OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                   const std::string &instance, const std::string &type, const std::string &subtype,
                   uint16_t port, const std::string &protocol, const std::string &txt, bool removed,
                   uint32_t interfaceIndex) override;

private:
    const Tetherkit &tetherkit_;
};

// Tries an action up to ten times, 500 ms apart, tracing each failed attempt.
bool RetryStartupStep(uint32_t step, const std::function<bool()> &action);

} // namespace burrowd

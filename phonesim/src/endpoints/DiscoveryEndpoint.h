#pragma once

#include "Router.h"

namespace phonesim {

// The phone's discovery page ("/cgi-bin/discovery.cgi"): XML naming the phone's
// OS version and its connection switches, all on. Other answers (switches off,
// another content type, statuses, delays, refusals) are scripted as faults.
class DiscoveryEndpoint : public Endpoint
{
public:
    void handle(Exchange &exchange) override;
    static std::string page(const std::string &platformVersion);
};

} // namespace phonesim

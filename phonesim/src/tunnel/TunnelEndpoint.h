#pragma once

#include "PhoneTunnel.h"
#include "Router.h"

namespace phonesim {

// /phonesim/tunnel: the tunnel end's faults and messages at run time, and what it saw.
// POST or PUT a JSON object with any of: "cut": true (drops the connection), "pings":
// false or true, "announce": {"flags": N, "value": N} (a path announcement), "send":
// {"type": N, "payload": "hex"} (a control message), "frame": "hex" (a tunnel frame).
// Every answer is the state: {"tls", "accepted", "rejected", "closed", "dataPath",
// "dtlsFailed", "types": [...], "frames", "pingAnswers", "pathAnswers", "assignments",
// "releases"}.
class TunnelEndpoint : public Endpoint
{
public:
    explicit TunnelEndpoint(tunnel::PhoneTunnel &tunnel) : m_tunnel(tunnel) {}
    void handle(Exchange &exchange) override;

private:
    tunnel::PhoneTunnel &m_tunnel;
};

} // namespace phonesim

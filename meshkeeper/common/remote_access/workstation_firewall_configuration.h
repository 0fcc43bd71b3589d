// The TCP port a server of Meshkeeper listens on: one the firewall lets in for
// its program, inside 4000..9000, that is free or already held by the caller's
// own process. Used by the remote-access web server and by the SIP transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class workstation_firewall_configuration
{
public:
    virtual ~workstation_firewall_configuration() = default;

    // The first port of the allowed ranges that no socket holds, or that a socket
    // of process_id holds (not for 0); 0 when there is none. The ports in use are
    // read anew on every call.
    virtual std::uint32_t get_port(std::uint32_t process_id) = 0;
};

// name is the server's name in log lines ("nginx", "sip_manager"); executable the
// program whose firewall rules count (empty: Meshkeeper's own). The firewall is
// read once, here.
std::shared_ptr<workstation_firewall_configuration>
create_workstation_firewall_configuration(const std::string &name, const std::string &executable);

// The SIP manager's settings: WAN support, the STUN, TURN and SIP servers (each
// "host:port") and the SIP realm, each a built-in default that an override value
// replaces.
#pragma once

#include <memory>
#include <string>

class sip_manager_configuration
{
public:
    virtual ~sip_manager_configuration() = default;

    virtual bool wan_support_enabled() { return true; }
    virtual std::string get_stun_server() = 0;
    virtual std::string get_turn_server() = 0;
    virtual std::string get_sip_proxy_server() = 0;
    virtual std::string get_sip_registrar_server() = 0;
    virtual std::string get_sip_realm() = 0;
    // The CA bundle file.
    virtual std::string get_ca_file() = 0;
};

std::shared_ptr<sip_manager_configuration> create_sip_manager_configuration();

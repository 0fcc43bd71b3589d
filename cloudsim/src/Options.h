#pragma once

#include "Faults.h"

#include <string>
#include <vector>

namespace cloudsim {

struct Options
{
    std::string address = "127.0.0.1";
    // The SIP registrar's and the STUN server's address, which phones reach; empty: address.
    std::string wanAddress;
    int oauthPort = 0;
    int bridgePort = 0;
    int sipPort = -1; // -1: no SIP registrar
    std::string sipRealm = "sip.cloudsim.test";
    // The SIP registrar's certificate: "trusted", "unknown-ca", "other-name", "expired".
    std::string sipCertificate = "trusted";
    int stunPort = 0;        // the STUN server (UDP), 0: a free port
    int relayPort = -1;      // the TURN relay (UDP), 0: a free port, -1: none
    int relayLifetime = 600; // seconds the relay's credentials last
    std::string caOut;       // where to write the test CA's certificate
    std::string seedFile;    // the accounts (JSON)
    std::string scriptFile;
    std::vector<phonesim::FaultRule> faults;
    std::string credential = "TWFkZVVwT2F1dGhDcmVkZW50aWFsMTIzNDU2Nzg5MFg=";
    int userInfoLifetime = 3600; // seconds
    int accessLifetime = 7200;   // seconds, of the registration and other service tokens
    bool quiet = false;
    bool help = false;

    // False with a reason on a bad command line.
    bool parse(int argc, char **argv, std::string &error);
    static std::string usage();
};

} // namespace cloudsim

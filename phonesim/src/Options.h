#pragma once

#include "CommandLine.h"
#include "Faults.h"
#include "sip/SipOptions.h"
#include "tunnel/TunnelOptions.h"
#include "usb/UsbOptions.h"
#include "wan/WanOptions.h"

#include <string>
#include <vector>

namespace phonesim {

struct Options
{
    std::string address = "::";
    int port = 2708;
    std::string certFile;        // the phone's certificate; generated when empty
    std::string keyFile;         // its private key
    std::string name;            // the made certificate's common name
    std::string certOut;         // where to write the phone's certificate
    std::string desktopCertFile; // the only client certificate let in
    std::string filesRoot;       // the phone's files; none served when empty
    std::string filesPrefix = "/tesselcore/parley/files";
    std::string pagesRoot;
    std::string scriptFile;
    std::vector<FaultRule> faults;
    int pushPeriodMs = 0;               // the push broker's heartbeat period; 0 keeps its default
    std::string pushScript;             // the push broker's settings at start (JSON)
    UsbOptions usb;                     // the phone's USB presence
    TunnelOptions tunnel;               // the phone's end of the desktop tunnel
    WanOptions wan;                     // the phone's WAN end
    SipSettings sip;                    // the phone's SIP user agent
    int pairingPort = -1;               // the pairing websocket (2709 on a phone); -1: none
    std::string pairingMode = "accept"; // see PairingScript
    std::vector<int> httpPorts;         // plain HTTP listeners (the discovery page)
    std::vector<int> httpsPorts;        // further HTTPS listeners without client pinning
    std::string loginPassword = "password";
    int tokenLifetime = 900; // seconds, of every token the renewal hands out
    bool quiet = false;
    bool help = false;

    // False with a reason on a bad command line.
    bool parse(int argc, char **argv, std::string &error);
    static std::string usage();
};

} // namespace phonesim

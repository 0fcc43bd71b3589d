#pragma once

// Burrowd's command-line options and the process-wide settings the service reads.

#include <cstdint>
#include <string>

namespace burrowd {

struct ServiceOptions
{
    uint8_t notunnel = 0;            // skip the tunnel engine
    uint8_t debug = 0;               // debug mode of the tunnel engine
    uint8_t nodnsin = 0;             // skip the browse for "tunnel" services
    uint8_t nodnsout = 0;            // skip the own "tunnel" service and address record
    uint8_t service = 0;             // run under the service manager
    uint8_t installservice = 0;      // install the service and exit
    uint8_t removeservice = 0;       // stop and delete the service and exit
    uint8_t registertetherkit = 0;   // ask tetherkit to register its component and exit
    uint8_t unregistertetherkit = 0; // ask tetherkit to unregister its component and exit
    int32_t dbgsock = 0;             // descriptor of a connected debug socket; 0: none
};

// Fills options from argv[1] to argv[argc-1]. Never returns on a bad command line: the
// message goes to standard output and the process exits with code 1. "nodnsin",
// "nodnsout" and "nodns" take the value of "debug" at that point of the line.
void ParseServiceOptions(char **argv, int argc, ServiceOptions &options);

// Whether the socket transports may use their work-arounds; worked out once: only
// inside the corporate DNS domain (a build setting, none by default), and only when the
// machine-wide registry value "EnableWorkarounds" of SOFTWARE\Zelwerk\Meshkeeper\Debug
// is a 4-byte 1.
bool CheckWorkaroundsEnabled();

// Whether the computer is inside the corporate DNS domain (the build setting), where the
// Wi-Fi monitor runs; false without a corporate domain or when the domain cannot be read.
bool CheckInCorporateDomain();

// The sources apart: the computer's DNS domain (none when it could not be read) against
// the corporate one, compared without regard to letter case; the work-arounds' decision
// for a computer's DNS domain; and the domain part of the computer's canonical host name.
bool InCorporateDomain(const std::string *hostDomain, const std::string &corporateDomain);
bool DecideWorkarounds(const std::string *hostDomain, const std::string &corporateDomain);
bool ReadHostDnsDomain(std::string &domain);
std::string DomainOfHostName(const std::string &canonicalName);

} // namespace burrowd

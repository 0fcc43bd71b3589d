#pragma once

#include <string>

namespace phonesim {

// The phone's WAN end on the command line (--wan-...). It uses the tunnel end's
// certificates, so it needs the tunnel options too.
struct WanOptions
{
    bool enabled = false;
    std::string stunServer; // "host:port"
    bool deaf = false;      // checks go unanswered

    // As TunnelOptions::parse.
    bool parse(int argc, char **argv, int &i, std::string &error);
    bool check(bool tunnel, std::string &error) const;
    static std::string usage();
};

} // namespace phonesim

#pragma once

#include "PhoneTunnel.h"

#include <string>

namespace phonesim {

// The phone's tunnel end on the command line (--tunnel-...).
struct TunnelOptions
{
    bool enabled = false;
    tunnel::TunnelSettings settings;
    tunnel::TunnelFaults faults;
    std::string desktopCertFile; // the desktop's tunnel certificate
    std::string certOut;         // where the phone's tunnel certificate goes

    // As UsbOptions::parse: true and i moved past an option of ours; false with an
    // error on a bad value, false with an empty error when the option is not ours.
    bool parse(int argc, char **argv, int &i, std::string &error);
    bool check(std::string &error) const;
    static std::string usage();
};

} // namespace phonesim

// What the peer manager tells the registration service about this desktop.
#pragma once

#include "devedaz_utility/devedaz_utility.h"

#include <string>

struct workstation_information
{
    std::string ecoid;
    // The tunnel's root certificate, PEM.
    std::string root_certificate;
    std::string type;
    std::string os_version;
    std::string application_version;
    std::string push_address;
    zel::devedaz_utility::ipv6_address ipv6_address;
};

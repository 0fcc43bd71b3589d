#pragma once

// The simulated phone's tunnel end as the in-process tests start it: it trusts the
// desk's certificate and pings often.

#include "PhoneOwner.h"
#include "PhoneTunnel.h"

#include <cstdint>

namespace burrowd::test {

inline phonesim::tunnel::TunnelSettings PhoneSettings(X509 *deskCertificate, uint16_t flags)
{
    phonesim::tunnel::TunnelSettings settings;
    settings.deskCertificatePem = PemOf(deskCertificate);
    settings.flags = flags;
    settings.protocolConstant = PHONESIM_TUNNEL_CONSTANT;
    settings.pingIntervalMs = 200;
    return settings;
}

} // namespace burrowd::test

/*
 * Builds a check that accepts a sender only when its pin leads to a device principal with the
 * given hash and its IPv6 address matches the fingerprint of that device's certificate.
 */
#include "sip/paired_senders.h"

#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"

sip_manager::sender_check paired_device_senders(peer_manager &peers)
{
    // The check holds a plain pointer, so peers must outlive every copy of it.
    return [manager = &peers](const std::string &ecoid_hash, const std::string &pin,
                              const std::string &ipv6) {
        // Empty for an unknown, blacklisted or only manually paired device.
        const auto principal = manager->get_device_principal(pin);
        if (!principal || principal->ecoid_hash() != ecoid_hash)
            return false;
        const auto device = manager->find_device_by_pin(pin);
        const auto certificate = device ? device->get_vexid_certificate() : nullptr;
        if (!certificate)
            return false;
        const auto address = zel::devedaz_utility::ipv6_address_from_string(ipv6);
        // The unspecified address (::) is refused before any comparison with the fingerprint.
        return !zel::devedaz_utility::is_unspecified(address) &&
               zel::devedaz_utility::ipv6_matches_certificate_hash(address,
                                                                   certificate->sha1_fingerprint());
    };
}

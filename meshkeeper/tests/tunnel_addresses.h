// Tunnel addresses as the tunnel's ends make them from a certificate: fd, five
// chosen bytes (the first below 0x40), then bytes 10..19 of SHA-1 over those
// five bytes and the certificate's SHA-1 fingerprint.
#pragma once

#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/devedaz_utility.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tunnel_addresses {

inline zel::devedaz_utility::ipv6_address
derive(const zel::certificate::X509Certificate &certificate,
       std::array<std::uint8_t, 5> chosen = {0x12, 0x34, 0x56, 0x78, 0x9a},
       std::uint32_t scope_id = 0)
{
    zel::devedaz_utility::ipv6_address address;
    address.bytes[0] = 0xfd;
    chosen[0] &= 0x3f;
    std::memcpy(address.bytes + 1, chosen.data(), chosen.size());
    const auto fingerprint = certificate.sha1_fingerprint();
    unsigned char block[25];
    std::memcpy(block, address.bytes + 1, 5);
    std::memcpy(block + 5, fingerprint.data(), 20);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(block, sizeof block, digest);
    std::memcpy(address.bytes + 6, digest + 10, 10);
    address.scope_id = scope_id;
    return address;
}

} // namespace tunnel_addresses

#pragma once

// The addresses every layer of Burrowd shares: the process-wide values of the tunnel
// engine (the own tunnel address, fd00:: while no tunnel engine runs, the common
// listening port and the desktop certificate), the rule tying a tunnel address to a
// certificate, the host and instance names made from addresses, and address texts.

#include <array>
#include <cstdint>
#include <string>

namespace burrowd {

using Ipv6Address = std::array<uint8_t, 16>;
using CertificateDigest = std::array<uint8_t, 20>; // SHA-1 of a certificate's DER bytes

// The desktop's own certificate as tetherkit gives it: its handle (what the secure
// transports pass back to tetherkit for the certificate and key bytes) and its digest.
struct SelfCertificateValue
{
    uint32_t handle = 0; // 0: none yet
    CertificateDigest digest{};
};
const SelfCertificateValue &SelfCertificate();
// Written once by the tunnel engine's start, before any reader runs.
void SetSelfCertificate(const SelfCertificateValue &value);

// A tunnel address made from five chosen bytes and a certificate digest: 0xfd, the
// chosen bytes (the first masked to 6 bits, so every address lies in fd00::/10), then
// bytes 10 to 19 of SHA-1 over address bytes 1 to 5 and the digest.
Ipv6Address DeriveTunnelAddress(const uint8_t chosen[5], const CertificateDigest &digest);
// The same rule read backwards: true when bytes 6 to 15 of the address are bytes 10 to
// 19 of SHA-1 over address bytes 1 to 5 (as they stand) and the digest. Byte 0 takes
// no part.
bool AddressMatchesCertificate(const Ipv6Address &address, const uint8_t digest[20]);

const Ipv6Address &OwnTunnelAddress();
// Written once by the tunnel engine's start, before any reader runs.
void SetOwnTunnelAddress(const Ipv6Address &address);

// The tunnel port in host byte order; 0 while no tunnel engine runs.
uint16_t TunnelPort();
void SetTunnelPort(uint16_t port);

// The DNS-SD instance name of a local client's registration: name, "_", the 8 random
// bytes as 16 upper-case hex digits, "_", then bytes 12 to 19 of SHA-1 over the random
// bytes and the GUID text, as 16 upper-case hex digits. False, out untouched, for a name
// of more than 29 characters.
bool MakeServiceInstanceName(const std::string &name, const std::string &guid,
                             const uint8_t random[8], std::string &out);

// A certificate digest as 40 upper-case hex digits (traces).
std::string FormatDigestHex(const uint8_t digest[20]);

// Texts of addresses for traces: an IPv6 address (empty for none), an IPv4 address
// in host order in dotted form.
std::string Ipv6Text(const uint8_t *address);
std::string Ipv4Text(uint32_t address);

// The 30-character host name of a tunnel address: bytes 1 to 15 as lower-case hex.
std::string MakeTunnelHostName(const Ipv6Address &address);
// Exactly 30 hex digits (either case) give 0xfd and 15 bytes; anything else fails.
bool ParseTunnelHostName(const std::string &text, Ipv6Address &address);

} // namespace burrowd

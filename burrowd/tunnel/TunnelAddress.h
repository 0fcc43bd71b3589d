#pragma once

// Process-wide values of the tunnel engine that the discovery and the local client API
// read: the own tunnel address (fd00:: while no tunnel engine runs) and the common
// listening port, and the instance names of local clients' registrations.

#include <array>
#include <cstdint>
#include <string>

namespace burrowd {

using Ipv6Address = std::array<uint8_t, 16>;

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

// The 30-character host name of a tunnel address: bytes 1 to 15 as lower-case hex.
std::string MakeTunnelHostName(const Ipv6Address &address);
// Exactly 30 hex digits (either case) give 0xfd and 15 bytes; anything else fails.
bool ParseTunnelHostName(const std::string &text, Ipv6Address &address);

} // namespace burrowd

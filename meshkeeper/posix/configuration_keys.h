// Key paths of the configuration store (under HKEY_CURRENT_USER).
#pragma once

namespace configuration_keys {

constexpr char zelwerk[] = "SOFTWARE\\Zelwerk";
constexpr char meshkeeper[] = "SOFTWARE\\Zelwerk\\Meshkeeper";
constexpr char peer_to_peer[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer";
constexpr char principals[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Principals";
constexpr char devices[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Devices";
constexpr char account[] = "SOFTWARE\\Zelwerk\\VantorId";

// The certificate store of the paired devices.
constexpr char device_store[] = "ZELP2PSTORE";

} // namespace configuration_keys

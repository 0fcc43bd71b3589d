#pragma once

// The phone's network device for the tunnel: a TUN device that holds the phone's tunnel
// address with the prefix fd00::/8, so that the kernel routes every tunnel address
// through it. Packets written to it arrive on the phone; packets read from it are the
// phone's own, bound for the desktop.

#include "TunnelWire.h"

#include <string>

namespace phonesim::tunnel {

// Creates the device (or takes the one of that name), sets it up and gives it the
// address: its descriptor (close-on-exec, non-blocking, packets without any header, or
// with offloadHeader each after an offload header, struct virtio_net_hdr), or -1 with
// the reason. Needs CAP_NET_ADMIN in the network namespace.
int OpenTunDevice(const std::string &name, const Address &address, std::string &error,
                  bool offloadHeader = false);

// Gives the device an IPv4 address (host order) with a /16 prefix in place of the one it
// had, or takes its address away when it is 0. False with the reason on failure.
bool SetDeviceIpv4(const std::string &name, uint32_t address, std::string &error);

} // namespace phonesim::tunnel

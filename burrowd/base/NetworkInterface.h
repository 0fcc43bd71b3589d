#pragma once

// The packet interface between the tunnel engine and the host: the virtual adapter
// (a TAP device) or, in debug mode, the debug packet interface. Both hand up the
// Ethernet frames the host sends and write the frames that come from phones.

#include "PacketBatch.h"

#include <cstdint>

namespace burrowd {

// Takes packets towards the adapter.
class RxPacketHandler
{
public:
    virtual ~RxPacketHandler() = default;
    // The batch is handed back through the sender's OnPacketsSent (or the batch's
    // owner) once written; the interface fills in both hardware addresses.
    virtual void SendPackets(PacketBatch *batch) = 0;
};

class NetworkInterface : public RxPacketHandler
{
public:
    // The adapter's MAC while the device is open; false otherwise.
    virtual bool GetMacAddress(uint8_t mac[6]) = 0;
};

class NetworkInterfaceCallbacks
{
public:
    virtual ~NetworkInterfaceCallbacks() = default;
    // Frames read from the adapter; the batch stays the caller's, so consumers copy
    // what they keep.
    virtual void OnPacketsReceived(PacketBatch *batch) = 0;
    // A batch given to SendPackets has been written (or dropped).
    virtual void OnPacketsSent(PacketBatch *batch) = 0;
};

// The adapter's MAC, process-wide: written when the packet interface opens (and by the
// debug peer's hello), read by the host network set-up and for every frame header.
bool GetAdapterMac(uint8_t mac[6]);
void SetAdapterMac(const uint8_t mac[6]);
void ClearAdapterMac();

// The hardware address every tunnel peer shows on the adapter: the adapter's MAC with
// bit 7 of its first byte inverted.
inline void PeerMacOf(const uint8_t adapter[6], uint8_t peer[6])
{
    for (int i = 0; i < 6; ++i)
        peer[i] = adapter[i];
    peer[0] ^= 0x80;
}

} // namespace burrowd

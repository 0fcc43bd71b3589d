#pragma once

// The debug packet interface: in debug mode it takes the virtual adapter's place and
// carries the frames over a TCP connection to a debugging peer on the loopback
// address, which can also hand Burrowd endpoints of phones and certificates.
//
// Messages, both directions: u16 payload length (little-endian), u16 type, payload.
//   0  a frame (to the peer without its hardware addresses, from the peer whole)
//   1  hello: 16-byte tunnel address, u32 process id, 6-byte MAC, 2 bytes
//   2  add LAN endpoints, 3 remove them: 16-byte peer tunnel address, then entries of
//      u8 (ignored), u8 n, n bytes of a socket address (family 2 or 23, little-endian)
//   4  a certificate for tetherkit
//   5  tetherkit's root certificate (asked with an empty message)
//   6  the tunnel listener's IPv4 socket address on 127.0.0.1 (asked likewise)

#include "NetworkInterface.h"
#include "TunnelAddress.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace burrowd {

// Where the debugging peer's requests go; an entry left out does nothing (a root
// certificate asked for is then answered empty).
struct DebugPeerCalls
{
    // A LAN endpoint (address: 16 bytes, or 4 of IPv4; port in network order) of a phone
    // added or removed.
    std::function<void(const Ipv6Address &peer, bool ipv6, const uint8_t *address, uint16_t port,
                       bool add)>
        updateEndpoint;
    // tetherkit's: a DER certificate to trust, and its root certificate.
    std::function<void(const uint8_t *der, uint32_t length)> addCertificate;
    std::function<const uint8_t *(uint32_t *length)> rootCertificate;
};

class DebugInterface : public NetworkInterface
{
public:
    static constexpr uint16_t kFirstPort = 15555;

    // Starts the debug thread and returns once a peer said hello. dbgsock: a connected
    // socket to use for the first peer (0: listen); when that peer goes, the process
    // ends with exit code 2.
    DebugInterface(NetworkInterfaceCallbacks &callbacks, int dbgsock, DebugPeerCalls calls);

    void SendPackets(PacketBatch *batch) override;
    bool GetMacAddress(uint8_t mac[6]) override;

    // Handles every whole message at the front of the buffer and returns how many
    // bytes they took (the rest waits for more).
    size_t HandleMessages(const uint8_t *data, size_t size);

private:
    void Run();
    int AcceptPeer();
    void Serve(int socket);
    void OnMessage(uint16_t type, const uint8_t *payload, size_t length);
    void UpdateEndpoints(const uint8_t *payload, size_t length, bool add);
    // Sends one message on the peer connection (under the protocol lock).
    bool SendMessage(uint16_t type, const void *payload, size_t length);

    NetworkInterfaceCallbacks &callbacks_;
    int dbgsock_;
    const DebugPeerCalls calls_;
    std::mutex lock_; // the protocol lock: the socket and every send
    int socket_ = -1;
    uint8_t mac_[6] = {};
    std::mutex readyLock_;
    std::condition_variable readyChanged_;
    bool ready_ = false;
};

} // namespace burrowd

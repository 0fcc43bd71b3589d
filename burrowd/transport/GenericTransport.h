#pragma once

// Every path between Burrowd and a phone is a transport behind one interface, with its
// events going up through TransportCallbacks. A transport carries tunnel frames: the
// bytes of a packet record from its EtherType on (frame length - 12 bytes).

#include "PacketBatch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

namespace burrowd {

class TransportCallbacks
{
public:
    virtual ~TransportCallbacks() = default;
    virtual void OnData(const uint8_t *data, size_t length) = 0;
    virtual void OnClosed() = 0;
    virtual void OnConnected() = 0;
};

class GenericTransport
{
public:
    virtual ~GenericTransport() = default;
    virtual void Start() = 0;
    virtual void SetCallbacks(TransportCallbacks *callbacks) = 0;
    // True when every record was sent.
    virtual bool SendBatch(PacketBatch *batch) = 0;
    // Sends the record's tunnel frame; the bytes before it may be written over.
    virtual bool SendPacket(uint8_t *record) = 0;
    virtual bool Send(const uint8_t *data, size_t length) = 0;
    // Sends each piece as Send would, in order; a datagram transport sends each as one
    // datagram, several per system call. True when every piece was sent.
    virtual bool SendMany(const iovec *pieces, size_t count)
    {
        bool all = true;
        for (size_t i = 0; i < count; ++i)
            all = Send(static_cast<const uint8_t *>(pieces[i].iov_base), pieces[i].iov_len) && all;
        return all;
    }
    virtual void Close() = 0;
    virtual std::string Name() const = 0;
    // False when the transport has none.
    virtual bool LocalAddress(sockaddr_storage &address) const = 0;
    virtual bool RemoteAddress(sockaddr_storage &address) const = 0;
    // Higher is better: the device's traffic takes the best path that is up.
    virtual int Preference() const = 0;
    virtual void SetDisplayName(const std::string &name) = 0;
};

// The tunnel frame of a packet record and its length.
inline uint8_t *RecordTunnelFrame(uint8_t *record)
{
    return RecordFrame(record) + kHardwareAddresses;
}
inline uint32_t RecordTunnelFrameLength(const uint8_t *record)
{
    const uint32_t length = RecordLength(record);
    return length > kHardwareAddresses ? length - static_cast<uint32_t>(kHardwareAddresses) : 0;
}

} // namespace burrowd

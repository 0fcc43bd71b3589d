#pragma once

// One data path of a device: a transport whose tunnel frames become packet batches for
// the adapter (one batch in flight, in arrival order) and whose outgoing packets become
// tunnel frames. It answers the phone's keep-alive pings and path announcements and
// reports up and closed once each. A PingSlave is the keep-alive watchdog shared by the
// tunnels of one control connection: three intervals without a ping close them all.

#include "CommonTimer.h"
#include "GenericTransport.h"
#include "ManagedObject.h"
#include "NetworkInterface.h"
#include "PacketBatch.h"
#include "TunnelAddress.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd {

class GenericTunnel;

// What a tunnel reports to its device.
class TunnelCallbacks : public RxPacketHandler
{
public:
    virtual void OnTunnelUp(GenericTunnel *tunnel) = 0;
    virtual void OnTunnelClosed(GenericTunnel *tunnel) = 0;
    virtual void OnPathFlags(uint16_t flags) = 0;
};

class PingClient
{
public:
    virtual ~PingClient() = default;
    virtual void OnPingTimeout() = 0;
};

class PingSlave : public ManagedObject
{
public:
    static constexpr uint32_t kInitialIntervalMs = 60000;
    static constexpr uint32_t kMissesBeforeTimeout = 3;

    PingSlave();
    ~PingSlave() override;

    // The first client starts the watchdog with the initial interval.
    void AddClient(PingClient *client);
    // Every entry of the client goes, with its reference on the slave.
    void RemoveClient(PingClient *client);
    void PingArrived(uint32_t intervalMs, PingClient *client);

private:
    static void OnTimer(void *self);
    void Expired();

    std::recursive_mutex lock_;
    bool started_ = false;
    CommonTimer timer_;
    uint32_t misses_ = 0;
    uint32_t intervalMs_ = kInitialIntervalMs;
    std::vector<PingClient *> clients_;
};

class GenericTunnel : public RxCleanupHandler,
                      public ManagedObject,
                      public TransportCallbacks,
                      public PingClient
{
public:
    // The tunnel owns the transport and starts it; upOnConnect: up when the transport
    // connects (else at the first frame or ping). The slave may be none.
    GenericTunnel(const Ipv6Address &peer, GenericTransport *transport, TunnelCallbacks *handler,
                  bool upOnConnect, PingSlave *slave);

    // Frames the record in place (its EtherType becomes the kind) and sends it.
    bool SendPacket(uint8_t *record);
    void SetHandler(TunnelCallbacks *handler);
    std::string Name() const { return transport_->Name(); }
    const std::string &TunnelName() const { return name_; }
    void Close() { transport_->Close(); }
    // True when the transport has no local address, or one equal to a list entry.
    bool IsLocalAddressIn(const std::vector<sockaddr_storage> &addresses) const;
    bool RemoteAddressEquals(const sockaddr_storage &address) const;
    const Ipv6Address &PeerAddress() const { return peer_; }
    int Preference() const { return preference_; }
    GenericTransport *Transport() const { return transport_.get(); }

    void ReleaseBatch(PacketBatch *batch) override;
    void OnData(const uint8_t *data, size_t length) override;
    void OnClosed() override;
    void OnConnected() override;
    void OnPingTimeout() override;

protected:
    ~GenericTunnel() override;

private:
    void AnnounceUp();
    void HandleControl(const uint8_t *frame, size_t length);
    static void DeliverEntry(void *self);
    static void ReleasedEntry(void *batch);
    void Deliver(PacketBatch *released);

    Ipv6Address peer_;
    std::unique_ptr<GenericTransport> transport_;
    int preference_ = 0;
    std::mutex lock_; // guards the handler and its calls
    TunnelCallbacks *handler_;
    // Set once, under lock_; read without it on every frame.
    std::atomic<bool> upAnnounced_{false};
    bool upOnConnect_;
    bool closed_ = false;
    std::string name_;
    PingSlave *slave_;

    std::mutex queueLock_;
    std::condition_variable idle_;
    PacketBatch *head_ = nullptr;
    PacketBatch *tail_ = nullptr;
    bool busy_ = false;
    PacketBatch *spare_ = nullptr; // a delivered batch kept for the next frames
};

} // namespace burrowd

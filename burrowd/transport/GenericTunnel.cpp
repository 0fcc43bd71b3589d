#include "GenericTunnel.h"

#include "Socket.h"
#include "TransportTraces.h"
#include "TunnelFrame.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace burrowd {

namespace {

// Close and its report happen once per tunnel, across all tunnels.
std::mutex g_closedLock;

constexpr size_t kIpv6Header = 40;
constexpr size_t kIpv4Header = 20;
// One record: its length word, the hardware addresses and the longest tunnel frame.
constexpr size_t kReceivedDataBytes = 4 + kHardwareAddresses + kMaxReceivedTunnelFrame;
// Frames that arrive while the adapter is busy gather in the last batch waiting, so
// that a burst is written with one delivery: up to 64 frames, at least 16 of the
// longest.
constexpr uint32_t kReceivedBatchRecords = 64;
constexpr size_t kReceivedBatchBytes = 16 * kReceivedDataBytes;

std::string ShortAddress(const Ipv6Address &address)
{
    char text[40];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x", ReadU16(&address[8]), ReadU16(&address[10]),
                  ReadU16(&address[12]), ReadU16(&address[14]));
    return text;
}

} // namespace

PingSlave::PingSlave() : timer_(OnTimer, this) {}

PingSlave::~PingSlave()
{
    timer_.Cancel();
}

void PingSlave::AddClient(PingClient *client)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    clients_.push_back(client);
    AddRef();
    if (!started_) {
        started_ = true;
        intervalMs_ = kInitialIntervalMs;
        misses_ = 0;
        TraceWrite(traces::kPingStarted, TraceThreadId(), intervalMs_);
        timer_.Start(intervalMs_);
    }
}

void PingSlave::RemoveClient(PingClient *client)
{
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    }
    Release();
}

void PingSlave::PingArrived(uint32_t intervalMs, PingClient *client)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end()) {
        clients_.erase(it);
    } else {
        AddRef();
    }
    clients_.push_back(client);
    TraceWrite(traces::kPingArrived, TraceThreadId(), intervalMs,
               static_cast<uint32_t>(clients_.size()));
    misses_ = 0;
    intervalMs_ = intervalMs;
    timer_.Start(intervalMs_);
}

void PingSlave::OnTimer(void *self)
{
    static_cast<PingSlave *>(self)->Expired();
}

void PingSlave::Expired()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (misses_ + 1 < kMissesBeforeTimeout) {
        ++misses_;
        TraceWrite(traces::kPingMissed, TraceThreadId(), misses_, intervalMs_);
        timer_.Start(intervalMs_);
        return;
    }
    TraceWrite(traces::kPingTimeout, TraceThreadId(), kMissesBeforeTimeout, intervalMs_);
    for (PingClient *client : std::vector<PingClient *>(clients_))
        client->OnPingTimeout();
}

GenericTunnel::GenericTunnel(const Ipv6Address &peer, GenericTransport *transport,
                             TunnelCallbacks *handler, bool upOnConnect, PingSlave *slave)
    : peer_(peer), transport_(transport), handler_(handler), upOnConnect_(upOnConnect),
      slave_(slave)
{
    name_ = ShortAddress(peer) + " (" + transport->Name() + ")";
    if (slave_)
        slave_->AddClient(this);
    preference_ = transport_->Preference();
    TraceWriteLarge(traces::kTunnelCreated, TraceThreadId(), name_, preference_);
    transport_->SetDisplayName(name_);
    transport_->SetCallbacks(this);
    transport_->Start();
}

GenericTunnel::~GenericTunnel()
{
    if (slave_)
        slave_->RemoveClient(this);
    transport_.reset();
    std::unique_lock<std::mutex> guard(queueLock_);
    idle_.wait(guard, [this] { return !busy_; });
    std::free(spare_);
}

bool GenericTunnel::SendPacket(uint8_t *record)
{
    if (RecordLength(record) < kEthernetHeader)
        return false;
    uint8_t *kind = RecordTunnelFrame(record);
    WriteU16(kind, FrameKindOfEtherType(ReadU16(kind)));
    return transport_->SendPacket(record);
}

void GenericTunnel::SetHandler(TunnelCallbacks *handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = handler;
}

bool GenericTunnel::IsLocalAddressIn(const std::vector<sockaddr_storage> &addresses) const
{
    sockaddr_storage local{};
    if (!transport_->LocalAddress(local))
        return true;
    return std::any_of(addresses.begin(), addresses.end(), [&](const sockaddr_storage &entry) {
        return SameSockaddrAddress(entry, local);
    });
}

bool GenericTunnel::RemoteAddressEquals(const sockaddr_storage &address) const
{
    sockaddr_storage remote{};
    return transport_->RemoteAddress(remote) && SameSockaddrAddress(remote, address);
}

void GenericTunnel::AnnounceUp()
{
    // Every frame comes here: once up, no lock, so that receiving never waits on a
    // batch the adapter is taking under lock_.
    if (upAnnounced_.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(lock_);
    if (upAnnounced_)
        return;
    upAnnounced_.store(true, std::memory_order_release);
    TraceWriteLarge(traces::kTunnelUp, TraceThreadId(), name_);
    if (handler_)
        handler_->OnTunnelUp(this);
}

void GenericTunnel::OnData(const uint8_t *data, size_t length)
{
    if (length < 2) {
        TraceWrite(traces::kTunnelFrameTooShort, TraceThreadId(), 0xffffu,
                   static_cast<uint32_t>(length));
        return;
    }
    const uint16_t kind = ReadU16(data);
    if (kind == kFrameControl) {
        HandleControl(data, length);
        return;
    }
    AnnounceUp();
    TraceWrite(traces::kTunnelFrame, TraceThreadId(), kind, static_cast<uint32_t>(length));
    if (length > kMaxReceivedTunnelFrame) {
        TraceWrite(traces::kTunnelFrameTooLong, TraceThreadId(), static_cast<uint32_t>(length));
        return;
    }
    // The peer's first datagram (four zero bytes) and other stubs only mark the path up.
    const size_t header = kind == kFrameIpv4                              ? kIpv4Header
                          : (kind == kFrameIpv6 || kind == kFrameIpv6Alt) ? kIpv6Header
                                                                          : 0;
    if (length - 2 < header) {
        TraceWrite(traces::kTunnelFrameTooShort, TraceThreadId(), kind,
                   static_cast<uint32_t>(length));
        return;
    }
    const auto frameLength = static_cast<uint32_t>(length + kHardwareAddresses);
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // The last batch waiting is not yet delivered: the frame joins it when it fits.
        uint8_t *record = tail_ ? AppendRecord(tail_, frameLength) : nullptr;
        if (!record) {
            PacketBatch *batch = spare_;
            spare_ = nullptr;
            if (!batch)
                batch = AllocPacketBatch(kReceivedBatchRecords, kReceivedBatchBytes);
            if (!batch) {
                TraceWrite(traces::kTunnelNoBatch, TraceThreadId(), static_cast<uint32_t>(length));
                return;
            }
            batch->count = 0;
            batch->write = batch->limit - kReceivedBatchBytes;
            batch->owner = this;
            batch->link = nullptr;
            AddRef(); // each batch on its way holds the tunnel
            if (tail_)
                tail_->link = batch;
            else
                head_ = batch;
            tail_ = batch;
            record = AppendRecord(batch, frameLength);
        }
        std::memset(RecordFrame(record), 0, kHardwareAddresses);
        std::memcpy(RecordTunnelFrame(record), data, length);
        WriteU16(RecordTunnelFrame(record), EtherTypeOfFrameKind(kind));
        if (!busy_) {
            busy_ = true;
            post = true;
        }
    }
    if (post)
        PostWorkItem(DeliverEntry, this);
}

void GenericTunnel::DeliverEntry(void *self)
{
    static_cast<GenericTunnel *>(self)->Deliver(nullptr);
}

// The adapter may give a batch back from inside SendPackets, under the tunnel lock (one
// without an interface does): the next delivery, and the reference the batch held, are
// then taken up afresh on the worker pool, never inside that call.
void GenericTunnel::ReleaseBatch(PacketBatch *batch)
{
    PostWorkItem(ReleasedEntry, batch);
}

void GenericTunnel::ReleasedEntry(void *batch)
{
    auto *released = static_cast<PacketBatch *>(batch);
    static_cast<GenericTunnel *>(released->owner)->Deliver(released);
}

void GenericTunnel::Deliver(PacketBatch *released)
{
    for (;;) {
        const bool taken = released != nullptr;
        PacketBatch *next;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            next = head_;
            if (next) {
                head_ = next->link;
                if (!head_)
                    tail_ = nullptr;
                next->link = nullptr;
            } else {
                busy_ = false;
                idle_.notify_all();
            }
            if (released && !spare_) {
                spare_ = released;
                released = nullptr;
            }
        }
        if (released)
            std::free(released);
        if (taken) {
            // With nothing taken this may be the last reference: touch nothing after.
            Release();
        }
        if (!next)
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (handler_) {
                handler_->SendPackets(next);
                return;
            }
        }
        TraceWriteValue(traces::kTunnelNoHandler, TraceThreadId());
        released = next;
    }
}

void GenericTunnel::HandleControl(const uint8_t *frame, size_t length)
{
    TunnelControl control;
    if (!ParseTunnelControl(frame, length, control)) {
        TraceWrite(traces::kTunnelControlIgnored, TraceThreadId(),
                   length >= 4 ? ReadU16(frame + 2) : 0u, static_cast<uint32_t>(length));
        return;
    }
    if (control.type == kTunnelPing) {
        if (!slave_)
            return;
        uint8_t answer[4 + kHardwareAddresses + kPingAnswerLength];
        SetRecordLength(answer, static_cast<uint32_t>(kHardwareAddresses + kPingAnswerLength));
        BuildPingAnswer(control.opaque, RecordTunnelFrame(answer));
        transport_->SendPacket(answer);
        slave_->PingArrived(control.intervalMs, this);
        AnnounceUp();
        return;
    }
    TraceWrite(traces::kTunnelPath, TraceThreadId(), control.pathFlags, control.pathValue);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (handler_)
            handler_->OnPathFlags(control.pathFlags);
    }
    uint8_t ack[4 + kHardwareAddresses + kPathAckLength];
    SetRecordLength(ack, static_cast<uint32_t>(kHardwareAddresses + kPathAckLength));
    BuildPathAcknowledgement(control.pathValue, RecordTunnelFrame(ack));
    transport_->SendPacket(ack);
}

void GenericTunnel::OnConnected()
{
    if (upOnConnect_)
        AnnounceUp();
}

void GenericTunnel::OnClosed()
{
    std::lock_guard<std::mutex> closedGuard(g_closedLock);
    if (closed_)
        return;
    closed_ = true;
    TraceWriteLarge(traces::kTunnelClosed, TraceThreadId(), name_);
    std::lock_guard<std::mutex> guard(lock_);
    if (handler_)
        handler_->OnTunnelClosed(this);
}

void GenericTunnel::OnPingTimeout()
{
    transport_->Close();
}

} // namespace burrowd

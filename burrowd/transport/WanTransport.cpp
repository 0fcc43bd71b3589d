/*
 * Adapts a tetherkit WAN channel to the transport interface. Outgoing bytes pass through a table
 * of optional calls, while data and the channel's end come back through static callbacks that find
 * the transport in their context pointer. Closing runs on a separate thread, and a count guarded
 * by closeLock_ lets the destructor wait for such threads. SetCallbacks must come before Start, or
 * OnConnected has no receiver.
 */
#include "WanTransport.h"

#include "TransportTraces.h"
#include "WorkerPool.h"

#include <cstdlib>

namespace burrowd {

WanTransport::WanTransport(TkWanHandle wan, const WanChannelCalls &calls) : wan_(wan), calls_(calls)
{
}

WanTransport::~WanTransport()
{
    closed_.store(true);
    {
        std::unique_lock<std::mutex> guard(closeLock_);
        closeDone_.wait(guard, [this] { return closing_ == 0; });
    }
    TraceWrite(traces::kWanTransport, TraceThreadId(), 3u, 0u);
    if (calls_.close)
        calls_.close(wan_);
}

void WanTransport::Start()
{
    TraceWrite(traces::kWanTransport, TraceThreadId(), 0u, callbacks_ != nullptr);
    if (callbacks_)
        callbacks_->OnConnected();
    if (calls_.setContext)
        calls_.setContext(wan_, this);
}

bool WanTransport::Send(const uint8_t *data, size_t length)
{
    // After closing, bytes are dropped but still reported as sent, so true does not mean delivery.
    if (closed_.load()) {
        TraceWrite(traces::kWanTransport, TraceThreadId(), 1u, static_cast<uint32_t>(length));
        return true;
    }
    if (calls_.send)
        calls_.send(wan_, data, static_cast<uint32_t>(length));
    return true;
}

bool WanTransport::SendPacket(uint8_t *record)
{
    return Send(RecordTunnelFrame(record), RecordTunnelFrameLength(record));
}

bool WanTransport::SendBatch(PacketBatch *batch)
{
    for (uint32_t i = 0; i < batch->count; ++i)
        SendPacket(batch->records[i]);
    return true;
}

void WanTransport::Close()
{
    {
        std::lock_guard<std::mutex> guard(closeLock_);
        // Counted before the thread exists, so the destructor cannot see zero and free the object
        // under a thread about to run.
        ++closing_;
    }
    // On a thread of its own: the caller may be inside a callback of this transport.
    const bool started = StartThread([this] {
        closed_.store(true);
        // Several Close calls may overlap; the first thread to raise the count from 0 reports
        // OnClosed.
        if (closeCount_.fetch_add(1) == 0 && callbacks_)
            callbacks_->OnClosed();
        std::lock_guard<std::mutex> guard(closeLock_);
        --closing_;
        closeDone_.notify_all();
    });
    if (!started) {
        std::lock_guard<std::mutex> guard(closeLock_);
        // Without a thread nobody else would lower the count, and the destructor would wait
        // forever.
        --closing_;
        closeDone_.notify_all();
    }
}

void WanTransport::OnWanData(void *buffer, uint32_t length, void *context)
{
    auto *self = static_cast<WanTransport *>(context);
    if (!self || self->closed_.load() || !self->callbacks_)
        TraceWrite(traces::kWanTransport, TraceThreadId(), 2u, length);
    else
        self->callbacks_->OnData(static_cast<const uint8_t *>(buffer), length);
    // The buffer goes on both paths, so OnData must copy whatever it wants to keep.
    std::free(buffer);
}

void WanTransport::OnWanClosed(void *context)
{
    TraceWrite(traces::kWanTransport, TraceThreadId(), 4u, context != nullptr);
    if (auto *self = static_cast<WanTransport *>(context))
        self->Close();
}

bool WanTransport::LocalAddress(sockaddr_storage &) const
{
    return false;
}

bool WanTransport::RemoteAddress(sockaddr_storage &) const
{
    return false;
}

} // namespace burrowd

#pragma once

// A WAN channel that tetherkit owns, as a transport. tetherkit calls back with its data
// and its end through the context set at Start (this transport); the transport reaches
// the channel through the calls it is handed.

#include "GenericTransport.h"

#include <tetherkit/tetherkit.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace burrowd {

// tetherkit's calls on a WAN channel; an entry left out is not called.
struct WanChannelCalls
{
    decltype(&::WanSetContext) setContext = nullptr;
    decltype(&::WanSend) send = nullptr;
    decltype(&::WanClose) close = nullptr;
};

class WanTransport : public GenericTransport
{
public:
    explicit WanTransport(TkWanHandle wan, const WanChannelCalls &calls = WanChannelCalls());
    ~WanTransport() override;

    // tetherkit's callback entries for WAN data (the buffer is freed here) and a WAN
    // channel's end; context is the transport, or none.
    static void OnWanData(void *buffer, uint32_t length, void *context);
    static void OnWanClosed(void *context);

    void Start() override;
    void SetCallbacks(TransportCallbacks *callbacks) override { callbacks_ = callbacks; }
    bool SendBatch(PacketBatch *batch) override;
    bool SendPacket(uint8_t *record) override;
    bool Send(const uint8_t *data, size_t length) override;
    void Close() override;
    std::string Name() const override { return "WAN tunnel"; }
    bool LocalAddress(sockaddr_storage &address) const override;
    bool RemoteAddress(sockaddr_storage &address) const override;
    int Preference() const override { return 8; }
    void SetDisplayName(const std::string &name) override { displayName_ = name; }

private:
    std::atomic<bool> closed_{false};
    TkWanHandle wan_;
    const WanChannelCalls calls_;
    TransportCallbacks *callbacks_ = nullptr;
    std::string displayName_;
    std::mutex closeLock_;
    std::condition_variable closeDone_;
    int closing_ = 0; // close threads still running
    std::atomic<int> closeCount_{0};
};

} // namespace burrowd

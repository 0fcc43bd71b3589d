#pragma once

// The virtual adapter: a TAP device that Burrowd creates itself. One thread of its own
// reads the host's frames, a batch at a time (every frame waiting, 506 at most, until
// the device has none left), and hands each batch to the callbacks synchronously;
// frames from phones are written one per write, with the adapter MAC as destination
// and the peer MAC as source. After a read error the device is opened again (created
// again when it has gone) 300 ms later, after a failed open every 1000 ms.
//
// Each open sets the device's MTU so that a full packet still fits the host's links
// once the tunnel has wrapped it: the smallest MTU of the host's interfaces that are
// up (1500 when there is none) less the largest wrapping, never below IPv6's 1280.

#include "NetworkInterface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace burrowd {

class NetworkInterface_Tap : public NetworkInterface
{
public:
    static constexpr uint32_t kMaxBatchFrames = 506;

    // The largest wrapping of a tunnel packet on a datagram path: IPv6 and UDP headers,
    // the tunnel frame's kind, and a DTLS 1.2 record with the suites offered (a 13-byte
    // header; at most a 16-byte CBC IV, a 48-byte SHA-384 MAC and 16 bytes of padding).
    static constexpr uint32_t kLargestWrapping = 40 + 8 + 2 + 13 + 16 + 48 + 16;
    static constexpr uint32_t kAssumedLinkMtu = 1500;
    static constexpr uint32_t kMinimumMtu = 1280;
    // The device's MTU over links of that MTU (0: none known).
    static uint32_t MtuForLink(uint32_t linkMtu);

    // Opens (creates) the device of that name and starts reading. None when another
    // process holds the device (traced); other failures leave the interface retrying.
    // reopened runs on the reader thread after each later open, once the adapter MAC
    // is stored.
    static NetworkInterface_Tap *Create(NetworkInterfaceCallbacks &callbacks,
                                        const std::string &name,
                                        std::function<void()> reopened = {});
    // Stops the reader and closes the device (which removes it).
    ~NetworkInterface_Tap() override;

    void SendPackets(PacketBatch *batch) override;
    bool GetMacAddress(uint8_t mac[6]) override;

    // The device's interface index while open, else 0.
    int InterfaceIndex() const { return ifindex_.load(); }

private:
    NetworkInterface_Tap(NetworkInterfaceCallbacks &callbacks, const std::string &name,
                         std::function<void()> reopened);
    // 0, or the errno of the failed step.
    int Open();
    void CloseDevice();
    void ReadLoop();
    // Reads what waits; false after a read error.
    bool ReadBatch();
    // Waits up to the time unless stopped; false when stopped.
    bool Pause(std::chrono::milliseconds time);

    NetworkInterfaceCallbacks &callbacks_;
    const std::string name_;
    std::function<void()> reopened_;
    PacketBatch *batch_ = nullptr; // the reader's, reused for every read

    std::shared_mutex deviceLock_; // writers share it, opening and closing own it
    int fd_ = -1;
    uint8_t mac_[6] = {};
    std::atomic<int> ifindex_{0};

    int wake_ = -1; // eventfd that ends the reader's wait
    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    bool stop_ = false;
    bool running_ = false;
};

} // namespace burrowd

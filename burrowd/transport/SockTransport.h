#pragma once

// A plain UDP or TCP socket as a transport. A new UDP transport greets its peer with
// one 4-byte datagram of zeros; UDP data arrives on the worker pool, TCP data on a
// receive thread of the transport's own. A UDP transport's packets (SendPacket,
// SendBatch) are sent by a thread of its own, up to 64 datagrams per system call, so
// that the thread handing them over (the TAP reader) goes back to its device at once;
// Send and SendMany send on the calling thread. Datagrams of one length that follow one
// another leave by one message that the kernel cuts into them (UDP segmentation offload),
// or one by one where it cannot.

#include "GenericTransport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace burrowd {

class CommonTimer;
class OverlappedReader;

class SockTransport : public GenericTransport
{
public:
    static constexpr size_t kMaxDatagram = 1600;
    static constexpr uint32_t kFirstDataTimeoutMs = 60000;
    static constexpr uint32_t kSendGroup = 64;    // datagrams per system call at most
    static constexpr uint32_t kReadsPerWake = 64; // datagrams read per wake-up at most
    static constexpr uint32_t kSendQueue = 2048;  // packets waiting for the sender at most
    // A run of datagrams of one length leaves as one message that the kernel cuts up
    // (segmentation offload), up to this many datagrams and bytes.
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxSegmentedBytes = 65000;

    // Takes the socket (connected). workarounds: a UDP transport whose peer sends nothing
    // within its first-data time closes (the work-arounds switch of the service).
    SockTransport(int socket, bool udp, bool workarounds = false);
    ~SockTransport() override;

    void Start() override;
    void SetCallbacks(TransportCallbacks *callbacks) override { callbacks_ = callbacks; }
    bool SendBatch(PacketBatch *batch) override;
    bool SendPacket(uint8_t *record) override;
    bool Send(const uint8_t *data, size_t length) override;
    bool SendMany(const iovec *pieces, size_t count) override;
    void Close() override;
    std::string Name() const override { return udp_ ? "UDP tunnel" : "TCP tunnel"; }
    bool LocalAddress(sockaddr_storage &address) const override;
    bool RemoteAddress(sockaddr_storage &address) const override;
    int Preference() const override { return udp_ ? 1000 : 100; }
    void SetDisplayName(const std::string &name) override { displayName_ = name; }

private:
    static bool OnDatagram(uint8_t *buffer, uint32_t bytesOrError, void *self);
    static void OnFirstDataTimeout(void *self);
    void ReceiveLoop();
    void SendLoop();
    // Hands datagrams to the sender thread; false when one was left out (too long, the
    // queue full) or the transport is closed.
    bool QueueDatagrams(const iovec *pieces, size_t count);
    // False for a piece that is not sent: an empty one, or one too long (traced, and
    // all set false).
    static bool WorthADatagram(int socket, size_t length, bool &all);
    void CloseWithError(int error);
    void EndThreadHold();

    std::atomic<int> socket_;
    int ownedSocket_;
    sockaddr_storage local_{};
    sockaddr_storage remote_{};
    bool hasLocal_ = false;
    bool hasRemote_ = false;
    bool udp_;
    TransportCallbacks *callbacks_ = nullptr;
    std::string displayName_;
    OverlappedReader *reader_ = nullptr;
    std::mutex readerLock_;
    std::atomic<int> closeCount_{0};
    std::atomic<bool> segmentation_{true}; // off once the kernel refused it
    CommonTimer *firstDataTimer_ = nullptr;
    std::atomic<bool> timerArmed_{false};

    std::mutex threadLock_;
    std::condition_variable threadEnded_;
    bool threadRunning_ = false;

    // The UDP sender thread and the datagrams waiting for it.
    std::mutex sendLock_;
    std::condition_variable sendWake_;
    std::vector<uint8_t> queuedBytes_;
    std::vector<uint32_t> queuedLengths_;
    bool senderRunning_ = false;
    bool senderWaiting_ = false;
    bool senderStop_ = false;
};

} // namespace burrowd

#pragma once

// The TUN device's own thread, so that its system calls (the kernel takes each written
// packet through the whole network stack) run beside the tunnel's decryption rather
// than after it. The tunnel's thread adds packets to a batch and hands the batch
// across once per wake-up; the device thread writes what it was handed and reads the
// phone's own packets, handing them back in batches too. Batches are swapped, not
// copied, and keep their memory, so no packet costs an allocation or a lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace phonesim::tunnel {

// Packets one after another in one buffer.
class PacketList
{
public:
    void Add(const uint8_t *packet, size_t length);
    // Room for a packet of up to length bytes at the end; Commit keeps what was used.
    uint8_t *Reserve(size_t length);
    void Commit(size_t length);
    size_t size() const { return ends_.size(); }
    size_t bytes() const { return bytes_.size(); }
    bool empty() const { return ends_.empty(); }
    const uint8_t *data(size_t i) const { return bytes_.data() + start(i); }
    size_t length(size_t i) const { return ends_[i] - start(i); }
    void Append(const PacketList &other);
    void clear();
    void swap(PacketList &other) noexcept;

private:
    size_t start(size_t i) const { return i ? ends_[i - 1] : 0; }
    std::vector<uint8_t> bytes_;
    std::vector<size_t> ends_;
};

class DeviceIo
{
public:
    // Called on the device thread when packets were read and the previous ones taken:
    // the receiver calls TakeRead (from its own thread) to have them.
    using ReadReady = std::function<void()>;

    // Takes the descriptor (non-blocking) and closes it when it goes. offloadHeader: the
    // device carries an offload header before each packet; runs of a TCP connection's
    // packets are then written as one (TcpRuns.h), or packet by packet once the kernel
    // refused a run.
    DeviceIo(int descriptor, ReadReady readReady, bool offloadHeader = false);
    ~DeviceIo();
    DeviceIo(const DeviceIo &) = delete;
    DeviceIo &operator=(const DeviceIo &) = delete;

    // Starts the thread. False when it could not be started.
    bool Start();

    // From one producing thread: adds a packet to the batch being filled, and hands
    // that batch to the device thread. Handing over waits while the device thread still
    // has a full queue before it, so a fast sender is held back rather than dropped.
    void Add(const uint8_t *packet, size_t length);
    void Flush();

    // The packets read since the last call (swapped into packets, which is cleared
    // first).
    void TakeRead(PacketList &packets);

    // Packets the device refused so far.
    uint64_t WriteFailures() const { return writeFailures_.load(); }

private:
    void Run();
    void Wake();
    bool ReadSome();
    void WriteAll(PacketList &packets);

    static constexpr size_t kQueuedBytes = 4 * 1024 * 1024; // handed over, not yet written
    static constexpr size_t kReadPackets = 256;             // read, not yet taken

    int descriptor_;
    bool offloadHeader_;
    int wake_ = -1; // an eventfd: the thread sleeps in poll on it and the device
    ReadReady readReady_;
    std::thread thread_;

    PacketList filling_; // the producer's alone

    std::mutex lock_;
    std::condition_variable roomLeft_;
    PacketList queued_;     // handed over, under lock_
    PacketList read_;       // read, under lock_
    bool readFull_ = false; // the device thread stopped reading until read_ is taken
    bool stop_ = false;
    std::atomic<bool> sleeping_{false};

    PacketList writing_; // the device thread's alone
    bool runs_ = true;   // with the offload header, until the kernel refuses a run
    PacketList reading_;
    bool readBroken_ = false;
    uint8_t readBuffer_[65535];
    std::atomic<uint64_t> writeFailures_{0};
};

} // namespace phonesim::tunnel

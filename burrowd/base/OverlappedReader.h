#pragma once

// Keeps several reads outstanding on a socket or device descriptor, served by the
// worker pool, and hands the data to its callback one read at a time in the order the
// reads were issued, even when they complete in another order.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace burrowd {

// Called with (buffer, byte count, user data) for data: returns true when the buffer
// may be reused, false when the callee keeps it (it then frees it with free()). Called
// with (no buffer, error number, user data) when a read fails (0: end of data); that
// read is not issued again.
using ReaderCallback = bool (*)(uint8_t *buffer, uint32_t bytesOrError, void *userData);

class OverlappedReader
{
public:
    // Starts outstanding reads of bufferSize bytes on fd (not owned) with a ring of
    // ringSize entries. On a datagram socket a datagram longer than the buffer is
    // dropped whole instead of arriving cut.
    static OverlappedReader *Create(int fd, size_t ringSize, size_t bufferSize, size_t outstanding,
                                    ReaderCallback callback, void *userData,
                                    bool datagrams = false);
    // Drops the creator's reference: outstanding reads are cancelled without calling
    // back, and the reader goes once the last of them is back. When Release returns the
    // callback is not running (unless Release was called from it) and is not called
    // again.
    void Release();

private:
    struct Request;
    OverlappedReader(int fd, size_t ringSize, size_t bufferSize, ReaderCallback callback,
                     void *userData);
    ~OverlappedReader();
    void Issue(Request *request);
    // Waits for the next datagram that fits the request's buffer; the descriptor lock
    // is held on entry.
    void WaitForDatagram(Request *request);
    void OnComplete(Request *request, int error, size_t bytes);
    // Delivers what is in order; the lock is held on entry. Returns false when the
    // reader was freed.
    bool Deliver(std::unique_lock<std::mutex> &lock);
    void DropReference();
    bool Call(uint8_t *buffer, uint32_t bytesOrError, bool &reuse);

    struct Descriptor;
    std::unique_ptr<Descriptor> descriptor_;
    bool datagrams_ = false;
    std::mutex descriptorLock_;
    std::mutex lock_;
    ReaderCallback callback_;
    void *userData_;
    size_t bufferSize_;
    std::atomic<uint32_t> references_{1};
    std::vector<Request *> ring_;
    std::atomic<size_t> issued_{0};
    long deliveryPosition_ = 0;
    std::atomic<bool> released_{false};
    std::mutex callbackLock_;
    std::condition_variable callbackIdle_;
    bool inCallback_ = false;
    std::thread::id callbackThread_;
};

// A socket: ring of 2, kDatagramBufferBytes buffers, one outstanding read.
constexpr size_t kDatagramBufferBytes = 2000;
OverlappedReader *AttachToCompletionPort(int socket, ReaderCallback callback, void *userData);
// The packet device: ring of 65, 16384-byte buffers, 8 outstanding reads.
OverlappedReader *AttachDeviceToCompletionPort(int fd, ReaderCallback callback, void *userData);

} // namespace burrowd

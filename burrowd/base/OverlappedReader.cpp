/*
 * Keeps reads outstanding on a duplicated descriptor and hands their results to one callback in
 * the order the reads were issued. Issue gives each read a ring slot and starts it; OnComplete
 * marks it done, and Deliver calls back for the run of finished slots at the delivery position and
 * issues replacements. lock_ guards the ring and that position, descriptorLock_ the stream,
 * callbackLock_ the callback state. Each started read holds a reference, and dropping the last one
 * deletes the reader. The creator ends its use with Release, not delete.
 */
#include "OverlappedReader.h"

#include "BaseTraces.h"
#include "WorkerPool.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace burrowd {

struct OverlappedReader::Descriptor
{
    explicit Descriptor(int fd) : stream(WorkerPool::Instance().Context(), fd) {}
    ~Descriptor() { stream.release(); } // the descriptor belongs to the caller
    boost::asio::posix::stream_descriptor stream;
};

struct OverlappedReader::Request
{
    uint8_t *buffer = nullptr;
    size_t bytes = 0;
    int error = 0;
    bool done = false;
    size_t ringIndex = 0;
};

OverlappedReader *OverlappedReader::Create(int fd, size_t ringSize, size_t bufferSize,
                                           size_t outstanding, ReaderCallback callback,
                                           void *userData, bool datagrams)
{
    // Asio must not close the caller's descriptor.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    auto *reader = new OverlappedReader(copy, ringSize, bufferSize, callback, userData);
    // Must be set before the first Issue, which chooses the way of reading by it.
    reader->datagrams_ = datagrams;
    for (size_t i = 0; i < outstanding && i < ringSize; ++i)
        reader->Issue(nullptr);
    return reader;
}

OverlappedReader::OverlappedReader(int fd, size_t ringSize, size_t bufferSize,
                                   ReaderCallback callback, void *userData)
    : descriptor_(std::make_unique<Descriptor>(fd)), callback_(callback), userData_(userData),
      bufferSize_(bufferSize), ring_(ringSize, nullptr)
{
    // The flag belongs to the open file description, which the duplicate shares, so the caller's
    // own descriptor becomes non-blocking too.
    descriptor_->stream.non_blocking(true);
}

OverlappedReader::~OverlappedReader()
{
    // The handle is fetched first because Descriptor's destructor only detaches it from Asio; the
    // copy made in Create is closed here.
    const int fd = descriptor_->stream.native_handle();
    descriptor_.reset();
    close(fd);
}

// Starts a read, with a fresh buffer when request is null. The lock is held from the choice of
// slot to the start of the read, so slot order is read order. It also pairs with Release: a read
// either sees released_ here or is started before the cancel and is caught by it.
void OverlappedReader::Issue(Request *request)
{
    std::lock_guard<std::mutex> descriptorGuard(descriptorLock_);
    if (released_) {
        // The creator let go: no new reads.
        if (request) {
            std::free(request->buffer);
            delete request;
        }
        return;
    }
    if (!request) {
        request = new Request;
        request->buffer = static_cast<uint8_t *>(std::malloc(bufferSize_));
        if (!request->buffer)
            _exit(1);
    }
    request->done = false;
    request->error = 0;
    request->bytes = 0;
    const size_t n = ring_.size();
    // With 65 slots, value 1 gives index 0 and value 66 gives index 0 again, after which the
    // counter goes back to 1. The modulo gives the right slot even when the swap fails.
    const size_t value = issued_.fetch_add(1) + 1;
    request->ringIndex = (value - 1) % n;
    if (value > n) {
        size_t expected = value;
        issued_.compare_exchange_strong(expected, value - n); // a failed swap is fine
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        ring_[request->ringIndex] = request;
    }
    // Counted before the read starts, since its completion may run on another thread at once.
    // Deliver gives this reference back.
    references_.fetch_add(1);
    if (datagrams_) {
        WaitForDatagram(request);
        return;
    }
    descriptor_->stream.async_read_some(
        boost::asio::buffer(request->buffer, bufferSize_),
        [this, request](const boost::system::error_code &error, size_t bytes) {
            int code = 0;
            if (error && error != boost::asio::error::eof)
                code = error.category() == boost::system::system_category() ? error.value() : EIO;
            // End of file travels as -1, which Deliver turns into code 0, so the callback can tell
            // it from a real error.
            OnComplete(request, error ? (code ? code : -1) : 0, bytes);
        });
}

// The caller holds descriptorLock_. The wait only reports readiness; the datagram is read in the
// handler.
void OverlappedReader::WaitForDatagram(Request *request)
{
    if (released_) {
        OnComplete(request, ECANCELED, 0);
        return;
    }
    const int fd = descriptor_->stream.native_handle();
    descriptor_->stream.async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [this, request, fd](const boost::system::error_code &error) {
            if (error) {
                OnComplete(
                    request,
                    error.category() == boost::system::system_category() ? error.value() : EIO, 0);
                return;
            }
            // MSG_TRUNC gives the datagram's whole length, so a cut one shows.
            const ssize_t received = ::recv(fd, request->buffer, bufferSize_, MSG_TRUNC);
            // With a 1500-byte buffer, a 1600-byte datagram gives 1600 here; it is dropped and the
            // same request waits again, as it does after EAGAIN or EINTR.
            if (received >= 0 && static_cast<size_t>(received) <= bufferSize_) {
                OnComplete(request, 0, static_cast<size_t>(received));
                return;
            }
            if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                OnComplete(request, errno, 0);
                return;
            }
            std::lock_guard<std::mutex> guard(descriptorLock_);
            WaitForDatagram(request);
        });
}

void OverlappedReader::OnComplete(Request *request, int error, size_t bytes)
{
    std::unique_lock<std::mutex> lock(lock_);
    request->error = error;
    request->bytes = bytes;
    request->done = true;
    // A read that finishes ahead of its turn only stays marked. While another thread is
    // delivering, the position is -1 and matches no slot, so one thread at a time calls back.
    if (static_cast<long>(request->ringIndex) == deliveryPosition_)
        Deliver(lock);
}

// Enters with the lock held and gives it up around the callbacks. False means the reader has been
// deleted: the caller must not touch a member, and the lock is no longer held.
bool OverlappedReader::Deliver(std::unique_lock<std::mutex> &lock)
{
    const size_t n = ring_.size();
    for (;;) {
        const size_t first = static_cast<size_t>(deliveryPosition_);
        // Collect the run of done requests from the delivery position.
        std::vector<Request *> run;
        size_t index = first;
        do {
            Request *request = ring_[index];
            if (!request || !request->done)
                break;
            run.push_back(request);
            ring_[index] = nullptr;
            index = (index + 1) % n;
        } while (index != first);
        if (run.empty())
            return true;
        deliveryPosition_ = -1;
        lock.unlock();
        for (Request *request : run) {
            bool reuse = false;
            if (request->error != 0 || request->bytes == 0) {
                // After an error or the end of the stream the callback gets a null buffer and the
                // code, and no new read replaces this one.
                const uint32_t code =
                    request->error < 0 ? 0 : static_cast<uint32_t>(request->error);
                Call(nullptr, code, reuse);
                std::free(request->buffer);
                delete request;
            } else if (!Call(request->buffer, static_cast<uint32_t>(request->bytes), reuse)) {
                std::free(request->buffer); // released: no callback, no new read
                delete request;
            } else if (reuse) {
                // A replacement takes its own reference before this request's is dropped below, so
                // the count cannot reach zero between the two.
                Issue(request);
            } else {
                request->buffer = nullptr; // the callee keeps it
                delete request;
                Issue(nullptr);
            }
            if (references_.fetch_sub(1) == 1) {
                delete this;
                return false;
            }
        }
        lock.lock();
        // Reads that finished during the callbacks found -1 and left delivery to this thread, so
        // the loop looks again. With two slots, slot 1 may complete while slot 0 is in its
        // callback; it is picked up here.
        deliveryPosition_ = static_cast<long>(index);
    }
}

bool OverlappedReader::Call(uint8_t *buffer, uint32_t bytesOrError, bool &reuse)
{
    {
        std::lock_guard<std::mutex> guard(callbackLock_);
        if (released_)
            return false;
        inCallback_ = true;
        callbackThread_ = std::this_thread::get_id();
    }
    // Runs without any of the reader's locks, so the callback may call Release. True returns the
    // buffer for the next read; false keeps it, and as it came from malloc the callee must free()
    // it.
    reuse = callback_(buffer, bytesOrError, userData_);
    std::lock_guard<std::mutex> guard(callbackLock_);
    inCallback_ = false;
    callbackIdle_.notify_all();
    return true;
}

void OverlappedReader::Release()
{
    {
        std::unique_lock<std::mutex> lock(callbackLock_);
        released_ = true;
        // Waiting on the callback's own thread would never end, so a Release from inside the
        // callback skips it. On another thread, no callback is running or can start once the wait
        // is over.
        if (callbackThread_ != std::this_thread::get_id())
            callbackIdle_.wait(lock, [this] { return !inCallback_; });
    }
    {
        std::lock_guard<std::mutex> guard(descriptorLock_);
        boost::system::error_code ignored;
        // Pending reads complete with an error; Deliver then frees their buffers without calling
        // back, because released_ is set.
        descriptor_->stream.cancel(ignored);
    }
    DropReference();
}

void OverlappedReader::DropReference()
{
    if (references_.fetch_sub(1) == 1)
        delete this;
}

OverlappedReader *AttachToCompletionPort(int socket, ReaderCallback callback, void *userData)
{
    return OverlappedReader::Create(socket, 2, kDatagramBufferBytes, 1, callback, userData, true);
}

OverlappedReader *AttachDeviceToCompletionPort(int fd, ReaderCallback callback, void *userData)
{
    // Eight reads of up to 16384 bytes are in flight, in slots 0 to 7 at first; the ring is larger
    // so that new reads find free slots while earlier ones await delivery.
    return OverlappedReader::Create(fd, 65, 16384, 8, callback, userData);
}

} // namespace burrowd

#include "SockTransport.h"

#include "CommonTimer.h"
#include "OverlappedReader.h"
#include "Socket.h"
#include "TransportTraces.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace burrowd {

namespace {

constexpr int kTcpReceiveBuffer = 32768;
constexpr size_t kTcpChunk = 4096;

} // namespace

SockTransport::SockTransport(int socket, bool udp, bool workarounds)
    : socket_(socket), ownedSocket_(socket), udp_(udp)
{
    socklen_t length = sizeof local_;
    hasLocal_ = getsockname(socket, reinterpret_cast<sockaddr *>(&local_), &length) == 0;
    length = sizeof remote_;
    hasRemote_ = getpeername(socket, reinterpret_cast<sockaddr *>(&remote_), &length) == 0;
    TraceWrite(traces::kSockCreated, TraceThreadId(), socket, udp);
    if (udp) {
        // The peer learns our port from the first datagram.
        const uint8_t zeros[4] = {};
        ::send(socket, zeros, sizeof zeros, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (workarounds)
            firstDataTimer_ = new CommonTimer(OnFirstDataTimeout, this);
        // Without a sender thread the packets are sent on the caller's thread.
        senderRunning_ = true;
        if (!StartThread([this] { SendLoop(); }))
            senderRunning_ = false;
    } else {
        const int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kTcpReceiveBuffer, sizeof kTcpReceiveBuffer);
    }
}

SockTransport::~SockTransport()
{
    {
        // The sender sends what waits (or fails to, once closed) and ends.
        std::unique_lock<std::mutex> guard(sendLock_);
        senderStop_ = true;
        sendWake_.notify_all();
        sendWake_.wait(guard, [this] { return !senderRunning_; });
    }
    if (udp_) {
        // A start still under way attaches the reader first: it is released below.
        std::unique_lock<std::mutex> guard(threadLock_);
        threadEnded_.wait(guard, [this] { return !threadRunning_; });
    }
    {
        std::lock_guard<std::mutex> guard(readerLock_);
        if (reader_)
            reader_->Release();
        reader_ = nullptr;
    }
    delete firstDataTimer_;
    const int socket = socket_.exchange(-1);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
    {
        std::unique_lock<std::mutex> guard(threadLock_);
        threadEnded_.wait(guard, [this] { return !threadRunning_; });
    }
    // Closed only once no thread of ours can read it any more.
    ::close(ownedSocket_);
}

void SockTransport::Start()
{
    TraceWriteLarge(traces::kSockStart, TraceThreadId(), displayName_, ownedSocket_);
    // Marked busy for the whole start: the upper side may hear of a close from inside
    // OnConnected and destroy the transport on another thread, which must then wait
    // until this start no longer touches it.
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        threadRunning_ = true;
    }
    if (callbacks_)
        callbacks_->OnConnected();
    if (udp_) {
        if (firstDataTimer_ && !timerArmed_.exchange(true))
            firstDataTimer_->Start(kFirstDataTimeoutMs);
        {
            std::lock_guard<std::mutex> guard(readerLock_);
            reader_ = AttachToCompletionPort(ownedSocket_, OnDatagram, this);
        }
        EndThreadHold();
        return;
    }
    // From here the receive thread holds the transport; without one, the close is
    // reported before the hold ends.
    if (!StartThread([this] { ReceiveLoop(); })) {
        CloseWithError(EAGAIN);
        EndThreadHold();
    }
}

void SockTransport::EndThreadHold()
{
    std::lock_guard<std::mutex> guard(threadLock_);
    threadRunning_ = false;
    threadEnded_.notify_all();
}

void SockTransport::ReceiveLoop()
{
    SetThreadName("Socket %d RX thread", ownedSocket_);
    uint8_t buffer[kTcpChunk];
    for (;;) {
        const ssize_t received = ::recv(ownedSocket_, buffer, sizeof buffer, 0);
        if (received <= 0) {
            CloseWithError(received == 0 ? 0 : errno);
            break;
        }
        TraceWrite(traces::kSockData, TraceThreadId(), ownedSocket_,
                   static_cast<uint32_t>(received));
        if (callbacks_)
            callbacks_->OnData(buffer, static_cast<size_t>(received));
    }
    EndThreadHold();
}

bool SockTransport::OnDatagram(uint8_t *buffer, uint32_t bytesOrError, void *raw)
{
    auto *self = static_cast<SockTransport *>(raw);
    if (self->timerArmed_.exchange(false))
        self->firstDataTimer_->Cancel();
    if (!buffer) {
        self->CloseWithError(static_cast<int>(bytesOrError));
        return true;
    }
    TraceWrite(traces::kSockData, TraceThreadId(), self->ownedSocket_, bytesOrError);
    if (self->callbacks_)
        self->callbacks_->OnData(buffer, bytesOrError);
    // The datagrams waiting behind it are read here too, up to a limit, instead of one
    // per wake-up of the reader; they are handled as the reader would hand them over.
    for (uint32_t more = 1; more < kReadsPerWake; ++more) {
        const ssize_t received =
            ::recv(self->ownedSocket_, buffer, kDatagramBufferBytes, MSG_DONTWAIT | MSG_TRUNC);
        if (received < 0)
            break; // nothing more, or an error the reader's next wait reports
        if (static_cast<size_t>(received) > kDatagramBufferBytes)
            continue; // cut: dropped, as the reader drops it
        if (received == 0) {
            self->CloseWithError(0);
            break;
        }
        TraceWrite(traces::kSockData, TraceThreadId(), self->ownedSocket_,
                   static_cast<uint32_t>(received));
        if (self->callbacks_)
            self->callbacks_->OnData(buffer, static_cast<size_t>(received));
    }
    return true;
}

void SockTransport::OnFirstDataTimeout(void *raw)
{
    auto *self = static_cast<SockTransport *>(raw);
    TraceWrite(traces::kSockFirstDataTimeout, TraceThreadId(), self->ownedSocket_);
    self->CloseWithError(ETIMEDOUT);
}

void SockTransport::CloseWithError(int error)
{
    if (closeCount_.fetch_add(1) != 0)
        return;
    TraceWriteLarge(traces::kSockClosed, TraceThreadId(), ownedSocket_, error,
                    FormatSystemError(error));
    if (callbacks_)
        callbacks_->OnClosed();
}

bool SockTransport::Send(const uint8_t *data, size_t length)
{
    const int socket = socket_.load();
    if (socket < 0)
        return false;
    if (udp_ && length > kMaxDatagram) {
        TraceWrite(traces::kSockTooLong, TraceThreadId(), socket, static_cast<uint32_t>(length));
        return false;
    }
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n =
            ::send(socket, data + sent, length - sent, MSG_NOSIGNAL | (udp_ ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || udp_) {
            if (n < 0)
                TraceWriteLarge(traces::kSockSendFailed, TraceThreadId(), socket,
                                static_cast<uint32_t>(length), errno, FormatSystemError(errno));
            return n == static_cast<ssize_t>(length);
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool SockTransport::WorthADatagram(int socket, size_t length, bool &all)
{
    if (length > kMaxDatagram) {
        TraceWrite(traces::kSockTooLong, TraceThreadId(), socket, static_cast<uint32_t>(length));
        all = false;
        return false;
    }
    return length != 0;
}

bool SockTransport::SendPacket(uint8_t *record)
{
    if (!udp_)
        return Send(RecordTunnelFrame(record), RecordTunnelFrameLength(record));
    const iovec piece{RecordTunnelFrame(record), RecordTunnelFrameLength(record)};
    return QueueDatagrams(&piece, 1);
}

bool SockTransport::QueueDatagrams(const iovec *pieces, size_t count)
{
    const int socket = socket_.load();
    if (socket < 0)
        return false;
    bool all = true;
    bool wake = false;
    {
        std::unique_lock<std::mutex> guard(sendLock_);
        if (!senderRunning_) {
            guard.unlock();
            return SendMany(pieces, count);
        }
        for (size_t i = 0; i < count; ++i) {
            const size_t length = pieces[i].iov_len;
            if (!WorthADatagram(socket, length, all))
                continue;
            if (queuedLengths_.size() >= kSendQueue) {
                // Lost, as a datagram the socket's full buffer refuses would be.
                TraceWriteLarge(traces::kSockSendFailed, TraceThreadId(), socket,
                                static_cast<uint32_t>(length), ENOBUFS, FormatSystemError(ENOBUFS));
                all = false;
                continue;
            }
            const auto *bytes = static_cast<const uint8_t *>(pieces[i].iov_base);
            queuedBytes_.insert(queuedBytes_.end(), bytes, bytes + length);
            queuedLengths_.push_back(static_cast<uint32_t>(length));
        }
        wake = senderWaiting_ && !queuedLengths_.empty();
    }
    if (wake)
        sendWake_.notify_one();
    return all;
}

void SockTransport::SendLoop()
{
    SetThreadName("Socket %d TX thread", ownedSocket_);
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> lengths;
    std::vector<iovec> pieces;
    std::unique_lock<std::mutex> guard(sendLock_);
    for (;;) {
        senderWaiting_ = true;
        sendWake_.wait(guard, [this] { return senderStop_ || !queuedLengths_.empty(); });
        senderWaiting_ = false;
        if (queuedLengths_.empty())
            break; // told to stop, nothing left
        // The queue's buffers and the sender's swap places, each keeping its memory.
        bytes.swap(queuedBytes_);
        lengths.swap(queuedLengths_);
        guard.unlock();
        pieces.clear();
        size_t offset = 0;
        for (const uint32_t length : lengths) {
            pieces.push_back({bytes.data() + offset, length});
            offset += length;
        }
        SendMany(pieces.data(), pieces.size());
        bytes.clear();
        lengths.clear();
        guard.lock();
    }
    senderRunning_ = false;
    sendWake_.notify_all();
}

bool SockTransport::SendMany(const iovec *pieces, size_t count)
{
    if (!udp_)
        return GenericTransport::SendMany(pieces, count);
    const int socket = socket_.load();
    if (socket < 0)
        return false;
    bool all = true;
    // One message per run of datagrams of one length (its last may be shorter): the
    // kernel cuts it into those datagrams after a single pass through the stack.
    struct Run
    {
        size_t first, count;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    };
    Run runs[kSendGroup];
    mmsghdr messages[kSendGroup];
    const bool segment = segmentation_.load(std::memory_order_relaxed);
    size_t next = 0;
    while (next < count) {
        // A group of messages for one system call; too long or empty pieces are left out.
        size_t grouped = 0;
        while (next < count && grouped < kSendGroup) {
            if (!WorthADatagram(socket, pieces[next].iov_len, all)) {
                ++next;
                continue;
            }
            Run &run = runs[grouped];
            run.first = next;
            run.count = 1;
            const size_t size = pieces[next].iov_len;
            size_t bytes = size;
            ++next;
            while (segment && next < count && run.count < kMaxSegments &&
                   bytes + pieces[next].iov_len <= kMaxSegmentedBytes &&
                   pieces[next].iov_len != 0 && pieces[next].iov_len <= size &&
                   pieces[next - 1].iov_len == size) {
                bytes += pieces[next].iov_len;
                ++run.count;
                ++next;
            }
            mmsghdr &message = messages[grouped];
            message = {};
            message.msg_hdr.msg_iov = const_cast<iovec *>(&pieces[run.first]);
            message.msg_hdr.msg_iovlen = run.count;
            if (run.count > 1) {
                message.msg_hdr.msg_control = run.control;
                message.msg_hdr.msg_controllen = sizeof run.control;
                cmsghdr *header = CMSG_FIRSTHDR(&message.msg_hdr);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto segmentSize = static_cast<uint16_t>(size);
                std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
            }
            ++grouped;
        }
        size_t sent = 0;
        while (sent < grouped) {
            const int n = ::sendmmsg(socket, messages + sent, static_cast<unsigned>(grouped - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            const int error = n < 0 ? errno : EIO;
            const Run &run = runs[sent];
            ++sent;
            if (run.count > 1 && error != EAGAIN && error != ENOBUFS) {
                // No segmentation here (a device or path that cannot take it): this run
                // and every later one go datagram by datagram.
                if (segmentation_.exchange(false))
                    TraceWrite(traces::kSockNoSegmentation, TraceThreadId(), socket, error);
                all = SendMany(&pieces[run.first], run.count) && all;
                continue;
            }
            // The first of the rest failed: it is lost, as a single send's would be.
            TraceWriteLarge(traces::kSockSendFailed, TraceThreadId(), socket,
                            static_cast<uint32_t>(pieces[run.first].iov_len), error,
                            FormatSystemError(error));
            all = false;
        }
    }
    return all;
}

bool SockTransport::SendBatch(PacketBatch *batch)
{
    if (!udp_) {
        bool all = true;
        for (uint32_t i = 0; i < batch->count; ++i)
            all = SendPacket(batch->records[i]) && all;
        return all;
    }
    bool all = true;
    iovec pieces[kSendGroup];
    for (uint32_t first = 0; first < batch->count; first += kSendGroup) {
        const uint32_t count = std::min<uint32_t>(kSendGroup, batch->count - first);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *record = batch->records[first + i];
            pieces[i] = {RecordTunnelFrame(record), RecordTunnelFrameLength(record)};
        }
        all = QueueDatagrams(pieces, count) && all;
    }
    return all;
}

void SockTransport::Close()
{
    const int socket = socket_.exchange(-1);
    if (socket < 0)
        return;
    // The reader or the receive thread then ends with an error and reports the close.
    ::shutdown(socket, SHUT_RDWR);
    if (udp_) {
        {
            std::lock_guard<std::mutex> guard(readerLock_);
            if (reader_) {
                reader_->Release();
                reader_ = nullptr;
            }
        }
        CloseWithError(0);
    }
}

bool SockTransport::LocalAddress(sockaddr_storage &address) const
{
    address = local_;
    return hasLocal_;
}

bool SockTransport::RemoteAddress(sockaddr_storage &address) const
{
    address = remote_;
    return hasRemote_;
}

} // namespace burrowd

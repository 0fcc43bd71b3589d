/*
 * Carries Ethernet frames and a few control requests over one TCP connection to a local peer,
 * standing in for a network adapter. A dedicated thread takes one peer at a time, sends it a
 * hello, then cuts the incoming byte stream into length-prefixed messages and acts on each until
 * the connection ends. Outgoing frames come from the callers' threads and share the socket with
 * the thread's own replies, so one lock covers the socket and a whole send. The constructor blocks
 * until a first hello has supplied the MAC address, unless the thread could not be started.
 */
#include "DebugInterface.h"

#include "AdapterTraces.h"
#include "Socket.h"
#include "TunnelAddress.h"
#include "WorkerPool.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace burrowd {

namespace {

constexpr size_t kHeader = 4;
// A length field tops out at 65535, so a message with its header takes at most 65539 bytes. A full
// buffer therefore holds at least one whole message, and Serve never calls recv with no room left,
// whose 0 would look like a closed connection.
constexpr size_t kReceiveBuffer = 65540; // the largest message and its header
constexpr size_t kHelloSize = 28;
constexpr uint16_t kFamilyIpv4 = 2;
constexpr uint16_t kFamilyIpv6 = 23; // the peers' value for IPv6
// Five seconds for each sendmsg call, not for a whole message.
constexpr timeval kSendLimit{5, 0};

enum DebugMessage : uint16_t
{
    kDebugFrame = 0,
    kDebugHello = 1,
    kDebugAddEndpoints = 2,
    kDebugRemoveEndpoints = 3,
    kDebugAddCertificate = 4,
    kDebugRootCertificate = 5,
    kDebugListenerAddress = 6
};

// Puts the low byte first whatever the host's byte order: bytes 34 12 give 0x1234.
uint16_t Le16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// A listener on 127.0.0.1 at the first free port from 15555 upward.
int OpenDebugListener()
{
    // The counter is wider than a port so that it can pass 65535 and end the loop; 16 bits would
    // wrap to 0.
    for (uint32_t port = DebugInterface::kFirstPort; port <= 65535; ++port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            TraceWrite(traces::kDebugListenFailed, TraceThreadId(), errno, port);
            return -1;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            listen(fd, 1) == 0) {
            TraceWrite(traces::kDebugListening, TraceThreadId(), port);
            return fd;
        }
        // A failed bind or listen, for whatever reason, moves on to the next port with a new
        // socket; only a failing socket() ends the search early.
        close(fd);
    }
    TraceWrite(traces::kDebugListenFailed, TraceThreadId(), EADDRINUSE, 65535);
    return -1;
}

} // namespace

DebugInterface::DebugInterface(NetworkInterfaceCallbacks &callbacks, int dbgsock,
                               DebugPeerCalls calls)
    : callbacks_(callbacks), dbgsock_(dbgsock), calls_(std::move(calls))
{
    // Until the peer's hello names one: this object's address and the process id.
    const auto self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    // Fills bytes 2 to 5 and leaves the first two zero. Differing process ids and object addresses
    // make a clash between instances unlikely.
    const uint32_t mixed = self ^ static_cast<uint32_t>(getpid());
    std::memcpy(mac_ + 2, &mixed, 4);
    if (!StartThread([this] { Run(); }))
        return; // traced: no peer will ever come
    std::unique_lock<std::mutex> guard(readyLock_);
    // The predicate covers a hello that was handled before this wait began.
    readyChanged_.wait(guard, [this] { return ready_; });
}

bool DebugInterface::GetMacAddress(uint8_t mac[6])
{
    // A later peer's hello can rewrite the address on the debug thread, so the copy is made under
    // the lock to avoid mixing two addresses.
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(mac, mac_, 6);
    return true;
}

// Opens a fresh listener for each peer and closes it after one connection, so nobody else can
// connect while a peer is being served. The port can differ from one peer to the next if a lower
// one has become taken or free.
int DebugInterface::AcceptPeer()
{
    const int listener = OpenDebugListener();
    if (listener < 0)
        return -1;
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(listener);
    if (peer < 0)
        TraceWrite(traces::kDebugAcceptFailed, TraceThreadId(), error);
    return peer;
}

void DebugInterface::Run()
{
    SetThreadName("Debug interface");
    // Failed accepts count as attempts too, so the number traced when a peer leaves can exceed the
    // number of peers served.
    for (int attempt = 1;; ++attempt) {
        int peer = -1;
        if (dbgsock_ > 0) {
            if (attempt > 1) {
                TraceWrite(traces::kDebugSocketEnded, TraceThreadId(), dbgsock_);
                std::exit(2);
            }
            TraceWrite(traces::kDebugSocketGiven, TraceThreadId(), dbgsock_);
            peer = dbgsock_;
        } else {
            peer = AcceptPeer();
            if (peer < 0) {
                // Keeps a lasting failure, such as no free port, from spinning the thread.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
        }
        // A peer that stops reading must not hold the threads that send to it.
        setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &kSendLimit, sizeof kSendLimit);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Must be set before the hello below, since SendMessage sends on socket_ and refuses
            // while it is -1.
            socket_ = peer;
        }
        // Bytes 0 to 15 hold the tunnel address and 16 to 19 the process id in host order; the
        // remaining eight, where the MAC would stand, go out as zeros.
        uint8_t hello[kHelloSize] = {};
        std::memcpy(hello, OwnTunnelAddress().data(), 16);
        const uint32_t pid = static_cast<uint32_t>(getpid());
        std::memcpy(hello + 16, &pid, 4);
        SendMessage(kDebugHello, hello, sizeof hello);
        Serve(peer);
        std::lock_guard<std::mutex> guard(lock_);
        // Closing and resetting under one lock keeps a sender from using a descriptor number the
        // system may already have given to something else.
        close(socket_);
        socket_ = -1;
        TraceWrite(traces::kDebugPeerGone, TraceThreadId(), attempt);
    }
}

// Reads until the peer closes or an error occurs, and leaves closing the socket to Run. TCP keeps
// no message borders: a 104-byte message arriving as 60 and 44 bytes is left in place after the
// first read and handled after the second.
void DebugInterface::Serve(int socket)
{
    std::vector<uint8_t> buffer(kReceiveBuffer);
    size_t filled = 0;
    for (;;) {
        const ssize_t got = recv(socket, buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        filled += static_cast<size_t>(got);
        const size_t used = HandleMessages(buffer.data(), filled);
        // Moves the unfinished tail to the front, where the next header is expected; the ranges
        // may overlap, hence memmove.
        std::memmove(buffer.data(), buffer.data() + used, filled - used);
        filled -= used;
    }
}

size_t DebugInterface::HandleMessages(const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (size - at >= kHeader) {
        const size_t length = Le16(data + at);
        // Since at never passes size, these subtractions cannot wrap.
        if (size - at < kHeader + length)
            break;
        OnMessage(Le16(data + at + 2), data + at + kHeader, length);
        at += kHeader + length;
    }
    return at;
}

// Takes lock_, which is not recursive, so a caller must not hold it. The lock stays held until the
// last byte is out, or messages from two threads would interleave and the peer would lose the
// message borders.
bool DebugInterface::SendMessage(uint16_t type, const void *payload, size_t length)
{
    if (length > 0xffff)
        return false;
    const uint8_t header[kHeader] = {static_cast<uint8_t>(length),
                                     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(type),
                                     static_cast<uint8_t>(type >> 8)};
    iovec parts[2] = {{const_cast<uint8_t *>(header), kHeader},
                      {const_cast<void *>(payload), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_ < 0)
        return false;
    size_t left = kHeader + length;
    while (left > 0) {
        const ssize_t sent = sendmsg(socket_, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            // Too slow or gone: the receiving side sees the end and waits for a new peer.
            TraceWrite(traces::kDebugSendFailed, TraceThreadId(), errno);
            shutdown(socket_, SHUT_RDWR);
            return false;
        }
        left -= static_cast<size_t>(sent);
        size_t skip = static_cast<size_t>(sent);
        // Steps past what a partial send took. With a 10-byte payload and 6 bytes sent, the first
        // pass uses up the 4-byte header and the second moves the payload on by 2, leaving 8 to
        // send.
        while (skip > 0 && message.msg_iovlen > 0) {
            const size_t take = skip < message.msg_iov->iov_len ? skip : message.msg_iov->iov_len;
            message.msg_iov->iov_base = static_cast<uint8_t *>(message.msg_iov->iov_base) + take;
            message.msg_iov->iov_len -= take;
            skip -= take;
            if (message.msg_iov->iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    return true;
}

void DebugInterface::OnMessage(uint16_t type, const uint8_t *payload, size_t length)
{
    switch (type) {
    case kDebugFrame: {
        PacketBatch *batch = AllocSingleFrameBatch(payload, static_cast<uint32_t>(length));
        if (!batch)
            std::exit(1);
        // Handing the frame to a worker lets this thread go on reading; the work item releases the
        // batch once the callback returns.
        PostWorkItem([this, batch] {
            callbacks_.OnPacketsReceived(batch);
            ReleasePacketBatch(batch);
        });
        break;
    }
    case kDebugHello: {
        // The MAC ends at byte 26; the two bytes after it are not required.
        if (length < 26) {
            TraceWrite(traces::kDebugBadMessage, TraceThreadId(), type,
                       static_cast<uint32_t>(length));
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            std::memcpy(mac_, payload + 20, 6);
        }
        SetAdapterMac(payload + 20);
        TraceWrite(traces::kDebugHelloReceived, TraceThreadId(), payload[20], payload[25]);
        std::lock_guard<std::mutex> guard(readyLock_);
        // Set after the MAC is stored, so the constructor's caller finds the peer's address and
        // not the placeholder. Later hellos still update the MAC.
        ready_ = true;
        readyChanged_.notify_all();
        break;
    }
    case kDebugAddEndpoints:
    case kDebugRemoveEndpoints:
        UpdateEndpoints(payload, length, type == kDebugAddEndpoints);
        break;
    case kDebugAddCertificate:
        TraceWrite(traces::kDebugCertificate, TraceThreadId(), static_cast<uint32_t>(length));
        if (calls_.addCertificate)
            calls_.addCertificate(payload, static_cast<uint32_t>(length));
        break;
    case kDebugRootCertificate: {
        uint32_t size = 0;
        const uint8_t *bytes = calls_.rootCertificate ? calls_.rootCertificate(&size) : nullptr;
        SendMessage(kDebugRootCertificate, bytes, bytes ? size : 0);
        break;
    }
    case kDebugListenerAddress: {
        uint8_t address[16] = {};
        // For port 8080 the reply begins 02 00 1f 90 7f 00 00 01, followed by eight zero bytes.
        address[0] = kFamilyIpv4; // little-endian family, then the port in network order
        const uint16_t port = htons(TunnelPort());
        std::memcpy(address + 2, &port, 2);
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        std::memcpy(address + 4, &loopback, 4);
        SendMessage(kDebugListenerAddress, address, sizeof address);
        break;
    }
    default:
        TraceWrite(traces::kDebugBadMessage, TraceThreadId(), type, static_cast<uint32_t>(length));
        break;
    }
}

void DebugInterface::UpdateEndpoints(const uint8_t *payload, size_t length, bool add)
{
    if (length < 16) {
        TraceWrite(traces::kDebugBadMessage, TraceThreadId(), add ? 2u : 3u,
                   static_cast<uint32_t>(length));
        return;
    }
    Ipv6Address peer;
    std::memcpy(peer.data(), payload, 16);
    size_t at = 16;
    while (length - at >= 2) {
        const size_t size = payload[at + 1];
        if (length - at - 2 < size)
            break; // an entry running past the payload ends the list
        const uint8_t *address = payload + at + 2;
        // Advanced before the checks, so that a rejected entry is skipped and the next one still
        // read.
        at += 2 + size;
        const uint16_t family = size >= 2 ? Le16(address) : 0;
        const bool ipv6 = family == kFamilyIpv6;
        // IPv4 needs 2 bytes of family, 2 of port and 4 of address; IPv6 has 4 bytes of flow
        // information before its 16 of address, making 24. Longer entries pass and their extra
        // bytes are ignored.
        if ((family != kFamilyIpv4 && !ipv6) || size < (ipv6 ? 24u : 8u)) {
            TraceWrite(traces::kDebugBadEndpoint, TraceThreadId(), family,
                       static_cast<uint32_t>(size));
            continue;
        }
        uint16_t port; // network order, as it stands in the socket address
        std::memcpy(&port, address + 2, 2);
        uint8_t bytes[16] = {};
        std::memcpy(bytes, address + (ipv6 ? 8 : 4), ipv6 ? 16 : 4);
        if (!ipv6 && std::memcmp(bytes, "\0\0\0\0", 4) == 0) {
            // 0.0.0.0: the address the debug connection came to.
            sockaddr_in local{};
            socklen_t localLength = sizeof local;
            std::lock_guard<std::mutex> guard(lock_);
            if (getsockname(socket_, reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
                local.sin_family == AF_INET)
                std::memcpy(bytes, &local.sin_addr, 4);
        }
        if (calls_.updateEndpoint)
            calls_.updateEndpoint(peer, ipv6, bytes, port, add);
    }
}

// Sends on the calling thread and ignores failures: with no peer connected the frames are dropped,
// and the batch is still reported as sent.
void DebugInterface::SendPackets(PacketBatch *batch)
{
    for (uint32_t i = 0; i < batch->count; ++i) {
        const uint8_t *record = batch->records[i];
        const uint32_t length = RecordLength(record);
        if (length < kEthernetHeader)
            continue;
        SendMessage(kDebugFrame, RecordFrame(record) + kHardwareAddresses,
                    length - kHardwareAddresses);
    }
    callbacks_.OnPacketsSent(batch);
}

} // namespace burrowd

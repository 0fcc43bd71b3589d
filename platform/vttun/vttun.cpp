// The client side of Burrowd's local API: one TCP link to [::1], a reader thread for
// pushes and replies, and caches of what the pushes said for the getters.

#include "vttun/vttun.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Keeps one connection to Burrowd and offers it as plain C calls. ZelInitialize finds the port,
// connects, completes the greeting on the caller's thread and then starts a reader thread. That
// thread handles incoming frames one at a time: pushes update the caches and run user callbacks,
// replies wake the caller waiting for that reply type. Getters answer from the caches without
// traffic, while requests write a frame and block. The global link is handed out as a shared
// pointer, so a call under way keeps its link alive during an uninitialisation.
constexpr uint32_t kProtocolVersion = 8;
// The most a frame may hold after its length field; anything longer is a broken peer.
constexpr uint16_t kMaxFrame = 16498;
// Applies separately to each frame's length and body, not to the greeting as a whole.
constexpr int kGreetingTimeoutMs = 5000;
constexpr auto kReplyTimeout = std::chrono::seconds(10);

// The type is the first two bytes after the length, low byte first. Frames carry no request
// number, so a reply is matched to its request by its type alone.
enum : uint16_t
{
    kVersion = 0,
    kOwnAddress = 1,
    kBrowseStart = 2,
    kBrowseStop = 3,
    kServiceFound = 4,
    kServiceLost = 5,
    kRegisterService = 6,
    kRegisterServiceResult = 7,
    kPeerTransport = 8,
    kSetFriendlyName = 12,
    kSetFriendlyNameResult = 13,
    kUnregisterService = 18,
    kUnregisterServiceResult = 19,
    kGetVpnState = 26,
    kVpnStateResult = 27,
    kGetPacketCounter = 29,
    kPacketCounterResult = 30,
    kConnectionProgress = 31
};

// Atomic because any thread may set it while the reader thread logs.
std::atomic<ZelLogCallback> g_log{nullptr};
// Belongs to the process rather than to a link, so it stays set across a new initialisation.
std::atomic<ZelProgressCallback> g_progress{nullptr};

void Log(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Texts over 511 characters are cut. Some messages are logged while g_lock or a link's waitLock_
// is held, so a log callback must not call back into functions that need those locks.
void Log(int32_t level, const char *format, ...)
{
    // Loaded once, so that clearing the callback between the test and the call cannot lead to a
    // call through null.
    const ZelLogCallback log = g_log.load();
    if (!log)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(level, text);
}

using Address = std::array<uint8_t, 16>;

// Turns the C structure into an array, which has the ordering a map key needs.
Address AddressOf(const ZelAddress *address)
{
    Address out{};
    std::memcpy(out.data(), address->address, out.size());
    return out;
}

// Reads the packed fields of one frame; every read is checked against the frame's end.
class FrameReader
{
public:
    // Keeps a reference, not a copy: the payload must outlive the reader.
    explicit FrameReader(const std::vector<uint8_t> &payload) : data_(payload) {}

    bool Bytes(uint8_t *out, size_t count)
    {
        // pos_ never passes the end, so the subtraction cannot wrap, whatever count is. A failed
        // read consumes nothing.
        if (data_.size() - pos_ < count)
            return false;
        std::memcpy(out, data_.data() + pos_, count);
        pos_ += count;
        return true;
    }
    bool U8(uint8_t &out) { return Bytes(&out, 1); }
    bool U16(uint16_t &out)
    {
        uint8_t b[2];
        if (!Bytes(b, 2))
            return false;
        // Low byte first: 0x90, 0x1f gives 0x1f90, which is 8080.
        out = static_cast<uint16_t>(b[0] | b[1] << 8);
        return true;
    }
    bool U32(uint32_t &out)
    {
        uint8_t b[4];
        if (!Bytes(b, 4))
            return false;
        // The top byte is widened before the shift; as an int, a value of 128 or more shifted by
        // 24 would not fit.
        out = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        return true;
    }
    // A zero-terminated text; the terminator must lie inside the frame.
    bool String(std::string &out)
    {
        if (pos_ >= data_.size())
            return false; // nothing left, perhaps not even a buffer to look in
        const auto *begin = data_.data() + pos_;
        const auto *zero = static_cast<const uint8_t *>(std::memchr(begin, 0, data_.size() - pos_));
        if (!zero)
            return false;
        out.assign(reinterpret_cast<const char *>(begin), static_cast<size_t>(zero - begin));
        // Steps over the terminator as well, to the start of the next field.
        pos_ += out.size() + 1;
        return true;
    }

private:
    const std::vector<uint8_t> &data_;
    size_t pos_ = 0;
};

// DNS TXT data: length-prefixed entries that must each fit in what is left.
bool ValidTxt(const std::string &txt)
{
    size_t pos = 0;
    // Each step skips a length byte and its entry. {3,'a','=','b'} goes from 0 to 4, the size, and
    // passes; {9,'a'} goes to 10, past the size of 2, and fails. The cast keeps lengths above 127
    // from turning negative where char is signed. An empty text passes.
    while (pos < txt.size())
        pos += 1 + static_cast<uint8_t>(txt[pos]);
    return pos == txt.size();
}

// Collects the type and the fields in the order they are written; the length field is put in front
// at the end, when the size is known.
class FrameWriter
{
public:
    explicit FrameWriter(uint16_t type) { U16(type); }
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v)
    {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Raw(const uint8_t *data, size_t count) { bytes_.insert(bytes_.end(), data, data + count); }
    // Copies up to the first zero byte, so the text itself must not contain one.
    void String(const char *text)
    {
        Raw(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
        U8(0);
    }
    // The frame with its length field; empty when it would not fit.
    std::vector<uint8_t> Finish() const
    {
        // An empty result cannot be confused with a frame, which has at least four bytes. The
        // bound also keeps the size within the 16-bit length field.
        if (bytes_.size() > kMaxFrame)
            return {};
        // The length counts the type but not itself: type 18 with the text "svc" gives 6, 0, 18,
        // 0, 's', 'v', 'c', 0.
        std::vector<uint8_t> frame{static_cast<uint8_t>(bytes_.size()),
                                   static_cast<uint8_t>(bytes_.size() >> 8)};
        frame.insert(frame.end(), bytes_.begin(), bytes_.end());
        return frame;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Closed also covers time-outs and socket errors; Bad is kept for a length beyond the bound. Both
// end the link.
enum class ReadResult
{
    Frame,
    Closed,
    Bad
};

// Reads exactly count bytes; timeoutMs < 0 waits without end.
bool ReadExactly(int fd, uint8_t *out, size_t count, int timeoutMs)
{
    // One deadline covers all count bytes, so a peer that sends them slowly cannot extend it.
    // After a failure some bytes may already be consumed, and the stream can no longer be read in
    // step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count > 0) {
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // Once the deadline has passed, the wait becomes 0: data that is already there is
            // still taken, but nothing more is waited for.
            const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
        }
        const ssize_t got = recv(fd, out, count, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed its side.
        if (got <= 0)
            return false;
        out += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

ReadResult ReadFrame(int fd, uint16_t &type, std::vector<uint8_t> &payload, int timeoutMs)
{
    for (;;) {
        uint8_t head[2];
        if (!ReadExactly(fd, head, 2, timeoutMs))
            return ReadResult::Closed;
        const uint16_t length = static_cast<uint16_t>(head[0] | head[1] << 8);
        // A frame of length zero has no type to act on, so the next one is read instead.
        if (length == 0)
            continue;
        // Checked before the body is allocated or read.
        if (length > kMaxFrame) {
            Log(1, "vttun: frame of %u bytes from Burrowd exceeds %u", length, kMaxFrame);
            return ReadResult::Bad;
        }
        std::vector<uint8_t> body(length);
        if (!ReadExactly(fd, body.data(), length, timeoutMs))
            return ReadResult::Closed;
        // One byte cannot hold a type. It is passed on as a version frame without payload, which
        // fails as the first frame of a greeting and is ignored later on.
        if (length < 2) {
            type = kVersion;
            payload.clear();
        } else {
            type = static_cast<uint16_t>(body[0] | body[1] << 8);
            payload.assign(body.begin() + 2, body.end());
        }
        return ReadResult::Frame;
    }
}

// What the getters can ask about one service. The port stays in network byte order; the protocol
// is 1 for tcp, 2 for udp and 0 for anything else.
struct Service
{
    uint16_t portNetwork = 0;
    int32_t protocol = 0;
    std::string txt;
};

struct Transport
{
    uint32_t kind = 0;
    uint8_t wan = 0;
};

// Packs the kind into the low bits and adds flags above it. Unknown peers and kind 0 give 1
// without the connected flag. The wan flag is looked at before the kind, so kind 3 gives 0x303 on
// its own but 0x104 with wan.
int32_t PackTransport(const Transport *transport)
{
    if (!transport || transport->kind == 0)
        return 1;
    if (transport->wan)
        return VTTUN_TRANSPORT_CONNECTED | 4;
    switch (transport->kind) {
    case 2:
        return VTTUN_TRANSPORT_CONNECTED | 2;
    case 3:
        return VTTUN_TRANSPORT_CONNECTED | VTTUN_TRANSPORT_LAN | 3;
    case 4:
        return VTTUN_TRANSPORT_CONNECTED | 4;
    // Takes kind 1 and kinds this client does not know.
    default:
        return VTTUN_TRANSPORT_CONNECTED | 1;
    }
}

// A tunnel peer's host name is 30 hex digits: bytes 1 to 15 of its fd00::/8 address.
bool AddressFromHostName(const std::string &host, Address &out)
{
    // The digits may be followed by a domain, but only after a dot; a longer first label is
    // refused.
    if (host.size() < 30 || (host.size() > 30 && host[30] != '.'))
        return false;
    out[0] = 0xfd;
    // Twenty-eight zeros and "09" give fd00::9. The digits are checked first because strtoul would
    // also accept a sign or a space. On failure, out may already be partly written.
    for (size_t i = 0; i < 15; ++i) {
        const char pair[3] = {host[2 * i], host[2 * i + 1], 0};
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i + 1] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    return true;
}

// Shared by the waiting caller and the reader thread; both fields are guarded by the link's
// waitLock_.
struct Pending
{
    bool answered = false;
    std::vector<uint8_t> payload;
};

// One connection with its reader thread. The order is Greet, Start, then Stop once; a link whose
// greeting failed is simply dropped. The object must be owned by a shared pointer, because the
// thread holds a reference of its own and may outlive Stop when a callback is still running.
class Link : public std::enable_shared_from_this<Link>
{
public:
    Link(int fd, const ZelCallbacks &callbacks) : fd_(fd), callbacks_(callbacks) {}
    // Runs when the last reference goes, so the descriptor number cannot be reused while a call or
    // the reader still needs it.
    ~Link() { close(fd_); }

    bool Greet();
    void Start() { reader_ = std::thread(&Link::ReadLoop, shared_from_this()); }
    void Stop();
    bool Up()
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        return !closed_;
    }

    int32_t Send(const FrameWriter &writer);
    // Sends a request and waits for its reply (replies of one type come in request order).
    int32_t Request(const FrameWriter &writer, uint16_t replyType, std::vector<uint8_t> &reply);

    int32_t Transport(const ZelAddress *address);
    int32_t WithService(const ZelAddress *address, const char *service,
                        const std::function<int32_t(const Service &)> &use);

private:
    void ReadLoop();
    bool Dispatch(uint16_t type, const std::vector<uint8_t> &payload);
    bool TakeTransport(const std::vector<uint8_t> &payload, Address &peer);
    bool TakeService(uint16_t type, const std::vector<uint8_t> &payload);
    template <typename Call> void Invoke(Call call);
    void Close();

    const int fd_;
    const ZelCallbacks callbacks_;
    std::thread reader_;

    // Guards both caches. It is not held during user callbacks, since those may call the getters.
    std::mutex cacheLock_;
    std::map<std::pair<Address, std::string>, Service> services_;
    std::map<Address, ::Transport> transports_;

    // Held for a whole frame, so that frames from different threads do not mix on the wire.
    std::mutex writeLock_;

    // Guards pending_, the entries in it and closed_.
    std::mutex waitLock_;
    std::condition_variable waitCv_;
    std::map<uint16_t, std::deque<std::shared_ptr<Pending>>> pending_;
    bool closed_ = false;

    // Guards the three flags below, through which Stop and the reader agree on whether to join or
    // to detach.
    std::mutex runLock_;
    std::condition_variable runCv_;
    bool stopping_ = false;
    bool inCallback_ = false;
    bool done_ = false;
};

// Runs before the reader thread exists, so it may read the socket itself. The peer's first frame
// must be its version; after that, frames are read until the own-address frame ends the greeting.
bool Link::Greet()
{
    FrameWriter hello(kVersion);
    hello.U32(kProtocolVersion);
    if (Send(hello) != 0)
        return false;
    uint16_t type = 0;
    std::vector<uint8_t> payload;
    if (ReadFrame(fd_, type, payload, kGreetingTimeoutMs) != ReadResult::Frame ||
        type != kVersion) {
        Log(1, "vttun: no greeting from Burrowd");
        return false;
    }
    FrameReader version(payload);
    uint32_t value = 0;
    // A short payload leaves value at 0, and that is what the message then shows.
    if (!version.U32(value) || value != kProtocolVersion) {
        Log(1, "vttun: Burrowd speaks protocol %u, not %u", value, kProtocolVersion);
        return false;
    }
    for (;;) {
        if (ReadFrame(fd_, type, payload, kGreetingTimeoutMs) != ReadResult::Frame) {
            Log(1, "vttun: greeting from Burrowd ended early");
            return false;
        }
        Address peer{};
        if (type == kOwnAddress)
            return true;
        // Transports sent here go into the cache without a callback. Frames of other types are
        // passed over.
        if (type == kPeerTransport && !TakeTransport(payload, peer)) {
            Log(1, "vttun: bad transport frame in the greeting");
            return false;
        }
    }
}

void Link::Stop()
{
    {
        // Set before the shutdown, so that no new callback can begin while the reader is on its
        // way out.
        std::lock_guard<std::mutex> hold(runLock_);
        stopping_ = true;
    }
    // Wakes a reader blocked in recv. The descriptor stays open until the link is destroyed.
    shutdown(fd_, SHUT_RDWR);
    std::unique_lock<std::mutex> hold(runLock_);
    // A callback that is running may wait for a lock our caller holds: leave the thread
    // to end on its own once it returns (it starts no further callback).
    runCv_.wait(hold, [this] { return done_ || inCallback_; });
    // If the reader has finished, the join returns promptly. Otherwise a callback is running,
    // perhaps the very one that called Stop, and a join could wait forever. The thread's own
    // reference keeps the link alive after the detach.
    const bool finished = done_;
    hold.unlock();
    if (finished)
        reader_.join();
    else
        reader_.detach();
}

// Runs on the reader thread once reading has ended. Setting closed_ under the lock that requests
// wait with ensures that none of them misses the wake-up and sits out its full time-out.
void Link::Close()
{
    shutdown(fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> hold(waitLock_);
    closed_ = true;
    waitCv_.notify_all();
}

int32_t Link::Send(const FrameWriter &writer)
{
    const std::vector<uint8_t> frame = writer.Finish();
    if (frame.empty())
        return VTTUN_E_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> hold(writeLock_);
    size_t sent = 0;
    while (sent < frame.size()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end
        // the host process. A short write is continued from where it stopped.
        const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Log(1, "vttun: sending to Burrowd failed: %s", std::strerror(errno));
            // Part of the frame may be out already, so nothing further can follow it on this
            // stream. The shutdown also makes the reader notice and close the link.
            shutdown(fd_, SHUT_RDWR);
            return VTTUN_E_LINK;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

// Must not be called from a callback: that would block the thread that has to read the reply, and
// the call would end in a time-out.
int32_t Link::Request(const FrameWriter &writer, uint16_t replyType, std::vector<uint8_t> &reply)
{
    auto pending = std::make_shared<Pending>();
    {
        // Queued before sending, because the reply may arrive before Send returns and would find
        // no one waiting. Checking closed_ under the same lock stops a request from joining the
        // queue after the final wake-up.
        std::lock_guard<std::mutex> hold(waitLock_);
        if (closed_)
            return VTTUN_E_LINK;
        pending_[replyType].push_back(pending);
    }
    const int32_t sent = Send(writer);
    std::unique_lock<std::mutex> hold(waitLock_);
    if (sent != 0) {
        auto &queue = pending_[replyType];
        // Removed by identity rather than from the back, since other callers may have queued
        // behind it meanwhile.
        queue.erase(std::remove(queue.begin(), queue.end(), pending), queue.end());
        return sent;
    }
    // On a time-out the entry stays queued, so that a late reply is not taken for the
    // answer to a later request.
    if (!waitCv_.wait_for(hold, kReplyTimeout, [&] { return pending->answered || closed_; }) ||
        !pending->answered)
        return VTTUN_E_LINK;
    // An answer that arrived before the link closed still counts as success. The reader has
    // already dropped its entry, so the payload can be moved out.
    reply = std::move(pending->payload);
    return 0;
}

// Testing stopping_ and setting inCallback_ under one lock leaves no gap: Stop either prevents the
// callback or sees it running. The callback itself runs without the lock, so Stop can get in
// meanwhile.
template <typename Call> void Link::Invoke(Call call)
{
    {
        std::lock_guard<std::mutex> hold(runLock_);
        if (stopping_)
            return;
        inCallback_ = true;
    }
    call();
    std::lock_guard<std::mutex> hold(runLock_);
    inCallback_ = false;
    runCv_.notify_all();
}

void Link::ReadLoop()
{
    for (;;) {
        uint16_t type = 0;
        std::vector<uint8_t> payload;
        // Waits without limit, as an idle link is normal; a shutdown of the socket ends the wait.
        const ReadResult result = ReadFrame(fd_, type, payload, -1);
        if (result != ReadResult::Frame)
            break;
        if (!Dispatch(type, payload)) {
            Log(1, "vttun: malformed frame of type %u from Burrowd; closing the link", type);
            break;
        }
    }
    // Waiting requests are released first and done_ is set last, so that Stop's join has next to
    // nothing left to wait for.
    Close();
    Log(2, "vttun: link to Burrowd closed");
    std::lock_guard<std::mutex> hold(runLock_);
    done_ = true;
    runCv_.notify_all();
}

// Serves both the greeting and later pushes. It needs 16 address bytes, 4 for the kind and 2
// single bytes, 22 in all; the last byte must be present but is not kept. The cache changes only
// after the whole frame has been read.
bool Link::TakeTransport(const std::vector<uint8_t> &payload, Address &peer)
{
    FrameReader in(payload);
    ::Transport state;
    uint8_t wanFlags = 0;
    if (!in.Bytes(peer.data(), peer.size()) || !in.U32(state.kind) || !in.U8(state.wan) ||
        !in.U8(wanFlags))
        return false;
    std::lock_guard<std::mutex> hold(cacheLock_);
    transports_[peer] = state;
    return true;
}

bool Link::TakeService(uint16_t type, const std::vector<uint8_t> &payload)
{
    FrameReader in(payload);
    std::string host, instance, serviceType, subtype, protocol, txt;
    uint8_t port[2], certified = 0, digest[20];
    uint32_t context = 0;
    // The fields are read in wire order and the first failure stops the chain. The instance,
    // context, certified byte and digest are not used further, but must be read to reach the TXT
    // data.
    if (!in.String(host) || !in.String(instance) || !in.String(serviceType) ||
        !in.String(subtype) || !in.Bytes(port, 2) || !in.String(protocol) || !in.U32(context) ||
        !in.U8(certified) || !in.Bytes(digest, sizeof digest) || !in.String(txt) || !ValidTxt(txt))
        return false;
    Address peer{};
    if (!AddressFromHostName(host, peer)) {
        Log(2, "vttun: service at host %s is not a tunnel peer", host.c_str());
        // The frame is well formed, just of no interest, so the link stays up.
        return true;
    }
    // For type "kp2p" the subtype is the name callers know: subtype "Ext" is reported and cached
    // as "Ext". Other types go by the type itself.
    const std::string name = serviceType == "kp2p" ? subtype : serviceType;
    if (type == kServiceFound) {
        Service service;
        // Copied without swapping, so the port stays in the byte order in which it arrived.
        std::memcpy(&service.portNetwork, port, 2);
        service.protocol = protocol == "tcp" ? 1 : protocol == "udp" ? 2 : 0;
        service.txt = std::move(txt);
        // Stored before the callback, so that getters called from it find the service. The lock
        // ends with this block; held any longer, such a getter would deadlock on it. A repeated
        // announcement replaces the earlier entry.
        std::lock_guard<std::mutex> hold(cacheLock_);
        services_[{peer, name}] = std::move(service);
    }
    ZelAddress where{};
    std::memcpy(where.address, peer.data(), peer.size());
    const ZelServiceCallback callback =
        type == kServiceFound ? callbacks_.service_found : callbacks_.service_lost;
    if (callback)
        Invoke([&] { callback(&where, name.c_str()); });
    // Erased after the callback, so getters still answer while service_lost runs.
    if (type == kServiceLost) {
        std::lock_guard<std::mutex> hold(cacheLock_);
        services_.erase({peer, name});
    }
    return true;
}

// False means a malformed frame and makes the caller close the link. Types not listed are ignored,
// so they do not break the connection.
bool Link::Dispatch(uint16_t type, const std::vector<uint8_t> &payload)
{
    switch (type) {
    case kServiceFound:
    case kServiceLost:
        return TakeService(type, payload);
    case kPeerTransport: {
        Address peer{};
        if (!TakeTransport(payload, peer))
            return false;
        ZelAddress where{};
        std::memcpy(where.address, peer.data(), peer.size());
        // The cache is already updated here, so a getter called from the callback sees the new
        // transport.
        if (callbacks_.transport_changed)
            Invoke([&] { callbacks_.transport_changed(&where); });
        return true;
    }
    case kConnectionProgress: {
        FrameReader in(payload);
        ZelAddress where{};
        uint32_t path = 0, state = 0, value1 = 0, value2 = 0;
        if (!in.Bytes(where.address, 16) || !in.U32(path) || !in.U32(state) || !in.U32(value1) ||
            !in.U32(value2))
            return false;
        const ZelProgressCallback progress = g_progress.load();
        if (progress)
            Invoke([&] {
                progress(&where, static_cast<int32_t>(path), static_cast<int32_t>(state),
                         static_cast<int32_t>(value1), static_cast<int32_t>(value2));
            });
        return true;
    }
    case kRegisterServiceResult:
    case kSetFriendlyNameResult:
    case kUnregisterServiceResult:
    case kVpnStateResult:
    case kPacketCounterResult: {
        std::lock_guard<std::mutex> hold(waitLock_);
        // Oldest request first. An entry whose caller timed out still takes its own late reply
        // here, which keeps the later ones in step.
        auto &queue = pending_[type];
        if (queue.empty()) {
            Log(2, "vttun: unexpected reply of type %u", type);
            return true;
        }
        queue.front()->answered = true;
        queue.front()->payload = payload;
        queue.pop_front();
        // All requests share one condition variable, so each waiter has to wake and check its own
        // entry.
        waitCv_.notify_all();
        return true;
    }
    default:
        return true;
    }
}

int32_t Link::Transport(const ZelAddress *address)
{
    std::lock_guard<std::mutex> hold(cacheLock_);
    const auto found = transports_.find(AddressOf(address));
    return PackTransport(found == transports_.end() ? nullptr : &found->second);
}

int32_t Link::WithService(const ZelAddress *address, const char *service,
                          const std::function<int32_t(const Service &)> &use)
{
    // The lock stays held while use runs: it must not call a getter, and must copy what it needs
    // rather than keep the reference.
    std::lock_guard<std::mutex> hold(cacheLock_);
    const auto found = services_.find({AddressOf(address), service});
    return found == services_.end() ? VTTUN_E_NOT_FOUND : use(found->second);
}

std::string RendezvousPath()
{
    const char *runtime = std::getenv("VANTOR_RUNDIR");
    // An empty variable counts as unset. Trailing slashes are dropped, so "/tmp/x//" gives
    // "/tmp/x/burrowd/_zel_vtlib".
    std::string base = (runtime && *runtime) ? runtime : "/run";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/burrowd/_zel_vtlib";
}

// The port Burrowd listens on, from its rendezvous file; 0 when there is no usable file.
// Only a file that root or this user owns and nobody else may write is believed.
uint16_t ReadRendezvousPort()
{
    const std::string path = RendezvousPath();
    // Fails if the last part of the path is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Log(2, "vttun: no rendezvous file %s: %s", path.c_str(), std::strerror(errno));
        return 0;
    }
    struct stat st;
    sockaddr_in6 address{};
    // Checks the open descriptor rather than the path, so the file examined is the file read. The
    // mask 022 covers write access for group and others: 0644 passes, 0664 does not.
    const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
    const bool read_ok =
        trusted && read(fd, &address, sizeof address) == static_cast<ssize_t>(sizeof address);
    close(fd);
    if (!trusted) {
        Log(1,
            "vttun: rendezvous file %s is not owned by root or this user, or others may "
            "write it; ignored",
            path.c_str());
        return 0;
    }
    if (!read_ok || address.sin6_family != AF_INET6) {
        Log(1, "vttun: rendezvous file %s is malformed", path.c_str());
        return 0;
    }
    // The file holds a raw sockaddr_in6, of which the family and the port are used. A stored port
    // of 0 also reads as no service.
    return ntohs(address.sin6_port);
}

// The host is fixed to loopback whatever address the rendezvous file contains. The caller takes
// over the returned descriptor.
int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        Log(1, "vttun: cannot connect to Burrowd on port %u: %s", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Guards g_link and is held through the whole of ZelInitialize and ZelUninitialize, so other calls
// wait until those finish. A link's own locks are taken after this one, not before it.
std::mutex g_lock;
std::shared_ptr<Link> g_link;

// Returns a reference of its own, so the link survives until the call is done even if another
// thread uninitialises. A link that has closed is reported as none.
std::shared_ptr<Link> CurrentLink()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_link && g_link->Up() ? g_link : nullptr;
}

// The reply comes by reference, so it is looked at here after Request has filled it, in whatever
// order the arguments were evaluated.
int32_t ResultByte(int32_t sent, const std::vector<uint8_t> &reply)
{
    if (sent != 0)
        return sent;
    return !reply.empty() && reply[0] == 1 ? 0 : VTTUN_E_REFUSED;
}

// A message of one text (browse start and stop) that has no reply.
void SendName(uint16_t type, const char *name)
{
    const auto link = CurrentLink();
    if (!link || !name)
        return;
    FrameWriter request(type);
    request.String(name);
    // The result is dropped: callers of the browse functions get no error, whether the link is
    // missing or the sending fails.
    link->Send(request);
}

// A request of one text answered by a result byte.
int32_t NameRequest(uint16_t type, uint16_t replyType, const char *text)
{
    if (!text)
        return VTTUN_E_INVALID_ARGUMENT;
    const auto link = CurrentLink();
    if (!link)
        return VTTUN_E_NOT_INITIALIZED;
    FrameWriter request(type);
    request.String(text);
    std::vector<uint8_t> reply;
    return ResultByte(link->Request(request, replyType, reply), reply);
}

// Answers from the service cache, for the getters.
int32_t ReadService(const ZelAddress *address, const char *service, bool badOutput,
                    const std::function<int32_t(const Service &)> &use)
{
    if (!address || !service || badOutput)
        return VTTUN_E_INVALID_ARGUMENT;
    const auto link = CurrentLink();
    if (!link)
        return VTTUN_E_NOT_INITIALIZED;
    return link->WithService(address, service, use);
}

} // namespace

extern "C" {

int32_t ZelInitialize(uint32_t version, const ZelCallbacks *callbacks)
{
    if (version != 1 || !callbacks || callbacks->version != 1)
        return VTTUN_E_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_link) {
        // The existing link keeps its first callbacks; those passed now are ignored.
        if (g_link->Up())
            return 0;
        // A link that closed by itself still has a thread to join, so it is stopped before being
        // replaced.
        g_link->Stop();
        g_link.reset();
    }
    const uint16_t port = ReadRendezvousPort();
    if (port == 0)
        return VTTUN_E_NO_SERVICE;
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return VTTUN_E_NO_SERVICE;
    // The link owns the descriptor from here on, so a failed greeting closes it as the link is
    // destroyed.
    auto link = std::make_shared<Link>(fd, *callbacks);
    if (!link->Greet())
        return VTTUN_E_NO_SERVICE;
    // A callback may run before g_link is set. A getter called from it waits for g_lock and finds
    // the link once this function returns.
    link->Start();
    g_link = std::move(link);
    Log(3, "vttun: connected to Burrowd on port %u", port);
    return 0;
}

void ZelUninitialize(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_link)
        return;
    // Runs with g_lock held. A callback blocked on that lock in a getter counts as running, so
    // Stop detaches the thread instead of waiting for it.
    g_link->Stop();
    g_link.reset();
}

// Turns 0 as soon as the link closes, even without a call to ZelUninitialize.
int32_t ZelIsInitialized(void)
{
    return CurrentLink() ? 1 : 0;
}

int32_t ZelSetDeviceInfo(const char *text)
{
    return NameRequest(kSetFriendlyName, kSetFriendlyNameResult, text);
}

// The port is returned in network byte order; callers convert it with ntohs.
int32_t ZelGetServicePort(const ZelAddress *address, const char *service, uint16_t *port)
{
    return ReadService(address, service, !port, [&](const Service &found) {
        *port = found.portNetwork;
        return 0;
    });
}

int32_t ZelGetServiceProtocol(const ZelAddress *address, const char *service, int32_t *protocol)
{
    return ReadService(address, service, !protocol, [&](const Service &found) {
        *protocol = found.protocol;
        return 0;
    });
}

int32_t ZelGetServiceTxtRecord(const ZelAddress *address, const char *service, uint8_t *buffer,
                               uint32_t *length)
{
    // A null buffer is allowed when *length is 0, which makes the call a size query.
    return ReadService(address, service, !length || (!buffer && *length != 0),
                       [&](const Service &found) {
                           const uint32_t needed = static_cast<uint32_t>(found.txt.size());
                           // On entry *length is the room in the buffer, on return the size of the
                           // record, also when it did not fit. With 3 bytes of room for 6, nothing
                           // is copied and *length becomes 6.
                           const bool fits = *length >= needed;
                           if (fits && needed > 0)
                               std::memcpy(buffer, found.txt.data(), needed);
                           *length = needed;
                           return fits ? 0 : VTTUN_E_BUFFER_TOO_SMALL;
                       });
}

void ZelBrowseForService(const char *service)
{
    SendName(kBrowseStart, service);
}

void ZelStopBrowseForService(const char *service)
{
    SendName(kBrowseStop, service);
}

int32_t ZelGetCurrentTransport(const ZelAddress *address)
{
    const auto link = CurrentLink();
    // There is no error code here: a missing link gives the same 1 as an unknown peer.
    return link && address ? link->Transport(address) : 1;
}

int32_t ZelRegisterServicePassthroughWithTxt(const char *instance_key, const char *service,
                                             int32_t udp, uint16_t port, const uint8_t *txt,
                                             uint16_t txt_length)
{
    // A null txt with length 0 is valid and means no record.
    if (!instance_key || !service || (!txt && txt_length != 0))
        return VTTUN_E_INVALID_ARGUMENT;
    std::string data(reinterpret_cast<const char *>(txt), txt_length);
    // The empty record, one empty entry, is sent as no TXT at all.
    if (data == std::string(1, '\0'))
        data.clear();
    // Carried as a zero-terminated text: any other zero byte would cut it.
    if (!ValidTxt(data) || data.find('\0') != std::string::npos)
        return VTTUN_E_INVALID_ARGUMENT;
    const auto link = CurrentLink();
    if (!link)
        return VTTUN_E_NOT_INITIALIZED;
    FrameWriter request(kRegisterService);
    request.String(instance_key);
    request.String(service);
    request.String(udp ? "udp" : "tcp");
    // Takes the port in host order, unlike the getter, and sends it low byte first.
    request.U16(port);
    request.U8(1);
    request.String(data.c_str());
    std::vector<uint8_t> reply;
    return ResultByte(link->Request(request, kRegisterServiceResult, reply), reply);
}

int32_t ZelUnregisterService(const char *service)
{
    return NameRequest(kUnregisterService, kUnregisterServiceResult, service);
}

int32_t ZelQueryVpnStatus(int32_t *state)
{
    if (!state)
        return VTTUN_E_INVALID_ARGUMENT;
    const auto link = CurrentLink();
    if (!link)
        return VTTUN_E_NOT_INITIALIZED;
    std::vector<uint8_t> reply;
    const int32_t result = link->Request(FrameWriter(kGetVpnState), kVpnStateResult, reply);
    if (result != 0)
        return result;
    FrameReader in(reply);
    uint16_t vpn = 0;
    // A short reply or a value above 1 counts as a refusal and leaves *state unchanged.
    if (!in.U16(vpn) || vpn > 1)
        return VTTUN_E_REFUSED;
    *state = vpn;
    return 0;
}

int32_t ZelQueryPacketCounter(uint32_t *count)
{
    if (!count)
        return VTTUN_E_INVALID_ARGUMENT;
    const auto link = CurrentLink();
    if (!link)
        return VTTUN_E_NOT_INITIALIZED;
    std::vector<uint8_t> reply;
    const int32_t result =
        link->Request(FrameWriter(kGetPacketCounter), kPacketCounterResult, reply);
    if (result != 0)
        return result;
    FrameReader in(reply);
    // Written only if the reply has all four bytes.
    return in.U32(*count) ? 0 : VTTUN_E_REFUSED;
}

void ZelRegisterConnectionProgressCallback(ZelProgressCallback callback)
{
    // Takes effect from the next progress frame; null turns the reports off. A call already under
    // way still finishes with the old function.
    g_progress = callback;
}

// Returns constant strings that the caller must not free. The second argument is ignored.
const char *ZelTextError(int32_t code, int32_t)
{
    switch (code) {
    case 0:
        return "success";
    case VTTUN_E_NOT_INITIALIZED:
        return "not initialised";
    case VTTUN_E_LINK:
        return "the link to the tunnel service failed";
    case VTTUN_E_NOT_FOUND:
        return "no such service";
    case VTTUN_E_BUFFER_TOO_SMALL:
        return "buffer too small";
    case VTTUN_E_REFUSED:
        return "refused by the tunnel service";
    case VTTUN_E_INVALID_ARGUMENT:
        return "invalid argument";
    case VTTUN_E_NO_SERVICE:
        return "the tunnel service is not available";
    default:
        return "unknown error";
    }
}

void ZelRegisterLogCallback(ZelLogCallback callback)
{
    g_log = callback;
}

void ZelClearLogCallback(void)
{
    g_log = nullptr;
}

} // extern "C"

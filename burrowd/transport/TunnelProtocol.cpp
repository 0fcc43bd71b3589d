/*
 * Runs the control connection over TLS and, for accepted sockets, decides which peers get through.
 * Received bytes reach OnData, where the parser splits them: packet messages go to the upper
 * callbacks, other messages to the owner's callback. ControlConnectionServer counts each admitted
 * socket, wraps it in a TunnelProtocol and is its first owner, with a Holder as the user pointer.
 * HandleAddress either hands the protocol over or closes it, and a connection that closes while
 * the server still owns it ends in Discard.
 */
#include "TunnelProtocol.h"

#include "SSLTransport.h"
#include "SockTransport.h"
#include "TransportTraces.h"
#include "TrustedCertificates.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <set>
#include <unistd.h>

namespace burrowd {

TunnelProtocol::TunnelProtocol(ControlMessageCallback callback, void *user, SSLTransport *inner,
                               const std::string &name, bool client)
    : inner_(inner), callback_(callback), user_(user), client_(client), name_(name + " (Control)")
{
    inner_->SetCallbacks(this);
    inner_->SetDisplayName(name_);
}

TunnelProtocol::~TunnelProtocol()
{
    // Goes first, while the parser and the locks still exist. Members are destroyed in reverse
    // order, so the parser would otherwise be gone before the transport that feeds it.
    inner_.reset();
    if (dataSocket_ >= 0)
        ::close(dataSocket_);
}

void TunnelProtocol::SetOwner(ControlMessageCallback callback, void *user)
{
    std::lock_guard<std::mutex> guard(ownerLock_);
    callback_ = callback;
    user_ = user;
}

void TunnelProtocol::Start()
{
    // Only the first call starts the inner transport; a repeated one does nothing.
    if (!started_.exchange(true))
        inner_->Start();
}

// Null detaches the upper layer. OnData and OnClosed hold the same lock while they call it, so
// once this returns they no longer reach the former one. For the same reason an upper layer must
// not call this from inside those callbacks.
void TunnelProtocol::SetCallbacks(TransportCallbacks *callbacks)
{
    {
        std::lock_guard<std::mutex> guard(upperLock_);
        upper_ = callbacks;
    }
    if (callbacks)
        callbacks->OnConnected();
}

bool TunnelProtocol::SendMessage(const std::vector<uint8_t> &message, const char *what)
{
    TraceWriteLarge(traces::kControlSent, TraceThreadId(), name_, what);
    return inner_->Send(message.data(), message.size());
}

bool TunnelProtocol::SendHello(bool response)
{
    return SendMessage(BuildHello(response), response ? "hello response" : "hello request");
}

bool TunnelProtocol::SendAddress(bool response, uint16_t udpPortNetwork)
{
    return SendMessage(BuildAddress(response, OwnTunnelAddress(), udpPortNetwork, kOwnAddressFlags),
                       response ? "address response" : "address request");
}

bool TunnelProtocol::SendRejection()
{
    return SendMessage(BuildRejection(), "rejection");
}

bool TunnelProtocol::SendAccepted()
{
    return SendMessage(BuildAccepted(), "accepted");
}

bool TunnelProtocol::SendIpv4Assignment(uint32_t local, uint32_t peer)
{
    const std::string text = "IPv4 assignment " + Ipv4Text(local) + " " + Ipv4Text(peer);
    return SendMessage(BuildIpv4Assignment(local, peer), text.c_str());
}

bool TunnelProtocol::SendIpv4Release()
{
    return SendMessage(BuildIpv4Release(), "IPv4 release");
}

uint16_t TunnelProtocol::GetDataPort()
{
    std::lock_guard<std::mutex> guard(socketLock_);
    // After TakeDataSocket the field is -1, so a later call binds a new socket with a port of its
    // own.
    if (dataSocket_ >= 0)
        return dataPort_;
    sockaddr_storage local{};
    if (!inner_->LocalAddress(local))
        return 0;
    const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = local.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The address still carries the control connection's port; 0 lets the kernel pick a free UDP
    // port, which getsockname then reads back.
    if (local.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(local).sin6_port = 0;
    else
        reinterpret_cast<sockaddr_in &>(local).sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        // Saved at once, as tracing and close may change errno.
        const int error = errno;
        TraceWriteLarge(traces::kControlDataPort, TraceThreadId(), name_, 0u, error);
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    dataSocket_ = fd;
    dataPort_ = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(local).sin6_port
                                            : reinterpret_cast<sockaddr_in &>(local).sin_port;
    TraceWriteLarge(traces::kControlDataPort, TraceThreadId(), name_, ntohs(dataPort_), 0u);
    return dataPort_;
}

int TunnelProtocol::TakeDataSocket()
{
    std::lock_guard<std::mutex> guard(socketLock_);
    const int fd = dataSocket_;
    dataSocket_ = -1;
    return fd;
}

bool TunnelProtocol::SendPacket(uint8_t *record)
{
    const uint32_t length = RecordTunnelFrameLength(record);
    if (length > 0xffff)
        return false;
    // The header is written in place, into the four bytes before the tunnel frame, so the frame
    // need not be copied. The record must have that room in front.
    uint8_t *header = RecordTunnelFrame(record) - kControlHeader;
    WriteU16(header, kPacketMessage);
    WriteU16(header + 2, static_cast<uint16_t>(length));
    return inner_->SendPacket(record);
}

bool TunnelProtocol::SendBatch(PacketBatch *batch)
{
    bool result = true;
    for (uint32_t i = 0; i < batch->count; ++i)
        result = SendPacket(batch->records[i]);
    return result;
}

bool TunnelProtocol::Send(const uint8_t *data, size_t length)
{
    // No header is added, so the bytes must already be whole control messages; otherwise the peer
    // would look for its next header in the wrong place.
    return inner_->Send(data, length);
}

void TunnelProtocol::Close()
{
    inner_->Close();
}

bool TunnelProtocol::LocalAddress(sockaddr_storage &address) const
{
    return inner_->LocalAddress(address);
}

bool TunnelProtocol::RemoteAddress(sockaddr_storage &address) const
{
    return inner_->RemoteAddress(address);
}

int TunnelProtocol::Preference() const
{
    return inner_->Preference() / 2;
}

void TunnelProtocol::SetDisplayName(const std::string &name)
{
    inner_->SetDisplayName(name);
}

void TunnelProtocol::CallOwner(const ControlMessage *message)
{
    // Not under the lock: the owner may hand the connection on from inside its callback.
    ControlMessageCallback callback;
    // Both values are copied together, so a call already past this point can still reach the
    // former owner after SetOwner has returned.
    void *user;
    {
        std::lock_guard<std::mutex> guard(ownerLock_);
        callback = callback_;
        user = user_;
    }
    if (callback)
        callback(this, message, user);
}

void TunnelProtocol::OnData(const uint8_t *data, size_t length)
{
    parser_.Append(data, length);
    ControlMessage message;
    while (parser_.Next(message)) {
        if (message.type == kPacketMessage) {
            std::lock_guard<std::mutex> guard(upperLock_);
            TraceWriteLarge(traces::kControlPacket, TraceThreadId(), name_, message.length,
                            upper_ != nullptr);
            // Without an upper layer the frame is dropped. The payload lies in the parser's buffer
            // and lasts only until the next Append.
            if (upper_)
                upper_->OnData(message.payload, message.length);
            continue;
        }
        TraceWriteLarge(traces::kControlReceived, TraceThreadId(), name_, message.type,
                        message.length);
        // The owner may change in here, and messages left in the loop then go to the new one. The
        // callback must not destroy this object, because the loop reads the parser again.
        CallOwner(&message);
    }
}

void TunnelProtocol::OnClosed()
{
    // Here too the owner may only schedule the destruction, since the upper callbacks are still
    // used below.
    CallOwner(nullptr);
    std::lock_guard<std::mutex> guard(upperLock_);
    if (upper_)
        upper_->OnClosed();
}

void TunnelProtocol::OnConnected()
{
    if (client_)
        SendHello(false);
    std::lock_guard<std::mutex> guard(upperLock_);
    if (upper_)
        upper_->OnConnected();
}

// What the server keeps for one waiting connection. HandleAddress frees it after a hand-over,
// Discard when the connection closes before one.
struct ControlConnectionServer::Holder
{
    ControlConnectionServer *server;
    std::unique_ptr<TunnelProtocol> protocol;
    Ipv6Address remote{};
    bool finished = false; // rejected, or gone
};

namespace {

// The remote address of an accepted socket, IPv4 as an IPv4-mapped address.
Ipv6Address RemoteOf(int socket)
{
    Ipv6Address address{};
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&remote), &length) != 0)
        return address;
    if (remote.ss_family == AF_INET6) {
        std::memcpy(address.data(), &reinterpret_cast<sockaddr_in6 &>(remote).sin6_addr, 16);
    } else if (remote.ss_family == AF_INET) {
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(address.data() + 12, &reinterpret_cast<sockaddr_in &>(remote).sin_addr, 4);
    }
    return address;
}

// After many connections went, the allocator's free memory goes back to the system.
constexpr int kTrimAfterPeak = 16;

} // namespace

ControlConnectionServer::ControlConnectionServer(X509 *certificate, EVP_PKEY *key,
                                                 ControlHandOver handOver)
    : certificate_(certificate), key_(key), handOver_(std::move(handOver))
{
}

ControlConnectionServer::~ControlConnectionServer()
{
    std::unique_lock<std::mutex> guard(lock_);
    // Callbacks of waiting connections use this server, so it stays until the last is handed over
    // or discarded; nothing here closes them. Destroying the server from inside the hand-over
    // would wait forever, as that connection is still counted.
    idle_.wait(guard, [this] { return pending_ == 0; });
}

bool ControlConnectionServer::AdmitLocked(const Ipv6Address &remote)
{
    int &from = pendingFrom_[remote];
    if (from >= kMaxWaitingPerAddress || pending_ >= kMaxWaiting) {
        // Only the first refusal of a burst is traced; the next admission ends the burst and
        // traces its size. Five refusals in a row give one trace now and a count of 5 then.
        if (refusedInBurst_++ == 0)
            TraceWriteLarge(traces::kControlRefused, TraceThreadId(), Ipv6Text(remote.data()),
                            static_cast<uint32_t>(from), static_cast<uint32_t>(pending_));
        // The lookup above made an entry; without this, each new address refused by the overall
        // limit would leave one behind.
        if (from == 0)
            pendingFrom_.erase(remote);
        return false;
    }
    if (refusedInBurst_ != 0) {
        TraceWrite(traces::kControlRefusedBurst, TraceThreadId(), refusedInBurst_);
        refusedInBurst_ = 0;
    }
    ++from;
    ++pending_;
    peakPending_ = std::max(peakPending_, pending_);
    return true;
}

// An address leaves the map when its count reaches zero. The result is true when the last waiting
// connection goes after a peak of 16 or more: 20 that drain to 0 give true once, and a following
// wave of 3 gives false, as the peak starts anew.
bool ControlConnectionServer::ReleaseLocked(const Ipv6Address &remote)
{
    const auto found = pendingFrom_.find(remote);
    if (found != pendingFrom_.end() && --found->second <= 0)
        pendingFrom_.erase(found);
    --pending_;
    idle_.notify_all();
    if (pending_ != 0 || peakPending_ < kTrimAfterPeak)
        return false;
    peakPending_ = 0;
    return true;
}

void ControlConnectionServer::Accept(int socket)
{
    const Ipv6Address remote = RemoteOf(socket);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!AdmitLocked(remote)) {
            ::close(socket);
            return;
        }
    }
    auto *holder = new Holder{this, nullptr, remote};
    // Every trusted phone may connect; which address it may claim is proven later.
    auto *tls = new SSLTransport(new SockTransport(socket, false), {certificate_, key_, nullptr},
                                 false, false, kControlHeader, "Accepted connection");
    tls->SetFirstDataDeadline(kFirstDataMs);
    holder->protocol =
        std::make_unique<TunnelProtocol>(OnMessage, holder, tls, "Accepted connection", false);
    // Comes last, when everything the callbacks reach through the holder is set. From here on
    // another thread may free the holder, so no later code may touch it.
    holder->protocol->Start();
}

void ControlConnectionServer::OnMessage(TunnelProtocol *protocol, const ControlMessage *message,
                                        void *user)
{
    auto *holder = static_cast<Holder *>(user);
    // Tested before finished, because a rejected connection ends here too. Skipping it would leak
    // the holder and keep its count, and the server's destructor would never return.
    if (!message) {
        TraceWriteLarge(traces::kControlClosedEarly, TraceThreadId(), protocol->Inner()->Name());
        holder->server->Discard(holder);
        return;
    }
    if (holder->finished)
        return;
    switch (message->type) {
    case kHelloRequest:
        protocol->SendHello(true);
        break;
    case kAddressRequest:
        holder->server->HandleAddress(holder, *message);
        break;
    default:
        TraceWriteLarge(traces::kControlUnexpected, TraceThreadId(), protocol->Inner()->Name(),
                        message->type);
        break;
    }
}

void ControlConnectionServer::HandleAddress(Holder *holder, const ControlMessage &message)
{
    TunnelProtocol *protocol = holder->protocol.get();
    const std::string name = protocol->Inner()->Name();
    AddressPayload claimed;
    if (!ParseAddress(message, claimed)) {
        TraceWriteLarge(traces::kControlShortPayload, TraceThreadId(), name, message.type,
                        message.length);
        // Later messages are ignored from here on, but the holder lives until the close arrives in
        // OnMessage, which discards it. The refusals below work the same way.
        holder->finished = true;
        protocol->Inner()->CloseAfterSending();
        return;
    }
    // The address must derive from the certificate this peer presented and that
    // verified, not from some stored certificate that merely shares its name.
    X509 *presented = protocol->Inner()->PeerCertificate();
    if (!presented) {
        TraceWriteLarge(traces::kControlNoCertificate, TraceThreadId(), name);
        holder->finished = true;
        protocol->Inner()->CloseAfterSending();
        return;
    }
    const CertificateDigest digest = CertificateDigestOf(presented);
    // The reference is dropped here; the digest is a value of its own and stays usable.
    X509_free(presented);
    if (!AddressMatchesCertificate(claimed.address, digest.data())) {
        TraceWriteLarge(traces::kControlNotProven, TraceThreadId(), name,
                        FormatDigestHex(digest.data()), Ipv6Text(claimed.address.data()));
        holder->finished = true;
        protocol->Inner()->CloseAfterSending();
        return;
    }
    const uint8_t kind = PathKindOfFlags(claimed.flags);
    // Flags 0x0400 give cellular and pass; flags with bits 8 to 10 clear end here. This refusal
    // sends message 4 before closing, while those above close without one.
    if (kind == kPathUnknown) {
        TraceWriteLarge(traces::kControlPathRejected, TraceThreadId(), name, claimed.flags, kind);
        holder->finished = true;
        protocol->SendRejection();
        protocol->Inner()->CloseAfterSending();
        return;
    }
    protocol->SetPathKind(kind);
    // The path kind is set and message 10 sent before the hand-over, so the new owner finds the
    // kind in place and its own messages follow the acceptance.
    protocol->SendAccepted();
    TraceWriteLarge(traces::kControlHandedOver, TraceThreadId(), name,
                    Ipv6Text(claimed.address.data()), kind);
    // Messages wait for their new owner, who sets itself in the hand-over.
    holder->finished = true;
    // This runs inside OnData's loop, so the next message is not parsed until the hand-over
    // returns. Clearing the owner also cuts the link to the holder, which is deleted below.
    protocol->SetOwner(nullptr, nullptr);
    TunnelProtocol *handed = holder->protocol.release();
    handOver_(claimed.address, handed, claimed.portNetwork);
    {
        // Counted down only after the hand-over, so the server's destructor cannot finish while
        // handOver_ is still running.
        std::lock_guard<std::mutex> guard(lock_);
        ReleaseLocked(holder->remote);
    }
    delete holder;
}

void ControlConnectionServer::Discard(Holder *holder)
{
    // Called on the connection's own threads: it is destroyed on the worker pool.
    PostWorkItem([holder] {
        // Copied out because the holder goes first: the connection counts as waiting until it is
        // destroyed. Once the lock below is dropped the server may be gone, so the trimming uses
        // just a local value.
        ControlConnectionServer *server = holder->server;
        const Ipv6Address remote = holder->remote;
        delete holder;
        bool trim;
        {
            std::lock_guard<std::mutex> guard(server->lock_);
            trim = server->ReleaseLocked(remote);
        }
        if (trim)
            malloc_trim(0);
    });
}

} // namespace burrowd

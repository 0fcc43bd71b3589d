/*
 * Traces a TCP connection or outgoing packet to the uid that owns its socket, then to that uid's
 * context, and keeps the contexts' trust entries in step with the process-wide certificate table.
 * Two address-and-port ends go to the kernel, the uid it names goes through uidCache_ or
 * tetherkit, and the resulting handle keys contexts_. Trust changes edit the entries under lock_,
 * then release it before they notify peers through the hooks and refresh the peer filter. The
 * hooks are read without a lock, so they must be set before other threads use the object.
 */
#include "UserContexts.h"

#include "PeerFilter.h"
#include "Socket.h"
#include "TrustedCertificates.h"
#include "TunnelTraces.h"
#include "WorkerPool.h"

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace burrowd {

namespace {

// Limits the whole tag in bytes, not the piece being added.
constexpr size_t kTagLimit = 255;
std::atomic<bool> g_enabled{false};
constexpr int kTcpProtocol = 6;

// Ports arrive in network order and are converted only for the text: the bytes 01 BB print as 443.
std::string EndsText(const Ipv6Address &local, uint16_t localPort, const Ipv6Address &remote,
                     uint16_t remotePort)
{
    return "[" + Ipv6Text(local.data()) + "]:" + std::to_string(ntohs(localPort)) + " [" +
           Ipv6Text(remote.data()) + "]:" + std::to_string(ntohs(remotePort));
}

void AppendToTag(std::string &tag, const std::string &text)
{
    // The test keeps the unsigned subtraction from wrapping: a tag of 250 bytes takes 5 more, one
    // of 255 or longer takes none.
    tag += text.substr(0, kTagLimit > tag.size() ? kTagLimit - tag.size() : 0);
}

// The effective uid of the calling thread alone: the raw system call, as the C
// library's wrapper would change it for every thread of the process.
bool SetThreadEffectiveUid(uid_t uid)
{
    // The value -1 leaves the real and saved uids as they are, so the thread can return to its
    // former uid when that is one of them, even after the switch has taken its privileges.
    return syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0;
}

uid_t ThreadEffectiveUid()
{
    return static_cast<uid_t>(syscall(SYS_geteuid));
}

// Copies 16 bytes without checking a length, so the caller must know that they are there.
Ipv6Address AddressAt(const uint8_t *bytes)
{
    Ipv6Address address;
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// The port stays in network order, as the socket lookup expects it. On false neither output has
// been written.
bool SockaddrToIpv6(const sockaddr_storage &storage, Ipv6Address &address, uint16_t &port)
{
    if (storage.ss_family != AF_INET6)
        return false;
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(storage);
    std::memcpy(address.data(), &in6.sin6_addr, address.size());
    port = in6.sin6_port;
    return true;
}

} // namespace

// Asks for one exact socket and reads until an answer with the request's sequence number arrives.
// uid is written only on success and error only on failure, and each return after the socket is
// open closes it.
bool TcpConnectionOwner(const Ipv6Address &local, uint16_t localPort, const Ipv6Address &remote,
                        uint16_t remotePort, uid_t &uid, int &error)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // The kernel answers at once; the timeout only guards against a kernel that never does.
    const timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket described below instead of listing
    // all that match.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The ends are given from the sought socket's own side, source being its local end. Both ports
    // are in network order already, so a conversion here would look for the wrong socket.
    message.request.id.idiag_sport = localPort;
    message.request.id.idiag_dport = remotePort;
    std::memcpy(message.request.id.idiag_src, local.data(), 16);
    std::memcpy(message.request.id.idiag_dst, remote.data(), 16);
    // No cookie is known, and this value in both halves makes the kernel match by the addresses
    // and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id left at zero addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0) {
        error = errno;
        close(fd);
        return false;
    }
    alignas(nlmsghdr) uint8_t buffer[8192];
    for (;;) {
        const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
        if (received < 0) {
            // A signal ends the wait but not the request, whose answer is still to come, so the
            // read is repeated.
            if (errno == EINTR)
                continue;
            // When the receive timeout expires, recv fails with EAGAIN, which the caller gets as
            // the error.
            error = errno;
            close(fd);
            return false;
        }
        // NLMSG_NEXT subtracts each message from this count, and NLMSG_OK ends the walk when too
        // little is left for another.
        int length = static_cast<int>(received);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != message.header.nlmsg_seq)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto *answer = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
                // The kernel sends negative codes: -ENOENT, for no such socket, becomes ENOENT. A
                // zero code or a message too short to hold one gives no uid either, and is
                // reported as EPROTO.
                error = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && answer->error
                            ? -answer->error
                            : EPROTO;
                close(fd);
                return false;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                uid = static_cast<const inet_diag_msg *>(NLMSG_DATA(header))->idiag_uid;
                close(fd);
                return true;
            }
        }
    }
}

// The tag starts with the two pointers alone; the account name is added later by LogUserName, once
// the uid is known.
UserContext::UserContext(TkUserContext handle) : handle_(handle)
{
    char tag[64];
    std::snprintf(tag, sizeof tag, "RAW %p DLL %p", static_cast<const void *>(this),
                  reinterpret_cast<void *>(handle));
    tag_ = tag;
}

// The pointer stays valid after the lock is released, as an entry that is untrusted later moves to
// retired_ instead of being freed.
const TrustEntry *UserContext::FindPeer(const Ipv6Address &address) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &entry : entries_)
        if (AddressMatchesCertificate(address, entry->digest.data()))
            return entry.get();
    return nullptr;
}

// Compares digests directly, where FindPeer starts from an address. UntrustPeerCertificate uses it
// to learn whether another user still needs a certificate.
bool UserContext::HoldsDigest(const CertificateDigest &digest) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&digest](const auto &entry) { return entry->digest == digest; });
}

// Returns a copy, because LogUserName may extend the tag on another thread.
std::string UserContext::Tag() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tag_;
}

namespace {

// A hook left out answers none and does nothing; work is still posted.
UserContextHooks Completed(UserContextHooks hooks)
{
    // Filling each gap lets the callers invoke the hooks untested; calling an empty std::function
    // would throw. The 0 answered here makes UserContextOfUid return null.
    if (!hooks.initializeUserContext)
        hooks.initializeUserContext = []() -> TkUserContext { return 0; };
    if (!hooks.certificateData)
        hooks.certificateData = [](TkCertificate) { return std::vector<uint8_t>(); };
    if (!hooks.refreshPeers)
        hooks.refreshPeers = [](const CertificateDigest &) {};
    if (!hooks.untrustEntry)
        hooks.untrustEntry = [](const TrustEntry *) {};
    if (!hooks.post)
        hooks.post = [](std::function<void()> work) { PostWorkItem(std::move(work)); };
    return hooks;
}

} // namespace

UserContexts::UserContexts(UserContextHooks hooks) : hooks_(Completed(std::move(hooks))) {}

void UserContexts::SetHooks(UserContextHooks hooks)
{
    // The whole set is replaced: a hook missing from the new one goes back to its default instead
    // of keeping the earlier function.
    hooks_ = Completed(std::move(hooks));
}

// Takes back the certificates this object put in the process-wide table, which outlives it.
UserContexts::~UserContexts()
{
    for (const auto &digest : kept_)
        RemoveTrustedCertificate(digest.first);
}

UserContexts &UserContexts::Instance()
{
    // Never deleted, so context pointers and posted work stay valid while static objects are
    // destroyed at exit.
    static auto *contexts = new UserContexts(UserContextHooks());
    return *contexts;
}

void UserContexts::SetEnabled(bool enabled)
{
    // The release store pairs with the acquire load in Enabled, so a thread that sees true also
    // sees what was written before the call, such as the hooks.
    g_enabled.store(enabled, std::memory_order_release);
}

bool UserContexts::Enabled()
{
    return g_enabled.load(std::memory_order_acquire);
}

// The caller holds lock_. An unknown handle gives null and makes no context.
UserContext *UserContexts::FindLocked(TkUserContext handle)
{
    auto it = contexts_.find(handle);
    return it == contexts_.end() ? nullptr : it->second.get();
}

UserContext *UserContexts::GetUserContext(TkUserContext handle)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The empty slot is filled under the same lock, so no other thread meets a null context.
    // Contexts are never erased from the map, which is why callers and caches may keep the raw
    // pointer.
    auto &slot = contexts_[handle];
    if (!slot)
        slot = std::make_unique<UserContext>(handle);
    return slot.get();
}

// Two threads may miss the cache for one uid and both ask tetherkit; the first to store its result
// wins and alone does the follow-up work. Failures are not cached, so the next call asks again.
UserContext *UserContexts::UserContextOfUid(uid_t uid)
{
    {
        std::lock_guard<std::mutex> guard(uidLock_);
        auto it = uidCache_.find(uid);
        if (it != uidCache_.end())
            return it->second;
    }
    // Ask tetherkit as the user: only this thread takes the uid, and only for the call.
    const uid_t own = ThreadEffectiveUid();
    // A thread that already runs as this uid skips both switches and needs no privilege for them.
    const bool switching = own != uid;
    if (switching && !SetThreadEffectiveUid(uid)) {
        // Saved at once, since the tracing calls may change errno.
        const int error = errno;
        TraceWriteLarge(traces::kUidSwitchFailed, TraceThreadId(), static_cast<uint32_t>(uid),
                        error, FormatSystemError(error));
        return nullptr;
    }
    // The hook goes by the calling thread's effective uid, so it has to run on this thread and
    // between the two switches.
    const TkUserContext handle = hooks_.initializeUserContext();
    if (switching && !SetThreadEffectiveUid(own)) {
        // Never go on under a client's identity.
        TraceWrite(traces::kUidRestoreFailed, TraceThreadId(), errno);
        _exit(1);
    }
    if (!handle) {
        TraceWrite(traces::kNoUserContext, TraceThreadId(), static_cast<uint32_t>(uid));
        return nullptr;
    }
    UserContext *context = GetUserContext(handle);
    bool fresh = false;
    {
        std::lock_guard<std::mutex> guard(uidLock_);
        // emplace leaves an existing entry alone, so a thread that comes second gets the first
        // one's pointer and fresh stays false.
        auto inserted = uidCache_.emplace(uid, context);
        fresh = inserted.second;
        context = inserted.first->second;
    }
    if (fresh) {
        {
            std::lock_guard<std::mutex> guard(context->lock_);
            context->hasUid_ = true;
            context->uid_ = uid;
        }
        TraceWriteLarge(traces::kUserContextMade, TraceThreadId(), static_cast<uint32_t>(uid),
                        context->Tag());
        // Posted only after uid_ is set, because LogUserName reads it. The name lookup can be
        // slow, for example when accounts come from a directory server.
        hooks_.post([this, context] { LogUserName(context); });
        PeerFilter::Instance().Refresh(); // the user's trust may let it send now
    }
    return context;
}

// The context's lock is dropped during the account lookup, since holding it would stall FindPeer
// and Tag for that user.
void UserContexts::LogUserName(UserContext *context)
{
    uid_t uid;
    {
        std::lock_guard<std::mutex> guard(context->lock_);
        uid = context->uid_;
    }
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(4096);
    // getpwuid_r returns 0 with a null result for an unknown uid, so both are tested. If the
    // lookup fails, uid 1000 is shown as " uid 1000".
    const bool named = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
    const std::string text = named ? " user " + std::string(entry.pw_name).substr(0, 193)
                                   : " uid " + std::to_string(uid);
    std::string tag;
    {
        std::lock_guard<std::mutex> guard(context->lock_);
        AppendToTag(context->tag_, text);
        tag = context->tag_;
    }
    TraceWriteLarge(traces::kUserName, TraceThreadId(), tag);
}

// The kernel is asked on each call and only the step from uid to context is cached, as the same
// ends can later belong to another user's socket.
UserContext *UserContexts::UserContextOfConnection(const Ipv6Address &local, uint16_t localPort,
                                                   const Ipv6Address &remote, uint16_t remotePort)
{
    uid_t uid = 0;
    int error = 0;
    if (!TcpConnectionOwner(local, localPort, remote, remotePort, uid, error)) {
        TraceWriteLarge(traces::kSocketDiagFailed, TraceThreadId(),
                        EndsText(local, localPort, remote, remotePort), 0u, error,
                        FormatSystemError(error));
        return nullptr;
    }
    UserContext *context = UserContextOfUid(uid);
    if (context)
        TraceWriteLarge(traces::kConnectionUser, TraceThreadId(),
                        EndsText(local, localPort, remote, remotePort), static_cast<uint32_t>(uid),
                        context->Tag());
    return context;
}

UserContext *UserContexts::UserContextOfClientSocket(int socket)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
        const int error = errno;
        TraceWriteLarge(traces::kSocketAddressFailed, TraceThreadId(), socket,
                        FormatSystemError(error));
        return nullptr;
    }
    Ipv6Address ours{};
    Ipv6Address theirs{};
    uint16_t ourPort = 0;
    uint16_t theirPort = 0;
    // Only IPv6 connections are asked for; the client's own socket is the one sought.
    if (!SockaddrToIpv6(local, ours, ourPort) || !SockaddrToIpv6(peer, theirs, theirPort)) {
        TraceWriteLarge(traces::kSocketAddressFailed, TraceThreadId(), socket,
                        std::string("not IPv6"));
        return nullptr;
    }
    // The ends are swapped to describe the client's socket. For a socket accepted on port 5000
    // from port 40000, the lookup has 40000 as local and 5000 as remote; unswapped, it would find
    // this process's own socket and uid.
    return UserContextOfConnection(theirs, theirPort, ours, ourPort);
}

void UserContexts::AttachSocket(int socket)
{
    // Done before socketLock_ is taken, as it may wait for the kernel and for tetherkit.
    UserContext *context = UserContextOfClientSocket(socket);
    std::lock_guard<std::mutex> guard(socketLock_);
    const bool replaced = sockets_.count(socket) != 0;
    // A failed lookup also removes the old entry; otherwise a reused descriptor number would keep
    // the previous client's user.
    if (context)
        sockets_[socket] = context;
    else
        sockets_.erase(socket);
    TraceWrite(traces::kSocketAttached, TraceThreadId(), socket, replaced ? 1u : 0u,
               static_cast<uint32_t>(context ? context->Handle() : 0));
}

void UserContexts::DetachSocket(int socket)
{
    std::lock_guard<std::mutex> guard(socketLock_);
    sockets_.erase(socket);
}

// Null means not attached or attached without a user; the lookup is not tried again here.
UserContext *UserContexts::FindBySocket(int socket)
{
    std::lock_guard<std::mutex> guard(socketLock_);
    auto it = sockets_.find(socket);
    return it == sockets_.end() ? nullptr : it->second;
}

std::vector<uid_t> UserContexts::UidsTrusting(const Ipv6Address &peer) const
{
    std::vector<uid_t> uids;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &entry : contexts_) {
        const UserContext &context = *entry.second;
        if (!context.FindPeer(peer))
            continue;
        // Taken only after FindPeer has returned, because FindPeer locks the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> contextGuard(context.lock_);
        if (context.hasUid_)
            uids.push_back(context.uid_);
    }
    return uids;
}

// Can be false for a digest that a user trusts, when its certificate bytes were missing or did not
// match.
bool UserContexts::KeepsCertificate(const CertificateDigest &digest) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return kept_.count(digest) != 0;
}

// Returns 0 when no user is found. Without extension headers tcpOffset is 40, and the two ports
// make 44 bytes the shortest packet accepted.
TkUserContext UserContexts::UserOfPacket(const uint8_t *ipv6, size_t length, size_t tcpOffset)
{
    // IPv6 with a TCP header whose ports are within the packet.
    if (length < 40 || (ipv6[0] >> 4) != 6 || tcpOffset < 40 || tcpOffset + 4 > length)
        return 0;
    // The fixed header names the transport only when nothing lies in between; with a larger offset
    // this byte names an extension header, and the caller's offset is relied on.
    if (tcpOffset == 40 && ipv6[6] != kTcpProtocol)
        return 0;
    uint16_t sourcePort;
    uint16_t destinationPort;
    std::memcpy(&sourcePort, ipv6 + tcpOffset, 2);
    std::memcpy(&destinationPort, ipv6 + tcpOffset + 2, 2);
    // The packet is outgoing, so its source, at byte 8, is the local end and its destination, at
    // byte 24, the remote one.
    UserContext *context = UserContextOfConnection(AddressAt(ipv6 + 8), sourcePort,
                                                   AddressAt(ipv6 + 24), destinationPort);
    return context ? context->Handle() : 0;
}

const TrustEntry *UserContexts::FindUserTrust(TkUserContext user, const Ipv6Address &peer)
{
    std::lock_guard<std::mutex> guard(lock_);
    UserContext *context = FindLocked(user);
    return context ? context->FindPeer(peer) : nullptr;
}

// When several users trust the peer, the entry comes from the context with the lowest handle.
const TrustEntry *UserContexts::FindTrustForPeer(const Ipv6Address &peer)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &context : contexts_)
        if (const TrustEntry *entry = context.second->FindPeer(peer))
            return entry;
    return nullptr;
}

void UserContexts::TrustPeerCertificate(TkCertificate certificate, const uint8_t digest[20],
                                        TkUserContext user)
{
    CertificateDigest key;
    std::memcpy(key.data(), digest, key.size());
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A context made here has no uid until UserContextOfUid gives it one, and UidsTrusting
        // skips it until then.
        auto &slot = contexts_[user];
        if (!slot)
            slot = std::make_unique<UserContext>(user);
        std::string tag;
        {
            std::lock_guard<std::mutex> contextGuard(slot->lock_);
            auto entry = std::make_unique<TrustEntry>();
            entry->certificate = certificate;
            entry->digest = key;
            // Trusting a digest twice adds a second entry; FindPeer returns the older one, and
            // untrusting removes both.
            slot->entries_.push_back(std::move(entry));
            tag = slot->tag_;
        }
        // Once a certificate is stored, further users of the digest skip the parsing. A failed
        // attempt is not recorded, so the next call tries again.
        if (!kept_.count(key)) {
            const std::vector<uint8_t> bytes = hooks_.certificateData(certificate);
            const uint8_t *cursor = bytes.data();
            // Up to 1048576 bytes are parsed. d2i_X509 moves the pointer it is given, hence the
            // separate cursor.
            X509 *parsed = bytes.empty() || bytes.size() > 1u << 20
                               ? nullptr
                               : d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
            // Kept only when the bytes are the certificate the digest names.
            const bool good = parsed && CertificateDigestOf(parsed) == key;
            if (good) {
                AddTrustedCertificate(parsed);
                kept_.emplace(key, true);
            }
            X509_free(parsed);
            TraceWriteLarge(traces::kCertificateStored, TraceThreadId(), FormatDigestHex(digest),
                            good ? 1u : 0u);
        }
        TraceWriteLarge(traces::kTrustAdded, TraceThreadId(), FormatDigestHex(digest), tag);
    }
    // lock_ is free by now, so a hook may call back into this object without deadlock, and it
    // finds the new entry in place.
    hooks_.refreshPeers(key);
    PeerFilter::Instance().Refresh();
}

void UserContexts::UntrustPeerCertificate(const uint8_t digest[20], TkUserContext user)
{
    CertificateDigest key;
    std::memcpy(key.data(), digest, key.size());
    std::vector<std::unique_ptr<TrustEntry>> removed;
    std::string tag;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The user's own entries do not count, as they are about to go. If users 1 and 2 trust a
        // digest, untrusting it for 1 keeps the certificate and untrusting it for 2 then drops it.
        const bool othersHold =
            std::any_of(contexts_.begin(), contexts_.end(), [&](const auto &context) {
                return context.first != user && context.second->HoldsDigest(key);
            });
        if (!othersHold) {
            const bool was = kept_.erase(key) != 0;
            if (was)
                RemoveTrustedCertificate(key);
            TraceWriteLarge(traces::kCertificateDropped, TraceThreadId(), FormatDigestHex(digest),
                            was ? 1u : 0u);
        }
        UserContext *context = FindLocked(user);
        if (!context) {
            TraceWriteLarge(traces::kUntrustUnknownUser, TraceThreadId(), FormatDigestHex(digest),
                            static_cast<uint32_t>(user));
            return;
        }
        std::lock_guard<std::mutex> contextGuard(context->lock_);
        auto &entries = context->entries_;
        for (auto it = entries.begin(); it != entries.end();) {
            if ((*it)->digest == key) {
                TraceWriteLarge(traces::kTrustRemoved, TraceThreadId(), FormatDigestHex(digest),
                                context->tag_);
                // Moved out before the erase, which then destroys only an empty pointer while the
                // entry lives on in removed.
                removed.push_back(std::move(*it));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        tag = context->tag_;
    }
    // No lock is held here, and removed still owns the entries, so the pointers given to the hook
    // are valid.
    for (const auto &entry : removed)
        hooks_.untrustEntry(entry.get());
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto &entry : removed)
            retired_.push_back(std::move(entry));
    }
    hooks_.refreshPeers(key);
    PeerFilter::Instance().Refresh();
    // The entries were moved to retired_, but removed keeps its size, so it is empty only when
    // nothing matched.
    if (removed.empty())
        TraceWriteLarge(traces::kUntrustNothing, TraceThreadId(), FormatDigestHex(digest), tag);
}

} // namespace burrowd

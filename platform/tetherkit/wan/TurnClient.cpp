/*
 * Speaks the client side of TURN over libnice's STUN agent without touching a socket or a clock:
 * the caller passes in the time, sends the datagrams that Due hands out and feeds those it
 * receives to Receive. Requests wait in one list, where Due sends and resends them until Receive
 * matches an answer by transaction id or the sends run out. An allocation must succeed before
 * permissions are requested or data is wrapped; from then on the refresh and permission timers
 * feed the same list. Realm and nonce come from the relay's error answers and are used for later
 * requests. Nothing here locks, so calls on one client must not overlap.
 */
#include "TurnClient.h"

#include <stun/stunagent.h>
#include <stun/usages/turn.h>

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

namespace tetherkit::wan {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstInterval = 500ms;
// With the first interval of 500 ms, doubled after each send, the sends fall at 0, 0.5, 1.5, 3.5,
// 7.5, 15.5 and 31.5 s; the request is given up at 63.5 s.
constexpr int kMaxSends = 7;
// The 60 s left before expiry hold all seven sends of a renewal, the last of which goes out after
// 31.5 s.
constexpr auto kPermissionRenewal = std::chrono::seconds(240); // permissions last 300 s
// Requests never grow beyond this: credentials, a nonce and a few peers.
constexpr size_t kRequestBuffer = 1500;

// The attributes a relay's answers and indications may carry that the agent must not
// take for unknown ones.
const uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_MAPPED_ADDRESS,
                                     STUN_ATTRIBUTE_USERNAME,
                                     STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                     STUN_ATTRIBUTE_ERROR_CODE,
                                     STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES,
                                     STUN_ATTRIBUTE_LIFETIME,
                                     STUN_ATTRIBUTE_XOR_PEER_ADDRESS,
                                     STUN_ATTRIBUTE_DATA,
                                     STUN_ATTRIBUTE_REALM,
                                     STUN_ATTRIBUTE_NONCE,
                                     STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS,
                                     STUN_ATTRIBUTE_REQUESTED_TRANSPORT,
                                     STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                     STUN_ATTRIBUTE_RESERVATION_TOKEN,
                                     STUN_ATTRIBUTE_CHANNEL_NUMBER,
                                     STUN_ATTRIBUTE_EVEN_PORT,
                                     STUN_ATTRIBUTE_DONT_FRAGMENT,
                                     0};

// The address in the family of its own (libnice writes the family it is given).
socklen_t ToSockaddr(const Endpoint &endpoint, sockaddr_storage &out)
{
    // Zeroed first so that the fields not set below, such as the IPv6 scope and flow label, do not
    // carry stack contents.
    out = sockaddr_storage{};
    if (endpoint.v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port);
        std::memcpy(&in6->sin6_addr, endpoint.address.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto *in = reinterpret_cast<sockaddr_in *>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    // An IPv4 address occupies the first four bytes of the endpoint's address array, already in
    // network order; only the port needs converting.
    std::memcpy(&in->sin_addr, endpoint.address.data(), 4);
    return sizeof(sockaddr_in);
}

std::string Code(int code)
{
    return std::to_string(code);
}

} // namespace

// The protocol state behind TurnClient. The Queue functions build a whole datagram at once and
// store it, so a resend repeats the same bytes and transaction id, and an answer to any of the
// sends matches.
struct TurnClient::Impl
{
    enum class Method
    {
        Allocate,
        Refresh,
        Permission
    };
    // A request waiting for its answer. next is when it is to be sent again or, after the last
    // send, given up; interval is the wait that follows the next send.
    struct Request
    {
        Method method;
        // Tells a first challenge, which is answered with credentials, from a refusal of
        // credentials already sent.
        bool authenticated = false;
        Bytes bytes;
        StunTransactionId id{};
        Clock::time_point next;
        std::chrono::milliseconds interval = kFirstInterval;
        int sends = 0;
    };

    // Remembers the id of each request it finishes and accepts only answers to those, so a request
    // dropped unanswered should be forgotten here too.
    StunAgent agent{};
    std::string username, password, realm, nonce;
    std::vector<Request> outstanding;
    std::vector<Endpoint> peers; // those permitted
    // The maximum time point means not scheduled; both timers count only while there is an
    // allocation.
    Clock::time_point refreshAt = Clock::time_point::max();
    Clock::time_point permitAt = Clock::time_point::max();
    // In seconds, as last granted by the relay; refreshes ask for the same again.
    uint32_t lifetime = 600;
    // Holds a failure that has no Receive event of its own until TakeFailure collects it; a later
    // one overwrites it.
    std::string failure;

    Impl(std::string user, std::string secret)
        : username(std::move(user)), password(std::move(secret))
    {
        // The agent keeps a pointer to the attribute list, which therefore has static storage. The
        // flags make it derive keys from user name, realm and password, and accept indications
        // that carry no integrity attribute, as TURN's do not.
        stun_agent_init(&agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                        static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS |
                                                         STUN_AGENT_USAGE_NO_INDICATION_AUTH));
    }

    // Queues a request due now; false when it could not be built.
    bool Queue(Method method, bool authenticated, ::StunMessage &message, size_t length,
               Clock::time_point now)
    {
        // The builders report failure as length 0. Returning before Forget leaves an older request
        // of the same method in place.
        if (length == 0)
            return false;
        Request request;
        request.method = method;
        request.authenticated = authenticated;
        // The message lives in the caller's stack buffer, so its bytes are copied before that
        // buffer goes away.
        request.bytes.assign(message.buffer, message.buffer + length);
        stun_message_id(&message, request.id);
        request.next = now;
        // One request of a method at a time: a newer one replaces the older.
        Forget(method);
        // Added only after Forget, which would otherwise remove the new request along with the
        // old.
        outstanding.push_back(std::move(request));
        return true;
    }

    void Forget(Method method)
    {
        for (auto it = outstanding.begin(); it != outstanding.end();) {
            if (it->method == method) {
                stun_agent_forget_transaction(&agent, it->id);
                // erase yields the next element, so the iterator advances by hand only when
                // nothing was removed.
                it = outstanding.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The long-term credentials of an authenticated request, and its end.
    size_t FinishAuthenticated(::StunMessage &message)
    {
        // The agent reads user name and realm back from the message to derive the key, so they
        // must be in it before it is finished. Returns 0 on failure, which Queue takes as not
        // built.
        if (stun_message_append_bytes(&message, STUN_ATTRIBUTE_USERNAME, username.data(),
                                      username.size()) != STUN_MESSAGE_RETURN_SUCCESS ||
            stun_message_append_bytes(&message, STUN_ATTRIBUTE_REALM, realm.data(), realm.size()) !=
                STUN_MESSAGE_RETURN_SUCCESS ||
            stun_message_append_bytes(&message, STUN_ATTRIBUTE_NONCE, nonce.data(), nonce.size()) !=
                STUN_MESSAGE_RETURN_SUCCESS)
            return 0;
        return stun_agent_finish_message(
            &agent, &message, reinterpret_cast<const uint8_t *>(password.data()), password.size());
    }

    bool QueueAllocate(::StunMessage *challenge, Clock::time_point now)
    {
        uint8_t buffer[kRequestBuffer];
        ::StunMessage message;
        // Without a challenge the request goes out bare, to draw the relay's realm and nonce; with
        // one, libnice copies both from it and signs the request. The two -1 leave bandwidth and
        // lifetime out of the request, for the relay to decide.
        const size_t length = stun_usage_turn_create(
            &agent, &message, buffer, sizeof buffer, challenge, STUN_USAGE_TURN_REQUEST_PORT_NORMAL,
            -1, -1, reinterpret_cast<uint8_t *>(username.data()), username.size(),
            reinterpret_cast<uint8_t *>(password.data()), password.size(),
            STUN_USAGE_TURN_COMPATIBILITY_RFC5766);
        return Queue(Method::Allocate, challenge != nullptr, message, length, now);
    }

    // The seconds are the lifetime asked for, not the time until the refresh is sent; it is due at
    // once.
    bool QueueRefresh(uint32_t seconds, Clock::time_point now)
    {
        uint8_t buffer[kRequestBuffer];
        ::StunMessage message;
        if (!stun_agent_init_request(&agent, &message, buffer, sizeof buffer, STUN_REFRESH) ||
            stun_message_append32(&message, STUN_ATTRIBUTE_LIFETIME, seconds) !=
                STUN_MESSAGE_RETURN_SUCCESS)
            return false;
        return Queue(Method::Refresh, true, message, FinishAuthenticated(message), now);
    }

    bool QueuePermission(Clock::time_point now)
    {
        uint8_t buffer[kRequestBuffer];
        ::StunMessage message;
        if (peers.empty() || !stun_agent_init_request(&agent, &message, buffer, sizeof buffer,
                                                      STUN_CREATEPERMISSION))
            return false;
        // One request carries every permitted peer, so a renewal covers the whole list; if one
        // address cannot be appended, nothing is queued.
        for (const Endpoint &peer : peers) {
            sockaddr_storage address;
            const socklen_t size = ToSockaddr(peer, address);
            if (stun_message_append_xor_addr(&message, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &address,
                                             size) != STUN_MESSAGE_RETURN_SUCCESS)
                return false;
        }
        return Queue(Method::Permission, true, message, FinishAuthenticated(message), now);
    }

    // A challenge or a stale nonce: the relay's realm and nonce for the next requests.
    bool TakeRealmAndNonce(::StunMessage &message)
    {
        uint16_t size = 0;
        const void *value = stun_message_find(&message, STUN_ATTRIBUTE_NONCE, &size);
        if (!value || size == 0)
            return false;
        // size is reused for the realm below, so the nonce is copied out first.
        nonce.assign(static_cast<const char *>(value), size);
        value = stun_message_find(&message, STUN_ATTRIBUTE_REALM, &size);
        if (value && size > 0)
            realm.assign(static_cast<const char *>(value), size);
        // An answer without a realm keeps the one known from before; with none known at all, a
        // retry could not be signed.
        return !realm.empty();
    }
};

TurnClient::TurnClient(const Endpoint &server, std::string username, std::string password)
    : impl_(std::make_unique<Impl>(std::move(username), std::move(password))), server_(server)
{
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
TurnClient::~TurnClient() = default;

void TurnClient::Allocate(Clock::time_point now)
{
    impl_->QueueAllocate(nullptr, now);
}

// Replaces the list of permitted peers rather than adding to it. Before the allocation succeeds
// nothing is queued and no timer set, so it has to be called again afterwards.
void TurnClient::Permit(const std::vector<Endpoint> &peers, Clock::time_point now)
{
    Impl &impl = *impl_;
    impl.peers.clear();
    for (Endpoint peer : peers) {
        // The relay can only reach peers of the family of its relayed address, so an IPv6 peer is
        // left out of an IPv4 allocation.
        if (peer.v6 != relayed_.v6)
            continue;
        peer.port = 0; // a permission holds for an address, whatever the port
        // With the port cleared, one host's candidates on ports 4000 and 5000 become equal and
        // give a single entry.
        if (std::find(impl.peers.begin(), impl.peers.end(), peer) == impl.peers.end())
            impl.peers.push_back(peer);
    }
    if (!allocated_ || impl.peers.empty())
        return;
    impl.QueuePermission(now);
    impl.permitAt = now + kPermissionRenewal;
}

// Returns the datagrams to send now. The timers are looked at first, and what they queue is due at
// once, so the loop below sends it in the same call.
std::vector<Bytes> TurnClient::Due(Clock::time_point now)
{
    Impl &impl = *impl_;
    if (allocated_ && now >= impl.refreshAt) {
        // Unscheduled until the relay's answer sets the next time; otherwise each call would
        // replace the refresh still in flight with a new one.
        impl.refreshAt = Clock::time_point::max();
        impl.QueueRefresh(impl.lifetime, now);
    }
    if (allocated_ && now >= impl.permitAt) {
        // Unlike the refresh, the next renewal is set without waiting for the answer.
        impl.permitAt = now + kPermissionRenewal;
        impl.QueuePermission(now);
    }
    std::vector<Bytes> due;
    for (auto it = impl.outstanding.begin(); it != impl.outstanding.end();) {
        if (now < it->next) {
            ++it;
            continue;
        }
        // Reached only after the wait that follows the seventh send, so the last send also gets
        // its time to be answered.
        if (it->sends == kMaxSends) {
            impl.failure = it->method == Impl::Method::Allocate
                               ? "the relay never answered the allocation"
                           : it->method == Impl::Method::Refresh ? "a refresh went unanswered"
                                                                 : "a permission went unanswered";
            stun_agent_forget_transaction(&impl.agent, it->id);
            it = impl.outstanding.erase(it);
            continue;
        }
        due.push_back(it->bytes);
        ++it->sends;
        it->next = now + it->interval;
        // Doubled after next is set: the first wait is 500 ms, the second 1 s.
        it->interval *= 2;
        ++it;
    }
    return due;
}

TurnClient::Clock::time_point TurnClient::NextDue() const
{
    // The earliest moment at which Due has work, for the caller's wait; the maximum time point
    // when nothing is pending. The timers are ignored without an allocation, just as Due ignores
    // them.
    Clock::time_point next = std::min(impl_->refreshAt, impl_->permitAt);
    if (!allocated_)
        next = Clock::time_point::max();
    for (const Impl::Request &request : impl_->outstanding)
        next = std::min(next, request.next);
    return next;
}

std::string TurnClient::TakeFailure()
{
    std::string failure;
    // Swapping with an empty string hands a failure out once; empty means there was none.
    failure.swap(impl_->failure);
    return failure;
}

TurnClient::Event TurnClient::Receive(const uint8_t *datagram, size_t length, Clock::time_point now)
{
    Impl &impl = *impl_;
    Event event;
    ::StunMessage message;
    // Anything that is not valid STUN, or answers no request the agent knows, returns the event as
    // constructed.
    if (!datagram || length == 0 ||
        stun_agent_validate(&impl.agent, &message, datagram, length, nullptr, nullptr) !=
            STUN_VALIDATION_SUCCESS)
        return event;
    const StunClass kind = stun_message_get_class(&message);
    if (kind == STUN_INDICATION) {
        uint16_t size = 0;
        const void *data = stun_message_find(&message, STUN_ATTRIBUTE_DATA, &size);
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        // Only Data indications count, and only with both a payload and a readable peer address;
        // the payload is what the peer sent to the relayed address.
        if (!allocated_ || stun_message_get_method(&message) != STUN_IND_DATA || !data ||
            stun_message_find_xor_addr(&message, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &peer,
                                       &peerSize) != STUN_MESSAGE_RETURN_SUCCESS ||
            !Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&peer), peerSize, event.peer))
            return event;
        event.kind = Event::Kind::Data;
        // Points into the caller's datagram, with no copy made, so it is valid only as long as
        // that buffer.
        event.data = static_cast<const uint8_t *>(data);
        event.length = size;
        return event;
    }
    if (kind != STUN_RESPONSE && kind != STUN_ERROR)
        return event;
    StunTransactionId id;
    stun_message_id(&message, id);
    const auto found =
        std::find_if(impl.outstanding.begin(), impl.outstanding.end(),
                     [&](const Impl::Request &r) { return std::memcmp(r.id, id, sizeof id) == 0; });
    if (found == impl.outstanding.end())
        return event;
    // Copied out because the erase below ends the request. Erasing it also means that a second
    // answer, drawn by a resend, finds nothing and is dropped.
    const Impl::Method method = found->method;
    const bool authenticated = found->authenticated;
    impl.outstanding.erase(found);
    int code = 0;
    if (kind == STUN_ERROR)
        stun_message_find_error(&message, &code);
    // A challenge, or a nonce gone stale: again with the new nonce. A challenge of an
    // authenticated request means the credentials are refused.
    const bool again =
        kind == STUN_ERROR &&
        (code == STUN_ERROR_STALE_NONCE || (code == STUN_ERROR_UNAUTHORIZED && !authenticated)) &&
        impl.TakeRealmAndNonce(message);

    switch (method) {
    case Impl::Method::Allocate: {
        if (again) {
            impl.QueueAllocate(&message, now);
            return event;
        }
        sockaddr_storage relayed{}, mapped{}, alternate{};
        // The sizes go in as the room available and come back as the length of each address.
        socklen_t relayedSize = sizeof relayed, mappedSize = sizeof mapped,
                  alternateSize = sizeof alternate;
        uint32_t bandwidth = 0, lifetime = 0;
        const StunUsageTurnReturn result = stun_usage_turn_process(
            &message, &relayed, &relayedSize, &mapped, &mappedSize, &alternate, &alternateSize,
            &bandwidth, &lifetime, STUN_USAGE_TURN_COMPATIBILITY_RFC5766);
        // Both results come with a relayed address; the second adds the mapped one, which is not
        // used here.
        if ((result == STUN_USAGE_TURN_RETURN_RELAY_SUCCESS ||
             result == STUN_USAGE_TURN_RETURN_MAPPED_SUCCESS) &&
            Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&relayed), relayedSize, relayed_)) {
            allocated_ = true;
            // A lifetime the relay leaves out stays 0 and is taken as 600 s, which puts the
            // refresh at 540 s; a granted 100 s puts it at 50 s.
            impl.lifetime = lifetime > 0 ? lifetime : 600;
            // Refreshed a minute before it ends (half way for a short lifetime).
            const uint32_t ahead = impl.lifetime > 120 ? impl.lifetime - 60 : impl.lifetime / 2;
            impl.refreshAt = now + std::chrono::seconds(ahead);
            event.kind = Event::Kind::Allocated;
            return event;
        }
        event.kind = Event::Kind::Failed;
        event.reason = code == STUN_ERROR_UNAUTHORIZED ? "the relay refused the credentials"
                       : code != 0 ? "the relay refused the allocation (" + Code(code) + ")"
                       : result == STUN_USAGE_TURN_RETURN_ALTERNATE_SERVER
                           ? "the relay sent us to another server"
                           : "the relay's answer gave no relayed address";
        return event;
    }
    case Impl::Method::Refresh: {
        if (again) {
            impl.QueueRefresh(impl.lifetime, now);
            return event;
        }
        uint32_t lifetime = 0;
        if (stun_usage_turn_refresh_process(&message, &lifetime,
                                            STUN_USAGE_TURN_COMPATIBILITY_RFC5766) ==
            STUN_USAGE_TURN_RETURN_RELAY_SUCCESS) {
            // An answer that names no lifetime keeps the previous one, and the next refresh is
            // timed from that.
            if (lifetime > 0)
                impl.lifetime = lifetime;
            const uint32_t ahead = impl.lifetime > 120 ? impl.lifetime - 60 : impl.lifetime / 2;
            impl.refreshAt = now + std::chrono::seconds(ahead);
            return event;
        }
        // Cleared so that SendIndication returns nothing and the timers stop; the caller learns of
        // it through the Failed event.
        allocated_ = false;
        event.kind = Event::Kind::Failed;
        event.reason = "the relay ended the allocation (" + Code(code) + ")";
        return event;
    }
    // A refused permission does not end the allocation, so it is reported through TakeFailure and
    // not as a Failed event.
    case Impl::Method::Permission:
        if (again)
            impl.QueuePermission(now);
        else if (kind == STUN_ERROR)
            impl.failure = "the relay refused a permission (" + Code(code) + ")";
        return event;
    }
    return event;
}

// Wraps data for a peer in a Send indication, which the relay neither acknowledges nor has resent.
// Empty when there is no allocation, no data, or too much of it.
Bytes TurnClient::SendIndication(const Endpoint &peer, const uint8_t *data, size_t length)
{
    // 65507 is the largest UDP payload over IPv4 (65535 less 20 and 8 bytes of headers); the
    // wrapped datagram has to fit in it.
    if (!allocated_ || !data || length == 0 || length > 65507 - kIndicationOverhead)
        return Bytes();
    Bytes buffer(length + kIndicationOverhead + 16);
    ::StunMessage message;
    sockaddr_storage address;
    const socklen_t size = ToSockaddr(peer, address);
    if (!stun_agent_init_indication(&impl_->agent, &message, buffer.data(), buffer.size(),
                                    STUN_IND_SEND) ||
        stun_message_append_xor_addr(&message, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &address, size) !=
            STUN_MESSAGE_RETURN_SUCCESS ||
        stun_message_append_bytes(&message, STUN_ATTRIBUTE_DATA, data, length) !=
            STUN_MESSAGE_RETURN_SUCCESS)
        return Bytes();
    const size_t built = stun_agent_finish_message(&impl_->agent, &message, nullptr, 0);
    // Cuts the spare room off; a build that failed has length 0 and so gives an empty result as
    // well.
    buffer.resize(built);
    return buffer;
}

Bytes TurnClient::Release()
{
    Impl &impl = *impl_;
    if (!allocated_)
        return Bytes();
    // Cleared with the waiting requests, so Due sends nothing more and a late answer matches
    // nothing. The caller has to send the returned datagram itself, once.
    allocated_ = false;
    impl.outstanding.clear();
    uint8_t buffer[kRequestBuffer];
    ::StunMessage message;
    // A refresh that asks for a lifetime of 0 tells the relay to delete the allocation now instead
    // of letting it run out.
    if (!stun_agent_init_request(&impl.agent, &message, buffer, sizeof buffer, STUN_REFRESH) ||
        stun_message_append32(&message, STUN_ATTRIBUTE_LIFETIME, 0) != STUN_MESSAGE_RETURN_SUCCESS)
        return Bytes();
    const size_t length = impl.FinishAuthenticated(message);
    StunTransactionId id;
    stun_message_id(&message, id);
    stun_agent_forget_transaction(&impl.agent, id); // not waited for
    return Bytes(buffer, buffer + length);
}

} // namespace tetherkit::wan

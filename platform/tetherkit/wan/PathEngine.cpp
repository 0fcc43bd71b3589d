/*
 * Sets up UDP paths to a peer and carries data over them, straight or through TURN relays. Open
 * blocks while it gathers local candidates with STUN and TURN on a new socket, and Start then
 * takes the peer's description and sets the path checking. One thread in Run sends the checks,
 * keeps the relay allocations going, reads the sockets and calls the caller's events. The first
 * valid answer to a check connects the path, after which Send works. The paths and queues are
 * shared under lock_, which is released while the connected, failed and data events run, so that
 * these can call back into the engine.
 */
#include "PathEngine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

namespace tetherkit::wan {

namespace {

using Clock = std::chrono::steady_clock;
// Data that arrives after this many early datagrams on a path still checking is dropped, which
// bounds what a path can hold.
constexpr size_t kMaxEarlyData = 16;
// Room is left for the reflexive and the relayed candidate.
constexpr size_t kMaxHostCandidates = kMaxCandidates - 2;

// Turns a time into a poll timeout. The added millisecond rounds up: 0.4 ms left counts as 0 and
// becomes 1, so poll does not spin until the time is reached. The cap keeps far times, such as
// time_point::max(), within an int; callers simply look again after a minute.
int MillisecondsUntil(Clock::time_point when, Clock::time_point now)
{
    if (when <= now)
        return 0;
    return static_cast<int>(std::min<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1, 60000));
}

template <typename Array> void FillRandom(Array &bytes)
{
    size_t done = 0;
    // getrandom may give fewer bytes than asked for, or be interrupted by a signal; both cases go
    // round again for the rest.
    while (done < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (errno != EINTR)
            break;
    }
}

// One IPv6 socket serves both families, with IPv4 peers reached as mapped addresses. The caller
// owns the descriptor; on failure the result is -1 and error says why.
int OpenDualStackSocket(std::string &error)
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("no UDP socket: ") + std::strerror(errno);
        return -1;
    }
    // This has to come before bind, as Linux refuses to change the option on a bound socket.
    const int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // The port stays 0, so the system picks a free one; BoundPort reads it back.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        error = std::string("cannot bind a UDP socket: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 when the port cannot be read.
uint16_t BoundPort(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    Endpoint endpoint;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        !Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&local), length, endpoint))
        return 0;
    return endpoint.port;
}

// The local address the system would use toward that endpoint.
bool SourceAddressToward(const Endpoint &to, Endpoint &out)
{
    // Connecting a UDP socket sends nothing; it only makes the system choose a route, and with it
    // the source address that getsockname then reports.
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_storage address{};
    const socklen_t size = to.ToDualStack(address);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool good = connect(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
                      Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&local), length, out);
    close(fd);
    // The address alone, as the interfaces' are listed: the probe's port means nothing.
    out.port = 0;
    return good;
}

// The addresses of the interfaces that are up, loopback and IPv6 link-local ones left
// out (a peer cannot reach them), IPv4 first.
std::vector<Endpoint> InterfaceAddresses()
{
    // IPv6 addresses are collected apart and appended at the end, which gives the order whatever
    // order the system lists them in.
    std::vector<Endpoint> found, v6;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // An entry may have no address at all, so the pointer is tested before its family is read.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        // The link-local test below covers fe80::/10: the second byte is masked with 0xc0, so 0x80
        // to 0xbf match and 0xc0 does not.
        const int family = entry->ifa_addr->sa_family;
        Endpoint address;
        if (family == AF_INET &&
            Endpoint::FromSockaddr(entry->ifa_addr, sizeof(sockaddr_in), address))
            found.push_back(address);
        else if (family == AF_INET6 &&
                 Endpoint::FromSockaddr(entry->ifa_addr, sizeof(sockaddr_in6), address) &&
                 !(address.address[0] == 0xfe && (address.address[1] & 0xc0) == 0x80))
            v6.push_back(address);
    }
    freeifaddrs(list);
    found.insert(found.end(), v6.begin(), v6.end());
    return found;
}

} // namespace

// Splits "host:port" or "[IPv6]:port" and takes the first address the resolver returns. The lookup
// can block, so it must not be made with lock_ held. A port of 0 is refused.
bool ResolveServer(const std::string &server, Endpoint &out)
{
    std::string host, port;
    if (!server.empty() && server.front() == '[') {
        const size_t close = server.find(']');
        // The bracket must be followed directly by a colon. With ']' at index 4, the host is
        // characters 1 to 3 and the port starts at index 6.
        if (close == std::string::npos || close + 1 >= server.size() || server[close + 1] != ':')
            return false;
        host = server.substr(1, close - 1);
        port = server.substr(close + 2);
    } else {
        const size_t colon = server.rfind(':');
        // A second colon means an IPv6 address without brackets, where the end of the address and
        // the start of the port cannot be told apart.
        if (colon == std::string::npos || server.find(':') != colon)
            return false;
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    // The digit check also refuses signs and spaces, and five digits are enough for 65535.
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return false;
    const bool good = Endpoint::FromSockaddr(found->ai_addr, found->ai_addrlen, out) && out.port;
    freeaddrinfo(found);
    return good;
}

// Everything about one path. Open fills it in privately; once it is in paths_ it is touched under
// lock_ only. Its descriptor is not closed by a destructor: Close hands it to closing_, and the
// engine's destructor closes what is left.
struct PathEngine::Path
{
    // Start moves Gathered to Checking. From there the first valid answer leads to Connected, or
    // the deadline to Failed; neither of these is left again.
    enum class State
    {
        Gathered,
        Checking,
        Connected,
        Failed
    };

    uint64_t id = 0;
    int fd = -1;
    State state = State::Gathered;
    Token token{};  // ours: what the peer must send
    Token remote{}; // the peer's
    // The peer's endpoints without duplicates: both the targets of our checks and the list of
    // senders that are accepted.
    std::vector<Endpoint> candidates;
    // One transaction serves every check of the path, so an answer to an earlier round or to
    // another candidate still matches.
    TransactionId check{};
    Clock::time_point deadline;
    Clock::time_point nextCheck;
    // Set on connecting, to the address the answer came from; it means nothing before.
    Endpoint peer;
    bool viaRelay = false;   // the peer is reached through our relay
    std::deque<Bytes> early; // data that came before our own check was answered
    // Reasons already logged for this path; see Log.
    std::set<std::string> logged;
    std::unique_ptr<TurnClient> turn;   // our allocation at the relay, or none
    std::vector<Endpoint> remoteRelays; // the peer's relayed candidates
    Clock::time_point relayChecksFrom;  // pairs with a relayed end are checked from then
};

// An event noted under lock_ and delivered later without it. The path is held by id, not by
// pointer, because it may be closed in between.
struct PathEngine::Pending
{
    enum class Kind
    {
        Connected,
        Failed,
        Data
    } kind;
    uint64_t path;
    Endpoint peer;
    // Filled for Failed only.
    std::string reason;
    Bytes data;
    // Last and with a default, so that initialisers for the other kinds can leave it out.
    bool relayed = false;
};

PathEngine::PathEngine(Events events) : PathEngine(std::move(events), Settings()) {}

PathEngine::PathEngine(Events events, Settings settings)
    : events_(std::move(events)), settings_(settings)
{
    // Made before the thread starts, since Run polls it from its first round.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

// Must not run on the engine's own thread, which cannot join itself. After the join nothing else
// uses the descriptors, so they are closed without the lock.
PathEngine::~PathEngine()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    // Without this the thread could sleep on in a poll that has no timeout and not see stop_.
    Wake();
    thread_.join();
    for (auto &entry : paths_)
        close(entry.second->fd);
    for (const int fd : closing_)
        close(fd);
    if (wake_ >= 0)
        close(wake_);
}

void PathEngine::Wake()
{
    // The eventfd adds up what is written, so several wakes before the thread reads it end in a
    // single round.
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

uint64_t PathEngine::Open(const std::string &stunServer, Description &local, std::string &error)
{
    return Open(stunServer, RelayServer(), local, error);
}

uint64_t PathEngine::Open(const std::string &stunServer, const RelayServer &relay,
                          Description &local, std::string &error)
{
    // Only a missing socket makes Open fail, with 0 and a text in error. A STUN server or relay
    // that cannot be resolved or does not answer just leaves its candidate out.
    auto path = std::make_unique<Path>();
    path->fd = OpenDualStackSocket(error);
    if (path->fd < 0)
        return 0;
    FillRandom(path->token);
    FillRandom(path->check);
    // All host candidates share this port, because the one socket is bound to every address.
    const uint16_t port = BoundPort(path->fd);

    // Host candidates: the address toward the STUN server first, then the other
    // interfaces' (the loopback only when nothing else is there).
    Endpoint server, toward;
    const bool haveServer = !stunServer.empty() && ResolveServer(stunServer, server);
    if (!stunServer.empty() && !haveServer && events_.log)
        events_.log("STUN server \"" + stunServer + "\" cannot be resolved; host candidates only");
    std::vector<Endpoint> hosts;
    if (haveServer && SourceAddressToward(server, toward))
        hosts.push_back(toward);
    // The comparison relies on the real port not being filled in yet; the address toward the STUN
    // server is normally found again in this list.
    for (const Endpoint &address : InterfaceAddresses())
        if (std::find(hosts.begin(), hosts.end(), address) == hosts.end())
            hosts.push_back(address);
    if (hosts.empty()) {
        Endpoint loopback;
        loopback.address[0] = 127;
        loopback.address[3] = 1;
        hosts.push_back(loopback);
    }
    // Whatever the caller passed in is discarded.
    local = Description{};
    local.token = path->token;
    for (Endpoint &host : hosts) {
        if (local.candidates.size() == kMaxHostCandidates)
            break;
        host.port = port;
        local.candidates.push_back({host, CandidateType::Host});
    }

    std::unique_ptr<TurnClient> turn;
    Endpoint relayServer;
    if (!relay.server.empty()) {
        if (ResolveServer(relay.server, relayServer)) {
            turn = std::make_unique<TurnClient>(relayServer, relay.username, relay.password);
            // Nothing is sent here: Gather sends what the client has due and feeds it the answers.
            turn->Allocate(Clock::now());
        } else if (events_.log) {
            events_.log("relay \"" + relay.server + "\" cannot be resolved; no relayed candidate");
        }
    }
    Gather(*path, haveServer ? &server : nullptr, turn.get(), local);
    // A client without an allocation is dropped on return, so a path's turn, when set, has had
    // one.
    if (turn && turn->Allocated()) {
        local.candidates.push_back({turn->Relayed(), CandidateType::Relayed});
        path->turn = std::move(turn);
    }

    // The lock is taken only now, so slow gathering holds up no other path.
    std::lock_guard<std::mutex> guard(lock_);
    path->id = nextPath_++;
    // Read before the move on the next line empties path.
    const uint64_t id = path->id;
    paths_[id] = std::move(path);
    // The thread may be asleep in a poll that does not include the new socket.
    Wake();
    return id;
}

// The Binding (retransmitted while stunDeadline lasts) and the allocation at the relay
// (while relayDeadline lasts), both on the path's socket before the path is shared.
void PathEngine::Gather(Path &path, const Endpoint *stun, TurnClient *turn, Description &local)
{
    // The same request is repeated with the same transaction, so the answer to any copy counts.
    TransactionId transaction;
    FillRandom(transaction);
    const Bytes request = StunBindingRequest(transaction);
    const auto begin = Clock::now();
    const auto stunEnd = begin + settings_.stunDeadline;
    const auto relayEnd = begin + settings_.relayDeadline;
    auto nextBinding = begin;
    // Doubles after each sending: the requests go out at about 0, 250, 750 and 1750 ms, as far as
    // the deadline allows.
    auto interval = std::chrono::milliseconds(250);
    // An exchange that was not asked for counts as done from the start, which also keeps its null
    // pointer from being used below.
    bool bindingDone = !stun, relayDone = !turn;
    const auto log = [this](const std::string &line) {
        if (events_.log)
            events_.log(line);
    };
    while (!bindingDone || !relayDone) {
        const auto now = Clock::now();
        if (!bindingDone && now >= stunEnd) {
            bindingDone = true;
            log("no STUN answer from " + stun->Text() + "; host candidate only");
        }
        if (!relayDone && now >= relayEnd) {
            relayDone = true;
            log("no answer from the relay at " + turn->Server().Text() + "; no relayed candidate");
        }
        // Both may just have run out. Going on would leave wake at its maximum and sleep for up to
        // a minute for nothing.
        if (bindingDone && relayDone)
            break;
        auto wake = Clock::time_point::max();
        if (!bindingDone) {
            if (now >= nextBinding) {
                SendTo(path, *stun, request);
                nextBinding = now + interval;
                interval *= 2;
            }
            wake = std::min({wake, nextBinding, stunEnd});
        }
        if (!relayDone) {
            for (const Bytes &bytes : turn->Due(now))
                SendTo(path, turn->Server(), bytes);
            wake = std::min({wake, turn->NextDue(), relayEnd});
        }
        pollfd one{path.fd, POLLIN, 0};
        // On a timeout the loop starts over, and the top decides what is due or over.
        if (poll(&one, 1, MillisecondsUntil(wake, now)) <= 0)
            continue;
        uint8_t buffer[1500];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(path.fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        Endpoint sender;
        if (got <= 0 ||
            !Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&from), fromLength, sender))
            continue;
        StunMessage message;
        std::string why;
        // The mapped address is believed only from the server asked and for our transaction.
        if (!bindingDone && sender == *stun &&
            ParseStun(buffer, static_cast<size_t>(got), message, why) &&
            message.type == kStunBindingSuccess && message.transaction == transaction &&
            message.hasMapped) {
            bindingDone = true;
            // Without address translation the server sees one of our host candidates, which is
            // then not listed twice.
            const bool known = std::any_of(
                local.candidates.begin(), local.candidates.end(),
                [&](const Candidate &candidate) { return candidate.endpoint == message.mapped; });
            if (!known)
                local.candidates.push_back({message.mapped, CandidateType::Reflexive});
            continue;
        }
        // relayDone is tested first because it is also true when there is no turn to ask.
        if (relayDone || sender != turn->Server())
            continue;
        const TurnClient::Event event =
            turn->Receive(buffer, static_cast<size_t>(got), Clock::now());
        // Other events are steps on the way, so the loop goes on.
        if (event.kind == TurnClient::Event::Kind::Allocated) {
            relayDone = true;
        } else if (event.kind == TurnClient::Event::Kind::Failed) {
            relayDone = true;
            log("the relay at " + turn->Server().Text() + ": " + event.reason +
                "; no relayed candidate");
        }
    }
}

bool PathEngine::Start(uint64_t id, const Description &remote)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = paths_.find(id);
    // A path can be started once; a second call or an unknown id gives false.
    if (found == paths_.end() || found->second->state != Path::State::Gathered)
        return false;
    Path &path = *found->second;
    path.remote = remote.token;
    for (const Candidate &candidate : remote.candidates) {
        // A repeated endpoint would be checked twice in each round.
        if (std::find(path.candidates.begin(), path.candidates.end(), candidate.endpoint) ==
            path.candidates.end())
            path.candidates.push_back(candidate.endpoint);
        // Kept in both lists: this one only marks which candidates wait for relayChecksFrom and
        // count as relayed.
        if (candidate.type == CandidateType::Relayed)
            path.remoteRelays.push_back(candidate.endpoint);
    }
    const auto now = Clock::now();
    path.state = Path::State::Checking;
    path.deadline = now + settings_.checkDeadline;
    // Due at once, so the round that Wake brings about sends the first checks.
    path.nextCheck = now;
    // Direct pairs get this head start, so a relay is chosen less readily when a direct way works
    // too.
    path.relayChecksFrom = now + settings_.relayCheckDelay;
    // The relay passes on only what comes from addresses it was told of.
    if (path.turn)
        path.turn->Permit(path.candidates, now);
    Wake();
    return true;
}

// Works only on a connected path and refuses empty data. True means the system took the datagram,
// not that the peer got it.
bool PathEngine::Send(uint64_t id, const uint8_t *data, size_t length)
{
    if (!data || length == 0 || length > kMaxDataLength)
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = paths_.find(id);
    if (found == paths_.end() || found->second->state != Path::State::Connected)
        return false;
    Path &path = *found->second;
    // The header carries the peer's token, as the other side accepts nothing without its own.
    Bytes datagram = DataHeader(path.remote);
    datagram.insert(datagram.end(), data, data + length);
    return SendVia(path, path.peer, datagram, path.viaRelay);
}

// Once this returns no event of the path runs or will start, so the caller may free what its
// events use. The exception is a call from the engine's own thread, where the current event is
// still running.
void PathEngine::Close(uint64_t id)
{
    std::unique_lock<std::mutex> guard(lock_);
    const auto found = paths_.find(id);
    if (found == paths_.end())
        return;
    // The relay lets the allocation go at once instead of when it runs out.
    if (found->second->turn) {
        const Bytes release = found->second->turn->Release();
        if (!release.empty())
            SendTo(*found->second, found->second->turn->Server(), release);
    }
    // The thread may be polling this descriptor. Closing it here would free its number for reuse,
    // so the thread closes it at the start of its next round.
    closing_.push_back(found->second->fd);
    paths_.erase(found);
    Wake();
    // Called from within an event: waiting for that event to end would never finish.
    if (std::this_thread::get_id() == thread_.get_id())
        return;
    // Only a delivery for this path matters; events of other paths do not hold the close up.
    const auto done = [&] { return delivering_ != id; };
    if (delivered_.wait_for(guard, settings_.closeWait, done))
        return;
    // The caller frees what the event uses once this returns, so the close goes on
    // waiting; a delivery that waits for the closer shows in the log.
    guard.unlock();
    // Logged without the lock, so that the running event can finish meanwhile.
    if (events_.log)
        events_.log("path " + std::to_string(id) + ": an event still runs " +
                    std::to_string(settings_.closeWait.count()) +
                    " ms into its close; still waiting for it");
    guard.lock();
    delivered_.wait(guard, done);
}

void PathEngine::Nudge(uint64_t id)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!paths_.count(id))
        return;
    // A Data event with no bytes: the data callback runs on the engine's thread with length 0,
    // whatever the path's state, unless the path is closed first.
    queued_.push_back({Pending::Kind::Data, id, {}, {}, {}});
    Wake();
}

uint16_t PathEngine::LocalPort(uint64_t id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = paths_.find(id);
    return found == paths_.end() ? 0 : BoundPort(found->second->fd);
}

bool PathEngine::SendTo(const Path &path, const Endpoint &to, const Bytes &bytes)
{
    // An IPv4 target becomes a mapped address here, as the socket is an IPv6 one.
    sockaddr_storage address{};
    const socklen_t size = to.ToDualStack(address);
    return sendto(path.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr *>(&address),
                  size) == static_cast<ssize_t>(bytes.size());
}

bool PathEngine::SendVia(Path &path, const Endpoint &to, const Bytes &bytes, bool relayed)
{
    if (!relayed)
        return SendTo(path, to, bytes);
    if (!path.turn)
        return false;
    // The relay gets the datagram wrapped with the address it is meant for and passes it on. An
    // empty result means it could not be wrapped, and nothing is sent.
    const Bytes indication = path.turn->SendIndication(to, bytes.data(), bytes.size());
    return !indication.empty() && SendTo(path, path.turn->Server(), indication);
}

void PathEngine::Log(Path &path, const std::string &reason, const std::string &detail)
{
    // Only the reason is the key, so text that varies, like an address, belongs in detail. The
    // callers hold lock_, so the log callback must not call back into the engine.
    if (path.logged.insert(reason).second && events_.log)
        events_.log("WAN path " + std::to_string(path.id) + ": " + reason + " (" + detail +
                    "); dropped, further ones silently");
}

// Reads what the path's socket holds: the relay's messages go to the path's allocation,
// whose Data indications are handled as datagrams from the peer that sent them.
// Lock held.
void PathEngine::Receive(Path &path, std::vector<Pending> &events)
{
    uint8_t buffer[65536];
    // At most 64 datagrams a round, so a busy path cannot keep the lock and starve the others.
    // What is left makes the next poll return at once.
    for (int round = 0; round < 64; ++round) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(path.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Usually just the sign that the socket is empty. An empty datagram gives 0 and does not
        // end the loop.
        if (got < 0)
            return;
        Endpoint sender;
        if (!Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&from), fromLength, sender))
            continue;
        const size_t length = static_cast<size_t>(got);
        // Both tests are needed: other traffic from the relay's address is still handled as a
        // plain datagram.
        if (path.turn && sender == path.turn->Server() && LooksLikeStun(buffer, length)) {
            const TurnClient::Event event = path.turn->Receive(buffer, length, Clock::now());
            if (event.kind == TurnClient::Event::Kind::Data)
                Handle(path, event.data, event.length, event.peer, true, events);
            else if (event.kind == TurnClient::Event::Kind::Failed)
                Log(path, event.reason, path.turn->Server().Text());
            continue;
        }
        Handle(path, buffer, length, sender, false, events);
    }
}

// One datagram of the path from sender, straight or through our relay. Lock held.
void PathEngine::Handle(Path &path, const uint8_t *datagram, size_t size, const Endpoint &sender,
                        bool relayed, std::vector<Pending> &events)
{
    Packet packet;
    if (!ParsePacket(datagram, size, packet)) {
        // Stray STUN messages go without a log line, such as a second Binding answer that comes
        // after gathering ended.
        if (!LooksLikeStun(datagram, size))
            Log(path, "a datagram that is no check and no data", "from " + sender.Text());
        return;
    }
    if (packet.token != path.token) {
        Log(path, "a datagram with another token", "from " + sender.Text());
        return;
    }
    const bool candidate =
        std::find(path.candidates.begin(), path.candidates.end(), sender) != path.candidates.end();
    // Differs from candidate in holding only the one address that answered us.
    const bool chosen = path.state == Path::State::Connected && sender == path.peer;
    if (path.state == Path::State::Gathered || path.state == Path::State::Failed)
        return; // no peer to answer yet, or no more
    switch (packet.kind) {
    case PacketKind::CheckRequest:
        // Answered in Connected as well as Checking, since the peer may still be checking after we
        // have finished.
        if (!candidate && !chosen) {
            Log(path, "a check from an address the peer did not name", sender.Text());
            break;
        }
        // Answered the way it came.
        SendVia(path, sender,
                CheckPacket(PacketKind::CheckResponse, path.remote, packet.transaction), relayed);
        break;
    case PacketKind::CheckResponse:
        // The transaction shows that the sender received our check; the token alone would not.
        if (!candidate || packet.transaction != path.check) {
            Log(path, "an answer to no check of ours", sender.Text());
            break;
        }
        // The first answer wins; later ones, from other candidates or rounds, change nothing.
        if (path.state == Path::State::Checking) {
            path.state = Path::State::Connected;
            path.peer = sender;
            path.viaRelay = relayed;
            // Broader than viaRelay, which decides how we send. If the peer's relayed candidate
            // answers straight to our socket, viaRelay is false but the event still reports a
            // relay.
            const bool throughRelay =
                relayed || std::find(path.remoteRelays.begin(), path.remoteRelays.end(), sender) !=
                               path.remoteRelays.end();
            events.push_back({Pending::Kind::Connected, path.id, sender, {}, {}, throughRelay});
            // Queued after Connected, so the caller learns of the path before its first data.
            for (Bytes &early : path.early)
                events.push_back({Pending::Kind::Data, path.id, sender, {}, std::move(early)});
            path.early.clear();
        }
        break;
    case PacketKind::Data:
        // Once connected, data from any address the peer named is the peer's: on
        // several links its own checks may have chosen another pair than ours, so
        // it sends from another address than the one that answered us. The token
        // ties the datagram to this path.
        if (chosen || (path.state == Path::State::Connected && candidate)) {
            // Copied, because the receive buffer is used again before the event is delivered.
            events.push_back({Pending::Kind::Data,
                              path.id,
                              sender,
                              {},
                              Bytes(packet.data, packet.data + packet.length)});
        } else if (path.state == Path::State::Checking && candidate &&
                   path.early.size() < kMaxEarlyData) {
            path.early.emplace_back(packet.data, packet.data + packet.length);
        } else {
            Log(path, "data from an address other than the peer's", sender.Text());
        }
        break;
    }
}

// Each round does the due work under the lock, polls without it, reads the sockets under it and
// delivers the events without it.
void PathEngine::Run()
{
    for (;;) {
        // Built anew each round, as paths come and go. ids runs parallel to fds, with 0 standing
        // at the place of the wake descriptor.
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        std::vector<Pending> events;
        // -1 lets poll sleep until a socket or a wake ends it.
        int timeout = -1;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                return;
            // No poll is running here, so these numbers can be given back.
            for (const int fd : closing_)
                close(fd);
            closing_.clear();
            events.swap(queued_);
            const auto now = Clock::now();
            fds.push_back({wake_, POLLIN, 0});
            ids.push_back(0);
            for (auto &entry : paths_) {
                Path &path = *entry.second;
                fds.push_back({path.fd, POLLIN, 0});
                ids.push_back(path.id);
                if (path.turn) {
                    for (const Bytes &bytes : path.turn->Due(now))
                        SendTo(path, path.turn->Server(), bytes);
                    const std::string failure = path.turn->TakeFailure();
                    if (!failure.empty())
                        Log(path, failure, path.turn->Server().Text());
                    const auto next = path.turn->NextDue();
                    if (next != Clock::time_point::max()) {
                        const int wait = MillisecondsUntil(next, now);
                        timeout = timeout < 0 ? wait : std::min(timeout, wait);
                    }
                }
                // Paths in the other states need only the relay upkeep above.
                if (path.state != Path::State::Checking)
                    continue;
                // Tested before sending, so no check goes out after the deadline.
                if (now >= path.deadline) {
                    path.state = Path::State::Failed;
                    events.push_back({Pending::Kind::Failed,
                                      path.id,
                                      {},
                                      "no candidate of the peer answered the checks",
                                      {}});
                    continue;
                }
                if (now >= path.nextCheck) {
                    const Bytes check =
                        CheckPacket(PacketKind::CheckRequest, path.remote, path.check);
                    const bool relayPairs = now >= path.relayChecksFrom;
                    const bool ownRelay = path.turn && path.turn->Allocated();
                    // A candidate is tried from our socket and, once relay pairs are due, through
                    // our relay too. With one direct and one relayed candidate of the relay's
                    // family, a round sends one check before relayChecksFrom and four after it.
                    for (const Endpoint &to : path.candidates) {
                        const bool toRelay =
                            std::find(path.remoteRelays.begin(), path.remoteRelays.end(), to) !=
                            path.remoteRelays.end();
                        if (!toRelay || relayPairs)
                            SendTo(path, to, check);
                        // Our relayed address can only exchange data with addresses of its own
                        // family.
                        if (relayPairs && ownRelay && to.v6 == path.turn->Relayed().v6)
                            SendVia(path, to, check, true);
                    }
                    path.nextCheck = now + settings_.checkInterval;
                }
                const auto next = std::min(path.nextCheck, path.deadline);
                const int wait = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
                // -1 stands for no limit and would win a plain min, so it is replaced first.
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        // Waiting events are delivered without polling. revents is then still 0 everywhere, and
        // the sockets are read in the next round.
        if (events.empty() && poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (fds[0].revents & POLLIN) {
                // Resets the counter; otherwise poll would return at once for ever.
                uint64_t count;
                (void)!read(wake_, &count, sizeof count);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                // The path may have been closed during the poll, so it is looked up again by id.
                const auto found = paths_.find(ids[i]);
                if (found != paths_.end())
                    Receive(*found->second, events);
            }
        }
        for (Pending &event : events) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (stop_)
                    return;
                // An earlier event or another thread may have closed the path since; its remaining
                // events are dropped.
                if (!paths_.count(event.path))
                    continue;
                // Set under the same lock as the lookup: Close either removes the path first, and
                // the event is skipped, or sees this id and waits.
                delivering_ = event.path;
            }
            switch (event.kind) {
            case Pending::Kind::Connected:
                if (events_.connected)
                    events_.connected(event.path, event.peer, event.relayed);
                break;
            case Pending::Kind::Failed:
                if (events_.failed)
                    events_.failed(event.path, event.reason);
                break;
            case Pending::Kind::Data:
                if (events_.data)
                    events_.data(event.path, event.data.data(), event.data.size());
                break;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Cleared before the notice, so a waiting Close finds its condition met.
                delivering_ = 0;
            }
            delivered_.notify_all();
        }
    }
}

} // namespace tetherkit::wan

/*
 * Keeps the table of hosts and service instances that DNS-SD answers build up, and passes changes
 * to the observers of matching browses. Answers enter through ResultThunk into OnDiscoveryResult,
 * which updates hosts_ and calls NotifyObservers; the first observer of a browse opens it in the
 * manager, and the last to leave cancels it and purges what it found. Instances of type "tunnel"
 * also feed a counted table of peer addresses, and two further observer lists carry transport
 * state and connection progress. The locks are recursive because these paths call each other;
 * where two are held, hostLock_ is taken before browseLock_ or peerLock_.
 */
#include "DiscoveryCore.h"

#include "BonjourManager.h"
#include "DiscoveryTraces.h"
#include "WorkerPool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>

namespace burrowd {

namespace {

// Tests for fe80::/10, where only the top two bits of the second byte count: fe95 passes because
// 0x95 & 0xc0 is 0x80, while fec0 gives 0xc0 and fails. The address must have at least two
// readable bytes.
bool IsLinkLocal(const uint8_t *address)
{
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

// The all-zero address stands for "no IPv6 address known" in a host entry.
bool IsZero(const Ipv6Address &address)
{
    return std::all_of(address.begin(), address.end(), [](uint8_t byte) { return byte == 0; });
}

// Index 0 is a wildcard on either side: 0 and 3 hold, 3 and 3 hold, 2 and 3 do not.
bool InterfaceRuleHolds(uint32_t a, uint32_t b)
{
    return a == 0 || b == 0 || a == b;
}

// Bridges the manager's plain function callback to the object. The user data must be the
// DiscoveryCore pointer given to SetResultCallback, since the cast is unchecked.
bool ResultThunk(void *userData, const char *hostName, uint16_t port, const uint8_t *ipv6,
                 uint32_t ipv4, const char *instance, const char *type, const char *subtype,
                 const char *protocol, const std::string &txt, bool removed,
                 uint32_t interfaceIndex)
{
    return static_cast<DiscoveryCore *>(userData)->OnDiscoveryResult(
        hostName, port, ipv6, ipv4, instance, type, subtype, protocol, txt, removed,
        interfaceIndex);
}

} // namespace

const char *TransportStateName(uint32_t state)
{
    static const char *const kNames[] = {"Disconnected", "Unknown", "USB", "WiFi", "Cellular"};
    // The bound must match the table's length: 4 gives "Cellular", and 5 or more gives "?" instead
    // of reading past the end.
    return state < 5 ? kNames[state] : "?";
}

// Creates the core on first use, under a lock so that two first callers get the same object. It is
// not deleted here, so the pointer handed to the manager as user data does not go stale.
DiscoveryCore &DiscoveryCore::Instance()
{
    static std::mutex lock;
    static DiscoveryCore *core = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!core)
        core = new DiscoveryCore;
    return *core;
}

// Returns only once the manager's thread has reported that it started, or could not be created.
// The callbacks are set before the thread starts, because Run may report at once.
void DiscoveryCore::StartDiscoveryThread()
{
    auto *manager = new BonjourManager;
    manager_ = manager;
    std::mutex lock;
    std::condition_variable event;
    bool started = false;
    manager->SetResultCallback(ResultThunk, this);
    manager->SetStartedCallback([&] {
        // Setting the flag and notifying under the lock keeps the waiting thread from leaving the
        // function, and so destroying the event, until notify_all has returned.
        std::lock_guard<std::mutex> guard(lock);
        started = true;
        event.notify_all();
    });
    if (!StartThread([manager] { manager->Run(); })) {
        // No discovery without its thread (traced); the rest of Burrowd runs on. The
        // manager never ran and stays unused.
        manager_ = nullptr;
        return;
    }
    std::unique_lock<std::mutex> wait(lock);
    // The predicate covers a thread that reported before this wait began, as well as spurious
    // wake-ups. The manager also reports after its wake-up pair failed, so that failure does not
    // leave the caller waiting here.
    event.wait(wait, [&] { return started; });
    // The callback refers to this function's local variables, so it must not outlive them.
    manager->SetStartedCallback(nullptr);
}

// Applies one answer to the tables: first the host and its addresses, then the instance if one is
// named. Returns true when the call created a host or erased one, and false otherwise, even if an
// instance changed. The recursive calls rely on this result.
bool DiscoveryCore::OnDiscoveryResult(const char *hostName, uint16_t port, const uint8_t *ipv6,
                                      uint32_t ipv4, const char *instance, const char *type,
                                      const char *subtype, const char *protocol,
                                      const std::string &txt, bool removed, uint32_t interfaceIndex)
{
    std::lock_guard<std::recursive_mutex> hosts(hostLock_);
    if (removed && !hostName) {
        // A browse reports an instance gone: look for it on the hosts of its interface.
        std::vector<std::string> names;
        // Names are copied first because the calls below can erase entries of hosts_, which would
        // break a loop over it. Interface 0 takes in the hosts of every interface.
        for (const DiscoveredHost &host : hosts_)
            if (interfaceIndex == 0 || host.interfaceIndex == interfaceIndex)
                names.push_back(host.name);
        for (const std::string &name : names)
            if (OnDiscoveryResult(name.c_str(), port, ipv6, ipv4, instance, type, subtype, protocol,
                                  txt, removed, interfaceIndex))
                break;
        return false;
    }
    bool result = false;
    if (!hostName || !*hostName) {
        TraceWriteValue(traces::kHostNameEmpty, TraceThreadId());
        return false;
    }
    // The same host name on two interfaces gives two entries. Only the incoming index acts as a
    // wildcard here: 0 finds the first host of that name, but a host stored with index 0 is not
    // found by index 4, unlike under InterfaceRuleHolds.
    auto host = std::find_if(hosts_.begin(), hosts_.end(), [&](const DiscoveredHost &candidate) {
        return candidate.name == hostName &&
               (interfaceIndex == 0 || interfaceIndex == candidate.interfaceIndex);
    });
    if (host != hosts_.end() && !removed) {
        if (ipv6 && std::memcmp(ipv6, host->ipv6.data(), 16) != 0) {
            // A link-local address does not replace what a known host has, even if that is no IPv6
            // address yet. A new host, below, takes the address it is given without this test.
            if (IsLinkLocal(ipv6)) {
                TraceWriteLarge(traces::kHostAddressIgnored, TraceThreadId(), Ipv6Text(ipv6));
            } else {
                std::memcpy(host->ipv6.data(), ipv6, 16);
                host->interfaceIndex = interfaceIndex;
                TraceWriteLarge(traces::kHostAddressChanged, TraceThreadId(), host->name, 6u,
                                interfaceIndex);
                // A null instance announces all of the host's instances again. This is also how
                // instances that arrived before any address get their first announcement.
                NotifyObservers(*host, nullptr, false);
            }
        } else if (ipv4 != 0 && ipv4 != host->ipv4) {
            host->ipv4 = ipv4;
            host->interfaceIndex = interfaceIndex;
            TraceWriteLarge(traces::kHostAddressChanged, TraceThreadId(), host->name, 4u,
                            interfaceIndex);
            NotifyObservers(*host, nullptr, false);
        }
    } else if (host != hosts_.end()) {
        // A host is erased only when it has no instances left; otherwise the removal goes on to
        // the instance search below. The address lookup is cancelled first, while its handle can
        // still be read from the entry.
        if (host->instances.empty()) {
            if (host->addressLookup && manager_)
                manager_->Cancel(host->addressLookup);
            TraceWriteLarge(traces::kHostRemoved, TraceThreadId(), host->name);
            hosts_.erase(host);
            return true;
        }
    } else if (removed) {
        // Removing an unknown host must not create one, so it is only traced.
        TraceWriteLarge(traces::kHostUnknown, TraceThreadId(), hostName);
        return false;
    } else {
        DiscoveredHost created;
        created.name = hostName;
        if (ipv6)
            std::memcpy(created.ipv6.data(), ipv6, 16);
        created.ipv4 = ipv4;
        created.interfaceIndex = interfaceIndex;
        hosts_.push_back(created);
        host = std::prev(hosts_.end());
        result = true;
        TraceWriteLarge(traces::kHostCreated, TraceThreadId(), host->name,
                        ipv6 ? 6u : (ipv4 ? 4u : 0u));
        // With neither address known, an address lookup is started. Its handle stays in the entry
        // so that erasing the host can cancel it.
        if (!ipv6 && !ipv4 && manager_)
            host->addressLookup = manager_->GetAddrInfo(host->name, interfaceIndex);
    }

    // An answer about the host alone, such as an address, is finished here.
    if (!instance || !type || !protocol)
        return result;
    // A null subtype is stored and compared as an empty string.
    const std::string subtypeText = subtype ? subtype : "";
    // Name, type and subtype together identify an instance, so one service found under two
    // subtypes has two entries. Port, protocol and TXT are left out because they may change during
    // its life.
    auto found = std::find_if(host->instances.begin(), host->instances.end(),
                              [&](const ServiceInstance &candidate) {
                                  return candidate.name == instance && candidate.type == type &&
                                         candidate.subtype == subtypeText;
                              });
    if (found != host->instances.end() && removed) {
        // Observers are told before the erase, since they are handed references to the instance's
        // own strings.
        NotifyObservers(*host, &*found, true);
        // The name and the tunnel test are needed after the erase destroys the instance, so both
        // are taken now.
        const std::string name = found->name;
        const bool tunnel = found->type == "tunnel";
        host->instances.erase(found);
        if (tunnel)
            RemovePeerAddress(name);
        TraceWriteLarge(traces::kInstanceRemoved, TraceThreadId(), host->name, name, type);
        // The last instance takes its host with it: the same removal is run again, now meets an
        // empty instance list, erases the host and returns true. The name is copied so that the
        // argument does not point into the entry being erased.
        if (host->instances.empty()) {
            const std::string own = host->name;
            return OnDiscoveryResult(own.c_str(), port, ipv6, ipv4, instance, type, subtype,
                                     protocol, txt, removed, interfaceIndex);
        }
        return result;
    }
    if (found != host->instances.end()) {
        // A new port, protocol or TXT is stored and announced: a phone that renames
        // itself changes only its TXT.
        if (found->port != port || found->protocol != protocol || found->txt != txt) {
            found->port = port;
            found->protocol = protocol;
            found->type = type;
            found->subtype = subtypeText;
            found->txt = txt;
            TraceWriteLarge(traces::kInstanceChanged, TraceThreadId(), host->name, found->name,
                            found->type, port);
            NotifyObservers(*host, &*found, false);
        }
        return result;
    }
    if (removed)
        return result;
    host->instances.push_back({instance, type, subtypeText, port, protocol, txt});
    ServiceInstance &created = host->instances.back();
    // Counts one announcement of the peer, matched by RemovePeerAddress when this instance is
    // erased.
    if (created.type == "tunnel")
        AddPeerAddress(host->name, created.name);
    TraceWriteLarge(traces::kInstanceCreated, TraceThreadId(), host->name, created.name,
                    created.type, port);
    // Without an address or a port an observer could not connect, so the instance is stored
    // silently. A later address announces it through the host branch above, and a later port
    // through the changed-instance branch.
    if ((!IsZero(host->ipv6) || host->ipv4 != 0) && port != 0)
        NotifyObservers(*host, &created, false);
    return result;
}

// Calls the observers with browseLock_ held and walks the request's own list, so OnService must
// not add observers to this request or remove them.
void DiscoveryCore::NotifyRequest(const BrowseRequest &request, const DiscoveredHost &host,
                                  const ServiceInstance &instance, bool removed)
{
    // Observers see a missing IPv6 address as null, not as sixteen zero bytes.
    const uint8_t *ipv6 = IsZero(host.ipv6) ? nullptr : host.ipv6.data();
    for (Observer *observer : request.observers)
        observer->OnService(host.name, ipv6, host.ipv4, instance.name, instance.type,
                            instance.subtype, instance.port, instance.protocol, instance.txt,
                            removed, host.interfaceIndex);
}

// With an instance, tells the observers of the first browse that matches its type, subtype and
// interface. With null, does this for each instance of the host. A caller passing a host from
// hosts_ must hold hostLock_.
void DiscoveryCore::NotifyObservers(const DiscoveredHost &host, const ServiceInstance *instance,
                                    bool removed)
{
    std::lock_guard<std::recursive_mutex> browses(browseLock_);
    if (!instance) {
        for (const ServiceInstance &each : host.instances)
            NotifyObservers(host, &each, removed);
        return;
    }
    for (const auto &request : browses_) {
        if (request->type == instance->type && request->subtype == instance->subtype &&
            InterfaceRuleHolds(host.interfaceIndex, request->interfaceIndex)) {
            NotifyRequest(*request, host, *instance, removed);
            return;
        }
    }
}

// Joins an open browse that fits or opens a new one, then replays what is already known to the
// observer. Both locks are held throughout, so no answer can slip in between joining and
// replaying. Returns false, with nothing stored, if there is no manager or the browse could not be
// opened.
bool DiscoveryCore::AddBrowse(uint32_t interfaceIndex, Observer *observer, const std::string &type,
                              const std::string &subtype)
{
    std::lock_guard<std::recursive_mutex> hosts(hostLock_);
    std::lock_guard<std::recursive_mutex> browses(browseLock_);
    BrowseRequest *request = nullptr;
    for (const auto &candidate : browses_)
        if (candidate->type == type && candidate->subtype == subtype &&
            InterfaceRuleHolds(interfaceIndex, candidate->interfaceIndex)) {
            request = candidate.get();
            break;
        }
    if (!request) {
        auto created = std::make_unique<BrowseRequest>();
        created->type = type;
        created->subtype = subtype;
        created->interfaceIndex = interfaceIndex;
        created->browse = manager_ ? manager_->Browse(type, subtype, interfaceIndex) : nullptr;
        if (!created->browse)
            return false;
        request = created.get();
        browses_.push_back(std::move(created));
    }
    // An observer is listed once however often it is added, so a single RemoveBrowse undoes
    // repeated calls. A repeated call still gets the replay below.
    if (std::find(request->observers.begin(), request->observers.end(), observer) ==
        request->observers.end()) {
        request->observers.push_back(observer);
        TraceWriteLarge(traces::kObserverAdded, TraceThreadId(), type, subtype, interfaceIndex);
    }
    // OnDiscoveryResult stays silent about answers that change nothing, so an observer joining an
    // open browse would otherwise not hear of services found before it came.
    for (const DiscoveredHost &host : hosts_) {
        if (!InterfaceRuleHolds(interfaceIndex, host.interfaceIndex))
            continue;
        for (const ServiceInstance &instance : host.instances) {
            if (instance.type == request->type && instance.subtype == request->subtype) {
                const uint8_t *ipv6 = IsZero(host.ipv6) ? nullptr : host.ipv6.data();
                observer->OnService(host.name, ipv6, host.ipv4, instance.name, instance.type,
                                    instance.subtype, instance.port, instance.protocol,
                                    instance.txt, false, host.interfaceIndex);
                break;
            }
        }
    }
    return true;
}

// Takes the observer off the first matching browse. When its list is empty, the browse is
// cancelled and its services are purged.
void DiscoveryCore::RemoveBrowse(Observer *observer, const std::string &type,
                                 const std::string &subtype, uint32_t interfaceIndex)
{
    bool removed = false;
    {
        // This lock ends with the block, before PurgeServices takes hostLock_. Holding it across
        // that call would reverse the order used by AddBrowse and OnDiscoveryResult and could
        // deadlock.
        std::lock_guard<std::recursive_mutex> browses(browseLock_);
        for (auto it = browses_.begin(); it != browses_.end(); ++it) {
            BrowseRequest &request = **it;
            if (request.type != type || request.subtype != subtype ||
                !InterfaceRuleHolds(interfaceIndex, request.interfaceIndex))
                continue;
            auto &list = request.observers;
            const auto entry = std::find(list.begin(), list.end(), observer);
            if (entry != list.end()) {
                list.erase(entry);
                TraceWriteLarge(traces::kObserverRemoved, TraceThreadId(), type, subtype,
                                request.interfaceIndex);
            }
            // Others still use the browse, so it stays open and its instances stay in the table.
            if (!list.empty())
                return;
            if (manager_)
                manager_->Cancel(request.browse);
            // This destroys the request that the local references point to, so the handle is used
            // before it and the loop is left right after it.
            browses_.erase(it);
            removed = true;
            break;
        }
    }
    if (removed)
        PurgeServices(type, subtype, interfaceIndex);
}

// Takes the observer off every browse it is on, with the same last-one-out rule as RemoveBrowse.
void DiscoveryCore::RemoveObserver(Observer *observer)
{
    std::vector<std::unique_ptr<BrowseRequest>> emptied;
    {
        std::lock_guard<std::recursive_mutex> browses(browseLock_);
        for (auto it = browses_.begin(); it != browses_.end();) {
            auto &list = (*it)->observers;
            const auto entry = std::find(list.begin(), list.end(), observer);
            if (entry == list.end()) {
                ++it;
                continue;
            }
            list.erase(entry);
            TraceWriteLarge(traces::kObserverRemoved, TraceThreadId(), (*it)->type, (*it)->subtype,
                            (*it)->interfaceIndex);
            if (!list.empty()) {
                ++it;
                continue;
            }
            if (manager_)
                manager_->Cancel((*it)->browse);
            // The request is moved out so that its type, subtype and interface survive the erase.
            // The purge needs them once browseLock_ has been released.
            emptied.push_back(std::move(*it));
            it = browses_.erase(it);
        }
    }
    for (const auto &request : emptied)
        PurgeServices(request->type, request->subtype, request->interfaceIndex);
}

// Removes stored instances by feeding removals to OnDiscoveryResult, so empty hosts, lookups and
// peer counts are cleaned up in the same way as for network answers. An empty subtype matches any
// subtype, and interface 0 any host. The callers take their request out of browses_ first, so its
// former observers are not told through it.
void DiscoveryCore::PurgeServices(const std::string &type, const std::string &subtype,
                                  uint32_t interfaceIndex)
{
    std::lock_guard<std::recursive_mutex> hosts(hostLock_);
    // The search starts afresh after each removal, because that call may erase the instance and
    // even its host, leaving iterators invalid. The strings are copied for the same reason.
    for (;;) {
        std::string hostName, name, instanceType, instanceSubtype, protocol;
        uint16_t port = 0;
        uint32_t hostInterface = 0;
        bool found = false;
        for (const DiscoveredHost &host : hosts_) {
            if (interfaceIndex != 0 && host.interfaceIndex != interfaceIndex)
                continue;
            for (const ServiceInstance &instance : host.instances) {
                if (instance.type == type && (subtype.empty() || instance.subtype == subtype)) {
                    hostName = host.name;
                    hostInterface = host.interfaceIndex;
                    name = instance.name;
                    instanceType = instance.type;
                    instanceSubtype = instance.subtype;
                    protocol = instance.protocol;
                    port = instance.port;
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
        if (!found)
            return;
        OnDiscoveryResult(hostName.c_str(), port, nullptr, 0, name.c_str(), instanceType.c_str(),
                          instanceSubtype.c_str(), protocol.c_str(), std::string(), true,
                          hostInterface);
    }
}

// Returns false when there is no manager, as after a failed thread start; otherwise the manager's
// result is passed on.
bool DiscoveryCore::RegisterService(const void *owner, uint32_t interfaceIndex,
                                    const std::string &name, const std::string &type,
                                    const std::string &subtype, const std::string &protocol,
                                    const std::string &txt, uint16_t port)
{
    return manager_ && manager_->AddRegistration(owner, interfaceIndex, name, type, subtype,
                                                 protocol, txt, port);
}

bool DiscoveryCore::UnregisterService(const void *owner, const std::string &type,
                                      const std::string &subtype)
{
    return manager_ && manager_->RemoveRegistration(owner, type, subtype);
}

// The caller must hold peerLock_ for as long as it uses the returned pointer, since another thread
// could otherwise remove the entry.
DiscoveryCore::PeerAddressEntry *DiscoveryCore::FindPeer(const Ipv6Address &peer)
{
    for (PeerAddressEntry &entry : peers_)
        if (entry.address == peer)
            return &entry;
    return nullptr;
}

// The peer's address is parsed from the instance name, not taken from the host's addresses.
// Further announcements of the same address only raise its count, so the entry keeps the host name
// of the first one.
void DiscoveryCore::AddPeerAddress(const std::string &hostName, const std::string &instance)
{
    Ipv6Address address;
    if (!ParseTunnelHostName(instance, address)) {
        TraceWriteLarge(traces::kPeerNameInvalid, TraceThreadId(), instance);
        return;
    }
    std::lock_guard<std::recursive_mutex> peers(peerLock_);
    if (PeerAddressEntry *entry = FindPeer(address)) {
        ++entry->announcements;
        TraceWriteLarge(traces::kPeerAddressCounts, TraceThreadId(), instance, entry->announcements,
                        entry->references);
        return;
    }
    // Starts with one announcement and no references.
    peers_.push_back({hostName, address, 1, 0});
}

void DiscoveryCore::RemovePeerAddress(const std::string &instance)
{
    Ipv6Address address;
    if (!ParseTunnelHostName(instance, address)) {
        TraceWriteLarge(traces::kPeerNameInvalid, TraceThreadId(), instance);
        return;
    }
    std::lock_guard<std::recursive_mutex> peers(peerLock_);
    PeerAddressEntry *entry = FindPeer(address);
    if (!entry) {
        TraceWriteLarge(traces::kPeerAddressUnknown, TraceThreadId(), instance);
        return;
    }
    // An entry goes only when both counts have run out. With one announcement and one reference,
    // losing the announcement leaves 0 and 1, so the host name can still be looked up;
    // ReleasePeerReference then brings it to 0 and 0 and removes it.
    if (--entry->announcements <= 0 && entry->references <= 0)
        peers_.remove_if([&](const PeerAddressEntry &e) { return e.address == address; });
}

// A reference keeps an existing entry alive after its announcements end. It does not create one:
// an unknown peer is only traced.
void DiscoveryCore::AddPeerReference(const Ipv6Address &peer)
{
    std::lock_guard<std::recursive_mutex> peers(peerLock_);
    if (PeerAddressEntry *entry = FindPeer(peer))
        ++entry->references;
    else
        TraceWriteLarge(traces::kPeerAddressUnknown, TraceThreadId(), Ipv6Text(peer.data()));
}

void DiscoveryCore::ReleasePeerReference(const Ipv6Address &peer)
{
    std::lock_guard<std::recursive_mutex> peers(peerLock_);
    PeerAddressEntry *entry = FindPeer(peer);
    if (!entry) {
        TraceWriteLarge(traces::kPeerAddressUnknown, TraceThreadId(), Ipv6Text(peer.data()));
        return;
    }
    if (--entry->references <= 0 && entry->announcements <= 0)
        peers_.remove_if([&](const PeerAddressEntry &e) { return e.address == peer; });
}

// For an unknown peer it returns false and leaves both outputs untouched.
bool DiscoveryCore::PeerAddressCounts(const Ipv6Address &peer, int &announcements, int &references)
{
    std::lock_guard<std::recursive_mutex> peers(peerLock_);
    const PeerAddressEntry *entry = FindPeer(peer);
    if (!entry)
        return false;
    announcements = entry->announcements;
    references = entry->references;
    return true;
}

// Hands out a copy, so peerLock_ is free again before the callers take hostLock_.
// OnDiscoveryResult takes peerLock_ while holding hostLock_, and the opposite nesting could
// deadlock.
bool DiscoveryCore::CopyPeerHost(const Ipv6Address &peer, std::string &hostName)
{
    std::lock_guard<std::recursive_mutex> peers(peerLock_);
    const PeerAddressEntry *entry = FindPeer(peer);
    if (!entry) {
        TraceWriteLarge(traces::kPeerAddressUnknown, TraceThreadId(), Ipv6Text(peer.data()));
        return false;
    }
    hostName = entry->hostName;
    return true;
}

// Announces the peer's services again from the stored table, without asking the network. The peer
// must have an entry, and its host must still be known.
void DiscoveryCore::RefreshPeerServices(const Ipv6Address &peer)
{
    TraceWriteLarge(traces::kPeerRefresh, TraceThreadId(), Ipv6Text(peer.data()));
    std::string hostName;
    if (!CopyPeerHost(peer, hostName))
        return;
    std::lock_guard<std::recursive_mutex> hosts(hostLock_);
    for (const DiscoveredHost &host : hosts_) {
        if (host.name == hostName) {
            NotifyObservers(host, nullptr, false);
            return;
        }
    }
    TraceWriteLarge(traces::kPeerHostUnknown, TraceThreadId(), hostName);
}

// Asks the network again about each stored instance of the peer's host, unlike
// RefreshPeerServices, which repeats what is stored.
void DiscoveryCore::RequeryPeerServices(const Ipv6Address &peer)
{
    TraceWriteLarge(traces::kPeerRequery, TraceThreadId(), Ipv6Text(peer.data()));
    std::string hostName;
    if (!CopyPeerHost(peer, hostName))
        return;
    std::vector<ServiceInstance> copies;
    {
        std::lock_guard<std::recursive_mutex> hosts(hostLock_);
        const auto host = std::find_if(hosts_.begin(), hosts_.end(),
                                       [&](const DiscoveredHost &h) { return h.name == hostName; });
        if (host == hosts_.end()) {
            TraceWriteLarge(traces::kPeerHostUnknown, TraceThreadId(), hostName);
            return;
        }
        // Copying the instances lets hostLock_ go before the manager is called, and the loop below
        // does not depend on entries that another thread may erase.
        copies.assign(host->instances.begin(), host->instances.end());
    }
    for (const ServiceInstance &instance : copies) {
        TraceWriteLarge(traces::kRequeryInstance, TraceThreadId(), instance.name, instance.type,
                        instance.subtype);
        if (manager_)
            manager_->QueryRecord(instance.name, instance.type, instance.subtype, instance.protocol,
                                  "local", 0);
    }
}

// A peer without an entry counts as disconnected, so that state is never stored: it erases a known
// peer and is ignored for an unknown one. Observers hear only of real changes, but a new attribute
// with the same state is one.
void DiscoveryCore::SetPeerTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                                     uint8_t attribute2)
{
    TraceWriteLarge(traces::kPeerTransport, TraceThreadId(), Ipv6Text(peer.data()),
                    TransportStateName(state), attribute1, attribute2);
    std::lock_guard<std::recursive_mutex> transports(transportLock_);
    auto entry = std::find_if(transports_.begin(), transports_.end(),
                              [&](const PeerTransportState &s) { return s.address == peer; });
    if (entry != transports_.end() && state != kTransportDisconnected) {
        if (entry->state == state && entry->attribute1 == attribute1 &&
            entry->attribute2 == attribute2) {
            TraceWriteLarge(traces::kPeerTransportUnchanged, TraceThreadId(),
                            Ipv6Text(peer.data()));
            return;
        }
        entry->state = state;
        entry->attribute1 = attribute1;
        entry->attribute2 = attribute2;
    } else if (entry != transports_.end()) {
        transports_.erase(entry);
    } else if (state == kTransportDisconnected) {
        TraceWriteLarge(traces::kPeerTransportUnchanged, TraceThreadId(), Ipv6Text(peer.data()));
        return;
    } else {
        transports_.push_back({state, attribute1, attribute2, peer});
    }
    TraceWrite(traces::kTransportObservers, TraceThreadId(), transportObservers_.size());
    // Called under transportLock_, so observers on different threads' updates see them in the
    // order they were stored. OnTransport must not change this list.
    for (TransportObserver *observer : transportObservers_)
        observer->OnTransport(peer, state, attribute1, attribute2);
}

// A new observer first gets the current state of every stored peer, under the same lock as
// updates, so none is missed or overtaken. One already listed gets no second replay.
void DiscoveryCore::AddTransportObserver(TransportObserver *observer)
{
    std::lock_guard<std::recursive_mutex> transports(transportLock_);
    if (std::find(transportObservers_.begin(), transportObservers_.end(), observer) !=
        transportObservers_.end()) {
        TraceWriteValue(traces::kTransportObserverPresent, TraceThreadId());
        return;
    }
    transportObservers_.push_back(observer);
    for (const PeerTransportState &state : transports_)
        observer->OnTransport(state.address, state.state, state.attribute1, state.attribute2);
}

// Updates call observers under this lock, so once this returns no other thread is still inside the
// observer through this list.
void DiscoveryCore::RemoveTransportObserver(TransportObserver *observer)
{
    std::lock_guard<std::recursive_mutex> transports(transportLock_);
    const auto entry = std::find(transportObservers_.begin(), transportObservers_.end(), observer);
    TraceWrite(traces::kTransportObserverRemoved, TraceThreadId(),
               entry != transportObservers_.end());
    if (entry != transportObservers_.end())
        transportObservers_.erase(entry);
}

// The values are passed on and not stored, so an observer added later does not hear of earlier
// progress.
void DiscoveryCore::NotifyConnectionProgress(const Ipv6Address &peer, uint32_t value1,
                                             uint32_t value2, uint32_t value3, uint32_t value4)
{
    std::lock_guard<std::recursive_mutex> progress(progressLock_);
    TraceWrite(traces::kProgressObservers, TraceThreadId(), progressObservers_.size());
    for (ConnProgressObserver *observer : progressObservers_)
        observer->OnConnProgress(peer, value1, value2, value3, value4);
}

void DiscoveryCore::AddConnProgressObserver(ConnProgressObserver *observer)
{
    std::lock_guard<std::recursive_mutex> progress(progressLock_);
    const bool present = std::find(progressObservers_.begin(), progressObservers_.end(),
                                   observer) != progressObservers_.end();
    TraceWrite(traces::kProgressObserverAdded, TraceThreadId(), !present);
    if (!present)
        progressObservers_.push_back(observer);
}

// Waits for a notification running on another thread, as RemoveTransportObserver does, so the
// observer can be destroyed afterwards as far as this list is concerned.
void DiscoveryCore::RemoveConnProgressObserver(ConnProgressObserver *observer)
{
    std::lock_guard<std::recursive_mutex> progress(progressLock_);
    const auto entry = std::find(progressObservers_.begin(), progressObservers_.end(), observer);
    TraceWrite(traces::kProgressObserverRemoved, TraceThreadId(),
               entry != progressObservers_.end());
    if (entry != progressObservers_.end())
        progressObservers_.erase(entry);
}

// Counts entries, so a host seen on two interfaces counts twice. The number may be out of date
// once the lock is released.
size_t DiscoveryCore::HostCount()
{
    std::lock_guard<std::recursive_mutex> hosts(hostLock_);
    return hosts_.size();
}

// Counts open browses, not observers: two observers sharing one browse count as one.
size_t DiscoveryCore::BrowseCount()
{
    std::lock_guard<std::recursive_mutex> browses(browseLock_);
    return browses_.size();
}

} // namespace burrowd

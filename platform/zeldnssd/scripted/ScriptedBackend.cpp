// The scripted world: instances, host addresses and faults that a test puts in, the
// registrations of this process, and the open operations that see them.

#include "Names.h"
#include "Operation.h"

#include "zeldnssd/scripted.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <vector>

namespace zeldnssd::scripted {

namespace {

// Host label for registrations that name no host; resolving them reports
// "scripted-desktop.local.". Looking that host up finds nothing until an address is added under
// this label.
constexpr const char *kOwnHost = "scripted-desktop";
// Sent as it stands in found and removed pointer answers alike; nothing here counts it down or
// lets an instance expire.
constexpr uint32_t kPointerTtl = 4500;
constexpr uint32_t kAddressTtl = 120;

// Zero on either side stands for any interface: 0 and 3 match, 3 and 3 match, 2 and 3 do not.
bool InterfaceMatches(uint32_t asked, uint32_t actual)
{
    return asked == 0 || actual == 0 || asked == actual;
}

// Replaces the wildcard 0 before an entry is stored. A stored 0 would match operations on every
// interface, and their answers would carry index 0 instead of a real one.
uint32_t Concrete(uint32_t interfaceIndex)
{
    return interfaceIndex == 0 ? kDefaultInterface : interfaceIndex;
}

bool HasSubtype(const Instance &instance, const std::string &subtype)
{
    for (const std::string &own : instance.subtypes)
        if (own == subtype)
            return true;
    return false;
}

// Whether an instance is seen by an operation asking for a type (and its subtypes).
bool TypeMatches(const Instance &instance, const ServiceType &type)
{
    if (instance.type != type.base)
        return false;
    // The instance must have all the subtypes asked for. An operation without subtypes skips the
    // loop and sees every instance of the base type, including those registered with subtypes.
    for (const std::string &subtype : type.subtypes)
        if (!HasSubtype(instance, subtype))
            return false;
    return true;
}

// One address of a host. The host is the bare label, "phone" and not "phone.local.", since lookups
// reduce their names with HostLabelOf before comparing. The text is kept beside the binary form
// because removal by a test compares text.
struct StoredAddress
{
    std::string host;
    std::string text;
    sockaddr_storage address;
    uint32_t interfaceIndex;
    const void *origin; // the record that put it there, or none
};

// Both pointers overlay the same storage. IPv4 is tried first, then IPv6, and the family is set
// after a successful parse, so on false it is still zero from the memset.
bool ParseAddress(const std::string &text, sockaddr_storage &address)
{
    std::memset(&address, 0, sizeof address);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// The fields are filled in before the operation enters the world's set and stay unchanged
// afterwards. Queued answers copy the callback and context out of it.
struct BrowseOperation : ZeldnssdOperation
{
    uint32_t interfaceIndex;
    ServiceType type;
    std::string domain;
    DNSServiceBrowseReply callback;
    void *context;
};

struct ResolveOperation : ZeldnssdOperation
{
    uint32_t interfaceIndex;
    std::string name;
    // The type without subtypes: an instance is resolved by name and base type, so subtypes in the
    // regtype given to Resolve are checked for form and then dropped.
    std::string base;
    std::string domain;
    DNSServiceResolveReply callback;
    void *context;
};

struct AddressOperation : ZeldnssdOperation
{
    uint32_t interfaceIndex;
    DNSServiceProtocol protocol;
    std::string host;
    DNSServiceGetAddrInfoReply callback;
    void *context;
};

struct RegisterOperation : ZeldnssdOperation
{
    // Unlike the fields of the other operations, this changes after the start: AnswerRegistration
    // sets established in it. Access it with the world's lock held.
    ServiceRegistration registration;
    DNSServiceRegisterReply callback;
    void *context;
};

struct ScriptedRecord : ZeldnssdRecord
{
    RecordRegistration registration;
};

struct ConnectionOperation : ZeldnssdOperation
{
    // Held through pointers so that a record keeps its address while the vector grows. That
    // address is the caller's DNSRecordRef and also the origin of the stored address the record
    // made.
    std::vector<std::unique_ptr<ScriptedRecord>> records;
};

// A query that is not for a service pointer is accepted and stays open with serviceQuery false,
// but AnswerQuery gives it no answers.
struct QueryOperation : ZeldnssdOperation
{
    uint32_t interfaceIndex;
    std::string fullname;
    ServiceType type;
    bool serviceQuery; // a pointer query for a service type
    DNSServiceQueryRecordReply callback;
    void *context;
};

// An instance and who put it there. The origin is just compared, not followed: it is the address
// of a RegisterOperation, or null for instances a test added, and lets Release find what a
// registration made.
struct InstanceEntry
{
    Instance instance;
    const void *origin; // the registration that made it, or none (scripted)
};

// The state shared by the backend's calls and the test functions, guarded by lock. The order of
// locks is this one first, then an operation's own, taken inside Queue or Break; Process runs
// handlers after dropping the operation's lock and does not take this one, so a handler can start
// or release operations. The sets hold plain pointers and own nothing: Release must take an
// operation out before it is destroyed.
class World
{
public:
    static World &Instance()
    {
        // Created on first use and not destroyed, so operations released while the process exits
        // still find it. The static's initialisation is thread-safe, which covers first calls from
        // several threads.
        static World *world = new World;
        return *world;
    }

    std::mutex lock;
    std::vector<InstanceEntry> instances;
    std::vector<StoredAddress> addresses;
    std::map<Call, std::pair<DNSServiceErrorType, int>> faults;
    std::set<std::string> conflicts;
    bool hold = false;
    std::vector<std::string> reconfirmed;
    std::set<BrowseOperation *> browses;
    std::set<ResolveOperation *> resolves;
    std::set<AddressOperation *> lookups;
    std::set<RegisterOperation *> registrations;
    std::set<ConnectionOperation *> connections;
    std::set<QueryOperation *> queries;

    // The error of a scripted failure of this call, or 0. Lock held.
    DNSServiceErrorType TakeFault(Call call)
    {
        const auto found = faults.find(call);
        if (found == faults.end())
            return kDNSServiceErr_NoError;
        const DNSServiceErrorType error = found->second.first;
        // With a count of 2 the first call leaves 1, the second erases the entry and the third
        // succeeds. A negative count is not touched, so the call keeps failing until FailCalls or
        // Reset removes the entry.
        if (found->second.second > 0 && --found->second.second == 0)
            faults.erase(found);
        return error;
    }

    // The parameter type is written out in full because plain Instance names the static function
    // inside this class. The answer carries the type asked for without its subtypes: a browse of
    // "_kp2p._tcp,_Friendly" hears "_kp2p._tcp." and "local.".
    void AnswerBrowse(BrowseOperation &op, const zeldnssd::scripted::Instance &instance, bool found)
    {
        if (!TypeMatches(instance, op.type) ||
            !InterfaceMatches(op.interfaceIndex, instance.interfaceIndex))
            return;
        const DNSServiceFlags flags = AddFlag(found);
        const std::string regtype = op.type.base + ".";
        const std::string domain = op.domain + ".";
        // The closure owns copies, since the instance may be replaced or erased before Process
        // runs the answer. The operation itself is captured as a plain pointer: the closure sits
        // in that operation's queue, and a shared pointer there would keep the operation alive
        // through itself.
        op.Queue([ref = &op, flags, index = instance.interfaceIndex, name = instance.name, regtype,
                  domain, callback = op.callback, context = op.context] {
            callback(ref, flags, index, kDNSServiceErr_NoError, name.c_str(), regtype.c_str(),
                     domain.c_str(), context);
        });
    }

    void AnswerResolve(ResolveOperation &op, const zeldnssd::scripted::Instance &instance)
    {
        // The name is compared in its raw form, case included. Escaping applies to the full name
        // in the answer, so "a.b" is asked for as "a.b" and reported as "a\.b._kp2p._tcp.local.".
        if (instance.name != op.name || instance.type != op.base ||
            !InterfaceMatches(op.interfaceIndex, instance.interfaceIndex))
            return;
        const std::string fullname = FullServiceName(instance.name, instance.type, op.domain);
        const std::string target = instance.host + ".local.";
        op.Queue([ref = &op, index = instance.interfaceIndex, fullname, target,
                  port = htons(instance.port), txt = instance.txt, callback = op.callback,
                  context = op.context] {
            callback(ref, 0, index, kDNSServiceErr_NoError, fullname.c_str(), target.c_str(), port,
                     static_cast<uint16_t>(txt.size()),
                     reinterpret_cast<const unsigned char *>(txt.data()), context);
        });
    }

    void AnswerAddress(AddressOperation &op, const StoredAddress &address, bool found)
    {
        if (address.host != op.host || !InterfaceMatches(op.interfaceIndex, address.interfaceIndex))
            return;
        const int family = address.address.ss_family;
        // The protocol is a bit mask: 0x1 lets IPv4 addresses through, 0x2 IPv6, and 0x3 both.
        if ((family == AF_INET && !(op.protocol & kDNSServiceProtocol_IPv4)) ||
            (family == AF_INET6 && !(op.protocol & kDNSServiceProtocol_IPv6)))
            return;
        const std::string hostname = address.host + ".local.";
        // The address is copied into the closure, and the handler gets a pointer to that copy. It
        // is valid during the handler call; a handler that needs it later has to copy it.
        op.Queue([ref = &op, flags = AddFlag(found), index = address.interfaceIndex, hostname,
                  copy = address.address, callback = op.callback, context = op.context] {
            callback(ref, flags, index, kDNSServiceErr_NoError, hostname.c_str(),
                     reinterpret_cast<const sockaddr *>(&copy), kAddressTtl, context);
        });
    }

    void AnswerQuery(QueryOperation &op, const zeldnssd::scripted::Instance &instance, bool found)
    {
        if (!op.serviceQuery || !TypeMatches(instance, op.type) ||
            !InterfaceMatches(op.interfaceIndex, instance.interfaceIndex))
            return;
        std::vector<std::string> labels;
        // The detour through escaped text keeps an instance name such as "a.b" as one label. A
        // name that cannot be split, for instance one over 63 bytes, gets no answer.
        if (!SplitName(FullServiceName(instance.name, instance.type, "local"), labels))
            return;
        // For "cam" of "_kp2p._tcp" the labels take 4, 6, 5 and 6 bytes with their length bytes,
        // and the final zero makes 22.
        const std::string rdata = WireName(labels);
        op.Queue([ref = &op, flags = AddFlag(found), index = instance.interfaceIndex,
                  fullname = op.fullname, rdata, callback = op.callback, context = op.context] {
            callback(ref, flags, index, kDNSServiceErr_NoError, fullname.c_str(),
                     kDNSServiceType_PTR, kDNSServiceClass_IN, static_cast<uint16_t>(rdata.size()),
                     rdata.data(), kPointerTtl, context);
        });
    }

    // Tells every operation that sees it about an instance. Lock held.
    void Announce(const zeldnssd::scripted::Instance &instance, bool found)
    {
        for (BrowseOperation *op : browses)
            AnswerBrowse(*op, instance, found);
        for (QueryOperation *op : queries)
            AnswerQuery(*op, instance, found);
        // A resolve has no answer for removal, so it hears of found instances alone. One that was
        // answered before is answered again when its instance is put in anew, for example with
        // another port or TXT data.
        if (found)
            for (ResolveOperation *op : resolves)
                AnswerResolve(*op, instance);
    }

    void PutInstance(const zeldnssd::scripted::Instance &instance, const void *origin)
    {
        for (InstanceEntry &entry : instances) {
            // Name, type and exact interface identify an entry, so the same name on interfaces 2
            // and 3 makes two. A match is overwritten and announced as found with no removal
            // before it. The origin changes hands too: releasing the registration that made the
            // earlier entry no longer removes this one.
            if (entry.instance.name == instance.name && entry.instance.type == instance.type &&
                entry.instance.interfaceIndex == instance.interfaceIndex) {
                entry.instance = instance;
                entry.origin = origin;
                Announce(instance, true);
                return;
            }
        }
        instances.push_back({instance, origin});
        Announce(instance, true);
    }

    // Removes the instances that match; returns how many went. Lock held.
    size_t DropInstances(const std::string &name, const std::string &type, uint32_t interfaceIndex,
                         const void *origin)
    {
        size_t dropped = 0;
        for (auto entry = instances.begin(); entry != instances.end();) {
            // With an origin the other three arguments are ignored, which is why Release can pass
            // empty strings. Without one, name and type must be equal and interface 0 takes the
            // instance off every interface, whether a test or a registration put it there.
            const bool match =
                origin ? entry->origin == origin
                       : (entry->instance.name == name && entry->instance.type == type &&
                          InterfaceMatches(interfaceIndex, entry->instance.interfaceIndex));
            if (!match) {
                ++entry;
                continue;
            }
            // Copied because erase destroys the entry, while the announcement still needs its
            // name, type and interface. Erasing first also means the world no longer holds the
            // instance when its removal is queued.
            const zeldnssd::scripted::Instance gone = entry->instance;
            entry = instances.erase(entry);
            Announce(gone, false);
            ++dropped;
        }
        return dropped;
    }

    void PutAddress(const StoredAddress &address)
    {
        // Duplicates are not merged: putting the same address twice stores two entries and tells
        // matching lookups twice, and one removal by text then drops both.
        addresses.push_back(address);
        for (AddressOperation *op : lookups)
            AnswerAddress(*op, address, true);
    }

    size_t DropAddresses(const std::string &host, const std::string &text, uint32_t index,
                         const void *origin)
    {
        size_t dropped = 0;
        for (auto entry = addresses.begin(); entry != addresses.end();) {
            // As in DropInstances, an origin overrides the other arguments. Otherwise the text is
            // compared as it was spelled, so "FE80::1" does not remove an address added as
            // "fe80::1".
            const bool match = origin ? entry->origin == origin
                                      : (entry->host == host && entry->text == text &&
                                         InterfaceMatches(index, entry->interfaceIndex));
            if (!match) {
                ++entry;
                continue;
            }
            const StoredAddress gone = *entry;
            entry = addresses.erase(entry);
            for (AddressOperation *op : lookups)
                AnswerAddress(*op, gone, false);
            ++dropped;
        }
        return dropped;
    }

    // Settles a registration in one of three ways. While hold is set there is no reply and no
    // instance. A name in conflicts gets a NameConflict reply and no instance. Otherwise the
    // registration is marked established, its instance enters the world and the reply reports
    // success.
    void AnswerRegistration(RegisterOperation &op)
    {
        ServiceRegistration &registration = op.registration;
        if (hold)
            return;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        if (conflicts.count(registration.name)) {
            error = kDNSServiceErr_NameConflict;
        } else {
            registration.established = true;
            zeldnssd::scripted::Instance instance;
            instance.name = registration.name;
            instance.type = registration.type;
            instance.subtypes = registration.subtypes;
            instance.host =
                registration.host.empty() ? std::string(kOwnHost) : HostLabelOf(registration.host);
            instance.port = registration.port;
            instance.txt = registration.txt;
            instance.interfaceIndex = Concrete(registration.interfaceIndex);
            // The operation's address as origin ties the instance to the registration, so that
            // Release can withdraw it. Browses of this process see the instance like one added by
            // a test.
            PutInstance(instance, &op);
        }
        op.Queue([ref = &op, error, name = registration.name, regtype = registration.type + ".",
                  domain = registration.domain + ".", callback = op.callback,
                  context = op.context] {
            callback(ref, AddFlag(error == kDNSServiceErr_NoError), error, name.c_str(),
                     regtype.c_str(), domain.c_str(), context);
        });
    }

    void AnswerRecord(ConnectionOperation &connection, ScriptedRecord &record,
                      DNSServiceRegisterRecordReply callback, void *context)
    {
        RecordRegistration &registration = record.registration;
        if (hold)
            return;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        std::string name = registration.fullname;
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        // "phone.local." is looked up both as "phone.local" and as "phone", so a conflict set
        // under either form fails the record. The comparison respects case.
        if (conflicts.count(name) || conflicts.count(HostLabelOf(name))) {
            error = kDNSServiceErr_NameConflict;
        } else {
            registration.established = true;
            // Class IN records of type A with 4 bytes or AAAA with 16 bytes become addresses that
            // lookups can see. Other records are marked established and reported as successful but
            // change nothing else.
            if (registration.rrclass == kDNSServiceClass_IN &&
                ((registration.rrtype == kDNSServiceType_AAAA && registration.rdata.size() == 16) ||
                 (registration.rrtype == kDNSServiceType_A && registration.rdata.size() == 4))) {
                StoredAddress address;
                address.host = HostLabelOf(name);
                std::memset(&address.address, 0, sizeof address.address);
                char text[INET6_ADDRSTRLEN] = {};
                if (registration.rrtype == kDNSServiceType_AAAA) {
                    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.address);
                    v6->sin6_family = AF_INET6;
                    std::memcpy(&v6->sin6_addr, registration.rdata.data(), 16);
                    // The written form is made from the bytes, so that RemoveAddress can find an
                    // address that came from a record as well; it has to be given the spelling
                    // inet_ntop produces.
                    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
                } else {
                    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.address);
                    v4->sin_family = AF_INET;
                    std::memcpy(&v4->sin_addr, registration.rdata.data(), 4);
                    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
                }
                address.text = text;
                address.interfaceIndex = Concrete(registration.interfaceIndex);
                address.origin = &record;
                PutAddress(address);
            }
        }
        // The handle is the same pointer that RegisterRecord stores for its caller, so a handler
        // can tell the records of one connection apart. The flags are 0 on success too; the error
        // alone carries the result.
        connection.Queue([ref = &connection, handle = static_cast<DNSRecordRef>(&record), error,
                          callback, context] { callback(ref, handle, 0, error, context); });
    }
};

class ScriptedBackend : public Backend
{
public:
    DNSServiceErrorType Browse(OperationPtr &out, uint32_t interfaceIndex,
                               const std::string &regtype, const std::string &domain,
                               DNSServiceBrowseReply callback, void *context) override
    {
        auto op = std::make_shared<BrowseOperation>();
        // Refused before TakeFault, so a malformed type does not use up one of a limited number of
        // scripted failures.
        if (!ParseRegType(regtype, op->type))
            return kDNSServiceErr_BadParam;
        op->interfaceIndex = interfaceIndex;
        op->domain = DomainOf(domain);
        op->callback = callback;
        op->context = context;
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        // This has to come before the insert: on an error the operation dies with this function,
        // and the set would be left with a dangling pointer.
        if (const DNSServiceErrorType error = world.TakeFault(Call::Browse))
            return error;
        // Joining the set and replaying the known instances happen under one lock. An instance
        // added by another thread is therefore either in the replay or announced afterwards, and
        // is neither missed nor told twice.
        world.browses.insert(op.get());
        for (const InstanceEntry &entry : world.instances)
            world.AnswerBrowse(*op, entry.instance, true);
        out = op;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType Resolve(OperationPtr &out, uint32_t interfaceIndex, const std::string &name,
                                const std::string &regtype, const std::string &domain,
                                DNSServiceResolveReply callback, void *context) override
    {
        ServiceType type;
        if (!ParseRegType(regtype, type) || name.empty() || name.size() > 63)
            return kDNSServiceErr_BadParam;
        auto op = std::make_shared<ResolveOperation>();
        op->interfaceIndex = interfaceIndex;
        op->name = name;
        op->base = type.base;
        op->domain = DomainOf(domain);
        op->callback = callback;
        op->context = context;
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        if (const DNSServiceErrorType error = world.TakeFault(Call::Resolve))
            return error;
        world.resolves.insert(op.get());
        for (const InstanceEntry &entry : world.instances)
            world.AnswerResolve(*op, entry.instance);
        out = op;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType GetAddrInfo(OperationPtr &out, uint32_t interfaceIndex,
                                    DNSServiceProtocol protocol, const std::string &hostname,
                                    DNSServiceGetAddrInfoReply callback, void *context) override
    {
        auto op = std::make_shared<AddressOperation>();
        op->interfaceIndex = interfaceIndex;
        op->protocol = protocol;
        // "phone.local.", "phone.local" and "phone" all follow the addresses stored under "phone".
        op->host = HostLabelOf(hostname);
        op->callback = callback;
        op->context = context;
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        if (const DNSServiceErrorType error = world.TakeFault(Call::GetAddrInfo))
            return error;
        world.lookups.insert(op.get());
        for (const StoredAddress &address : world.addresses)
            world.AnswerAddress(*op, address, true);
        out = op;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType Register(OperationPtr &out, DNSServiceFlags flags, uint32_t interfaceIndex,
                                 const std::string &name, const std::string &regtype,
                                 const std::string &domain, const std::string &host, uint16_t port,
                                 const std::string &txt, DNSServiceRegisterReply callback,
                                 void *context) override
    {
        ServiceType type;
        if (!ParseRegType(regtype, type) || name.size() > 63)
            return kDNSServiceErr_BadParam;
        auto op = std::make_shared<RegisterOperation>();
        ServiceRegistration &registration = op->registration;
        registration.name = name;
        registration.type = type.base;
        registration.subtypes = type.subtypes;
        registration.domain = DomainOf(domain);
        registration.host = host;
        // The caller's port is in network byte order. It is kept in host order for Registrations
        // and the instance, and AnswerResolve turns it back with htons.
        registration.port = ntohs(port);
        registration.txt = txt;
        registration.interfaceIndex = interfaceIndex;
        registration.flags = flags;
        op->callback = callback;
        op->context = context;
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        if (const DNSServiceErrorType error = world.TakeFault(Call::Register))
            return error;
        // The registration is listed whatever AnswerRegistration decides. One that is held or in
        // conflict stays in the set, not established, until its operation is released.
        world.registrations.insert(op.get());
        world.AnswerRegistration(*op);
        out = op;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType CreateConnection(OperationPtr &out) override
    {
        auto op = std::make_shared<ConnectionOperation>();
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        if (const DNSServiceErrorType error = world.TakeFault(Call::CreateConnection))
            return error;
        world.connections.insert(op.get());
        out = op;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType RegisterRecord(ZeldnssdOperation &connection, DNSRecordRef *record,
                                       DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const std::string &fullname, uint16_t rrtype,
                                       uint16_t rrclass, const std::string &rdata, uint32_t,
                                       DNSServiceRegisterRecordReply callback,
                                       void *context) override
    {
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        // The cast gives null for an operation of another kind, and the set no longer contains a
        // connection after its release; both end as BadReference.
        auto *owner = dynamic_cast<ConnectionOperation *>(&connection);
        if (!owner || !world.connections.count(owner))
            return kDNSServiceErr_BadReference;
        std::vector<std::string> labels;
        if (!SplitName(fullname, labels))
            return kDNSServiceErr_BadParam;
        if (const DNSServiceErrorType error = world.TakeFault(Call::RegisterRecord))
            return error;
        auto entry = std::make_unique<ScriptedRecord>();
        entry->registration.fullname = fullname;
        entry->registration.rrtype = rrtype;
        entry->registration.rrclass = rrclass;
        entry->registration.rdata = rdata;
        entry->registration.interfaceIndex = interfaceIndex;
        entry->registration.flags = flags;
        // Taken before the move, which hands over the pointer but leaves the record where it is,
        // so the reference stays good.
        ScriptedRecord &stored = *entry;
        owner->records.push_back(std::move(entry));
        world.AnswerRecord(*owner, stored, callback, context);
        *record = &stored;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType QueryRecord(OperationPtr &out, uint32_t interfaceIndex,
                                    const std::string &fullname, uint16_t rrtype, uint16_t,
                                    DNSServiceQueryRecordReply callback, void *context) override
    {
        std::vector<std::string> labels;
        if (!SplitName(fullname, labels))
            return kDNSServiceErr_BadParam;
        auto op = std::make_shared<QueryOperation>();
        op->interfaceIndex = interfaceIndex;
        op->fullname = fullname;
        op->callback = callback;
        op->context = context;
        // "_sub._sub._type._tcp.local" or "_type._tcp.local": a service pointer query.
        op->serviceQuery = false;
        if (rrtype == kDNSServiceType_PTR && labels.size() >= 3) {
            // "_kp2p._tcp.local" has three labels and gives "_kp2p._tcp".
            // "_Friendly._sub._kp2p._tcp.local" has five: the labels at n - 3 and n - 2 are again
            // "_kp2p" and "_tcp", and the first is appended to make "_kp2p._tcp,_Friendly". Other
            // counts, such as the four labels of an instance name, leave serviceQuery false.
            const size_t n = labels.size();
            std::string regtype = labels[n - 3] + "." + labels[n - 2];
            if (n == 5 && labels[1] == "_sub")
                regtype += "," + labels[0];
            op->serviceQuery =
                (n == 3 || (n == 5 && labels[1] == "_sub")) && ParseRegType(regtype, op->type);
        }
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        if (const DNSServiceErrorType error = world.TakeFault(Call::QueryRecord))
            return error;
        world.queries.insert(op.get());
        for (const InstanceEntry &entry : world.instances)
            world.AnswerQuery(*op, entry.instance, true);
        out = op;
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType Reconfirm(uint32_t interfaceIndex, const std::string &, uint16_t rrtype,
                                  uint16_t, const std::string &rdata) override
    {
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        // The fault is taken before the arguments are checked here, so a malformed request also
        // uses one up.
        if (const DNSServiceErrorType error = world.TakeFault(Call::Reconfirm))
            return error;
        std::vector<std::string> labels;
        // Four labels are the least that can name an instance: its name, the two parts of the
        // type, and a domain, as in "cam", "_kp2p", "_tcp", "local".
        if (rrtype != kDNSServiceType_PTR ||
            !ParseWireName(reinterpret_cast<const uint8_t *>(rdata.data()), rdata.size(), labels) ||
            labels.size() < 4)
            return kDNSServiceErr_BadParam;
        const std::string &name = labels[0];
        const std::string type = labels[1] + "." + labels[2];
        // Noted for every well-formed request, also when no such instance exists or the instance
        // is not silent.
        world.reconfirmed.push_back(name);
        // Matches are gathered as copies first, because DropInstances erases from the vector this
        // loop walks. An instance that is not silent counts as having answered and stays.
        std::vector<zeldnssd::scripted::Instance> silent;
        for (const InstanceEntry &entry : world.instances)
            if (entry.instance.silent && entry.instance.name == name &&
                entry.instance.type == type &&
                InterfaceMatches(interfaceIndex, entry.instance.interfaceIndex))
                silent.push_back(entry.instance);
        for (const auto &instance : silent)
            world.DropInstances(instance.name, instance.type, instance.interfaceIndex, nullptr);
        return kDNSServiceErr_NoError;
    }

    // Takes the operation out of the set for its kind, after which the world queues nothing more
    // for it, and withdraws what it contributed. The kind is found by casting, as the caller knows
    // just the base type. Waiting answers are not cleared here; that is up to the operation's own
    // Release.
    void Release(ZeldnssdOperation &operation) override
    {
        World &world = World::Instance();
        std::lock_guard<std::mutex> guard(world.lock);
        if (auto *browse = dynamic_cast<BrowseOperation *>(&operation))
            world.browses.erase(browse);
        if (auto *resolve = dynamic_cast<ResolveOperation *>(&operation))
            world.resolves.erase(resolve);
        if (auto *lookup = dynamic_cast<AddressOperation *>(&operation))
            world.lookups.erase(lookup);
        if (auto *query = dynamic_cast<QueryOperation *>(&operation))
            world.queries.erase(query);
        if (auto *registration = dynamic_cast<RegisterOperation *>(&operation)) {
            world.registrations.erase(registration);
            // Found by origin alone; the empty strings and the 0 are not looked at. Nothing is
            // dropped if the registration was held, in conflict or its entry was taken over by
            // another.
            world.DropInstances(std::string(), std::string(), 0, registration);
        }
        if (auto *connection = dynamic_cast<ConnectionOperation *>(&operation)) {
            world.connections.erase(connection);
            // Only the addresses go, and lookups hear of their removal. The records stay in the
            // connection until it is destroyed, so handles to them remain valid that long.
            for (const auto &record : connection->records)
                world.DropAddresses(std::string(), std::string(), 0, record.get());
        }
    }
};

} // namespace

// The text has to match a name exactly, in lower case. On false, call keeps the value it had.
bool ParseCall(const std::string &text, Call &call)
{
    static const std::pair<const char *, Call> kCalls[] = {
        {"browse", Call::Browse},
        {"resolve", Call::Resolve},
        {"getaddrinfo", Call::GetAddrInfo},
        {"register", Call::Register},
        {"createconnection", Call::CreateConnection},
        {"registerrecord", Call::RegisterRecord},
        {"queryrecord", Call::QueryRecord},
        {"reconfirm", Call::Reconfirm},
    };
    for (const auto &[name, value] : kCalls) {
        if (text == name) {
            call = value;
            return true;
        }
    }
    return false;
}

void AddInstance(const Instance &instance)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    world.PutInstance(instance, nullptr);
}

bool RemoveInstance(const std::string &name, const std::string &type, uint32_t interfaceIndex)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    return world.DropInstances(name, type, interfaceIndex, nullptr) > 0;
}

bool AddAddress(const std::string &host, const std::string &address, uint32_t interfaceIndex)
{
    StoredAddress stored;
    if (host.empty() || !ParseAddress(address, stored.address))
        return false;
    stored.host = host;
    stored.text = address;
    stored.interfaceIndex = Concrete(interfaceIndex);
    stored.origin = nullptr;
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    world.PutAddress(stored);
    return true;
}

bool RemoveAddress(const std::string &host, const std::string &address, uint32_t interfaceIndex)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    return world.DropAddresses(host, address, interfaceIndex, nullptr) > 0;
}

// Replaces an earlier fault of the same call instead of adding to it. A positive count is the
// number of calls that fail, a negative one has no end, and 0 or an error of NoError takes the
// fault away.
void FailCalls(Call call, DNSServiceErrorType error, int count)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    if (count == 0 || error == kDNSServiceErr_NoError)
        world.faults.erase(call);
    else
        world.faults[call] = {error, count};
}

// Breaks the operations open at this moment; later ones start normally. A broken operation stays
// in its set, so OpenOperations counts it until it is released.
void BreakOperations(Call call)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    const auto breakAll = [](const auto &operations) {
        for (ZeldnssdOperation *op : operations)
            op->Break(kDNSServiceErr_ServiceNotRunning);
    };
    switch (call) {
    case Call::Browse:
        breakAll(world.browses);
        break;
    case Call::Resolve:
        breakAll(world.resolves);
        break;
    case Call::GetAddrInfo:
        breakAll(world.lookups);
        break;
    case Call::Register:
        breakAll(world.registrations);
        break;
    // A record has no operation of its own. Its answers arrive on the connection, so breaking
    // either kind breaks the connections.
    case Call::CreateConnection:
    case Call::RegisterRecord:
        breakAll(world.connections);
        break;
    case Call::QueryRecord:
        breakAll(world.queries);
        break;
    case Call::Reconfirm:
        break;
    }
}

// Consulted when a registration is answered, so a change affects later ones; a registration
// already established keeps its instance.
void SetConflict(const std::string &name, bool on)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    if (on)
        world.conflicts.insert(name);
    else
        world.conflicts.erase(name);
}

// Registrations and records made while this is on get no reply and are not established. Turning it
// off lets later ones through but does not answer those made in the meantime.
void HoldRegistrations(bool on)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    world.hold = on;
}

// Returns copies, so the list is a snapshot that later changes do not reach. The set is ordered by
// pointer, so the order says nothing about which registration came first.
std::vector<ServiceRegistration> Registrations()
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    std::vector<ServiceRegistration> list;
    for (RegisterOperation *op : world.registrations)
        list.push_back(op->registration);
    return list;
}

// Walks the open connections, so records of a released connection are absent. Records in conflict
// or held are listed too, with established telling them apart from the rest.
std::vector<RecordRegistration> Records()
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    std::vector<RecordRegistration> list;
    for (ConnectionOperation *op : world.connections)
        for (const auto &record : op->records)
            list.push_back(record->registration);
    return list;
}

std::vector<std::string> Reconfirmed()
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    return world.reconfirmed;
}

size_t OpenOperations(Call call)
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    switch (call) {
    case Call::Browse:
        return world.browses.size();
    case Call::Resolve:
        return world.resolves.size();
    case Call::GetAddrInfo:
        return world.lookups.size();
    case Call::Register:
        return world.registrations.size();
    case Call::CreateConnection:
    case Call::RegisterRecord:
        return world.connections.size();
    case Call::QueryRecord:
        return world.queries.size();
    case Call::Reconfirm:
        return 0;
    }
    return 0;
}

// Empties what was scripted but leaves the sets of operations alone, since those are still open
// and leave through Release. The instances and addresses go without removal answers, and those
// made by live registrations and records go with them. The registrations themselves are still
// listed.
void Reset()
{
    World &world = World::Instance();
    std::lock_guard<std::mutex> guard(world.lock);
    world.instances.clear();
    world.addresses.clear();
    world.faults.clear();
    world.conflicts.clear();
    world.hold = false;
    world.reconfirmed.clear();
}

void StartControlServer(const std::string &path);
void RunSetupFile(const std::string &path);

} // namespace zeldnssd::scripted

namespace zeldnssd::scripted {

namespace {

// Runs when the backend is made, not when it is chosen. The setup file named by the environment is
// run before the control server is started; an unset or empty variable skips it, and an empty
// controlSocket means no server.
Backend *MakeScriptedBackend(const std::string &controlSocket)
{
    auto *backend = new ScriptedBackend;
    const char *setup = std::getenv("ZELDNSSD_SCRIPTED_SETUP");
    if (setup && *setup)
        RunSetupFile(setup);
    if (!controlSocket.empty())
        StartControlServer(controlSocket);
    return backend;
}

} // namespace

void UseScriptedBackend()
{
    // The empty path leaves the control server out, so the world is driven by calls from within
    // the process. The setup file still applies.
    UseBackend([] { return MakeScriptedBackend(std::string()); });
}

bool UseScriptedBackendFromEnvironment()
{
    const char *control = std::getenv("ZELDNSSD_SCRIPTED");
    if (!control || !*control)
        return false;
    // Copied into a string because the closure runs later, and the text getenv returned may have
    // changed by then if the environment was modified. With the variable unset or empty the
    // function has already returned false and left the choice of backend as it was.
    const std::string path = control;
    UseBackend([path] { return MakeScriptedBackend(path); });
    return true;
}

} // namespace zeldnssd::scripted

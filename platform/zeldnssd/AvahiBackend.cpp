// The avahi-client backend. avahi's objects live on its threaded poll: every call from
// outside takes the poll's lock, avahi's callbacks run on the poll thread with the lock
// held and only queue answers on their operation. Services seen over IPv4 and IPv6
// are reported once; addresses and records likewise.
//
// avahi has no reconfirmation: an instance to reconfirm is asked for directly with a
// one-shot question (LegacyQuery.h); when nobody answers it is reported gone on the
// browses of this process and then asked for now and again, so that it is reported
// found again when it comes back while the daemon's cache still holds it.

#include "LegacyQuery.h"
#include "Names.h"
#include "Operation.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace zeldnssd {

namespace {

// The question timer ticks at this step: a question goes out at 0 ms and again at 1000 ms, 2000 ms
// passes without sending, and at 3000 ms it counts as unanswered. kQueryGiveUpMs should stay a
// multiple of the step, or giving up slips to the next tick.
constexpr int kQueryResendMs = 1000;
constexpr int kQueryGiveUpMs = 3000;
// Waits between checks of a hidden instance double from the first to the longest: 10000, 20000,
// 40000, then 60000 each time.
constexpr int kRecheckFirstMs = 10000;
constexpr int kRecheckLongestMs = 60000;
constexpr int kReconnectMs = 1000;
// Avahi's browser callbacks carry no time to live, so address and record answers report this
// value. It also stands in when a record is registered with a ttl of 0.
constexpr uint32_t kUnknownTtl = 120;

// DNSService writes "any interface" as 0, avahi as the negative AVAHI_IF_UNSPEC; real indexes are
// the same number on both sides.
AvahiIfIndex ToAvahi(uint32_t interfaceIndex)
{
    return interfaceIndex == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(interfaceIndex);
}

// The reverse of ToAvahi: a negative index becomes 0.
uint32_t FromAvahi(AvahiIfIndex interfaceIndex)
{
    return interfaceIndex < 0 ? 0u : static_cast<uint32_t>(interfaceIndex);
}

// Removes at most one dot, so "box.local." and "box.local" both give "box.local". Callers that
// need the dotted form add one dot afterwards and so never end up with two.
std::string WithoutFinalDot(const std::string &name)
{
    return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

// Folds avahi's many codes into the few that DNSService callers know. AVAHI_OK maps to NoError, so
// a caller that already knows something failed has to replace that value, as OnResolve does.
DNSServiceErrorType FromAvahiError(int error)
{
    switch (error) {
    case AVAHI_OK:
        return kDNSServiceErr_NoError;
    case AVAHI_ERR_COLLISION:
        return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_TIMEOUT:
        return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NO_MEMORY:
        return kDNSServiceErr_NoMemory;
    // The three states in which no daemon can be used look the same to the caller.
    case AVAHI_ERR_BAD_STATE:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON:
        return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
        return kDNSServiceErr_BadParam;
    default:
        return kDNSServiceErr_Unknown;
    }
}

// The TXT data of a resolved instance, its entries in the order they stood on the
// wire. The resolver's list holds them in that order (avahi's own serializer would
// write them backwards, and avahi-browse shows them backwards too), so they are
// written as listed; a repeated key then resolves as DNS-SD's first-wins rule says.
std::string SerializeTxt(AvahiStringList *list)
{
    std::string bytes;
    for (AvahiStringList *entry = list; entry; entry = avahi_string_list_get_next(entry)) {
        // Each entry is written as one length byte and its text, so "a=1" becomes the byte 3
        // followed by those three characters. One byte counts to 255 at most; a longer entry is
        // cut there, which keeps the following entries readable.
        const size_t size = std::min<size_t>(avahi_string_list_get_size(entry), 255);
        bytes += static_cast<char>(size);
        bytes.append(reinterpret_cast<const char *>(avahi_string_list_get_text(entry)), size);
    }
    return bytes;
}

class AvahiBackend;

// One instance as a browse sees it: how many of avahi's reports hold it (one per
// protocol) and whether a failed reconfirmation hides it.
struct SeenInstance
{
    // Goes up with each report of a new instance and down with each removal. Only the steps from 0
    // to 1 and back to 0 are told to the caller.
    int reports = 0;
    // While set, the caller has already been told that the instance is gone, so avahi's own
    // removal must not be reported a second time.
    bool hidden = false;
    // The latest wait before a check; 0 means none has been scheduled since the instance was
    // hidden, and the next wait starts at kRecheckFirstMs.
    int recheckMs = 0;
    // Non-null while a check is pending. Always free it through StopRecheck, which also deletes
    // the target that rechecks_ holds for it.
    AvahiTimeout *recheck = nullptr;
};

// (interface, instance name, domain)
using InstanceKey = std::tuple<AvahiIfIndex, std::string, std::string>;

// What the backend needs of every operation, whatever its kind. The avahi objects are given the
// operation's raw address as userdata, so they must be freed before the operation is destroyed.
struct AvahiOperation : ZeldnssdOperation
{
    // Set by AvahiBackend::Adopt under the poll's lock, and therefore before any avahi callback
    // can read it.
    AvahiBackend *backend = nullptr;
    // Frees the operation's avahi objects (lock held); no callback of them runs later.
    virtual void DropAvahiObjects() = 0;
};

// Holds a browse together with the instances avahi currently reports for it, hidden ones included.
// HideInstance and the rechecks work on the same map, under the poll's lock.
struct BrowseOperation : AvahiOperation
{
    AvahiServiceBrowser *browser = nullptr;
    ServiceType type;
    DNSServiceBrowseReply callback;
    void *context;
    std::map<InstanceKey, SeenInstance> seen;

    // Tells the caller that an instance appeared or went. The lambda captures copies, so the
    // handler, running later on the caller's thread, reads nothing that the poll thread may be
    // changing. Type and domain get the final dot that DNSService callers expect, such as
    // "_ipp._tcp." and "local.".
    void Report(const InstanceKey &key, bool found)
    {
        const std::string regtype = type.base + ".";
        const std::string domain = std::get<2>(key) + ".";
        Queue([ref = this, flags = AddFlag(found), index = FromAvahi(std::get<0>(key)),
               name = std::get<1>(key), regtype, domain, callback = callback, context = context] {
            callback(ref, flags, index, kDNSServiceErr_NoError, name.c_str(), regtype.c_str(),
                     domain.c_str(), context);
        });
    }
    // Queues an error with empty names. The instances already seen stay in the map.
    void Fail()
    {
        Queue([ref = this, callback = callback, context = context] {
            callback(ref, 0, 0, kDNSServiceErr_Unknown, "", "", "", context);
        });
    }
    void DropAvahiObjects() override
    {
        if (browser)
            avahi_service_browser_free(browser);
        // Cleared so that a second call does nothing: after the daemon is lost BreakAll has freed
        // the objects, and Release comes here again later. The other operations follow the same
        // rule.
        browser = nullptr;
    }
};

// A resolver stays open after its first answer, so the caller may hear of changes until the ref is
// deallocated.
struct ResolveOperation : AvahiOperation
{
    AvahiServiceResolver *resolver = nullptr;
    DNSServiceResolveReply callback;
    void *context;
    void DropAvahiObjects() override
    {
        if (resolver)
            avahi_service_resolver_free(resolver);
        resolver = nullptr;
    }
};

// Records seen by a record browser: one count per (interface, type, data).
using RecordKey = std::tuple<AvahiIfIndex, uint16_t, std::string>;

// One host name looked up through up to two record browsers, which share a single map of seen
// records. The type in the key keeps A and AAAA records apart.
struct AddressOperation : AvahiOperation
{
    // Index 0 asks for A records and index 1 for AAAA; an entry stays null when the caller did not
    // want that family.
    AvahiRecordBrowser *browsers[2] = {nullptr, nullptr};
    // Kept with exactly one final dot, the form in which answers repeat it.
    std::string hostname;
    DNSServiceGetAddrInfoReply callback;
    void *context;
    std::map<RecordKey, int> seen;
    void DropAvahiObjects() override
    {
        for (AvahiRecordBrowser *&browser : browsers) {
            if (browser)
                avahi_record_browser_free(browser);
            browser = nullptr;
        }
    }
};

struct QueryOperation : AvahiOperation
{
    AvahiRecordBrowser *browser = nullptr;
    // The name as the caller spelled it, which answers repeat; avahi is given it without the final
    // dot.
    std::string fullname;
    DNSServiceQueryRecordReply callback;
    void *context;
    std::map<RecordKey, int> seen;
    void DropAvahiObjects() override
    {
        if (browser)
            avahi_record_browser_free(browser);
        browser = nullptr;
    }
};

// One service with its subtypes in one entry group, so that they are published and withdrawn
// together.
struct RegisterOperation : AvahiOperation
{
    AvahiEntryGroup *group = nullptr;
    std::string name;
    std::string regtype;
    std::string domain;
    DNSServiceRegisterReply callback;
    void *context;
    bool answered = false;
    // Passes on the first outcome only. Later changes of the group's state, such as becoming
    // established again, are not told. The Add flag is set only on success.
    void Answer(DNSServiceErrorType error)
    {
        if (answered)
            return;
        answered = true;
        Queue([ref = this, error, name = name, regtype = regtype, domain = domain,
               callback = callback, context = context] {
            callback(ref, AddFlag(error == kDNSServiceErr_NoError), error, name.c_str(),
                     regtype.c_str(), domain.c_str(), context);
        });
    }
    void DropAvahiObjects() override
    {
        if (group)
            avahi_entry_group_free(group);
        group = nullptr;
    }
};

struct ConnectionOperation;

// One record registered on a connection, in an entry group of its own, so that its outcome is
// known separately. Its address serves both as the caller's DNSRecordRef and as the group's
// userdata, so it must not move.
struct AvahiRecord : ZeldnssdRecord
{
    ConnectionOperation *connection = nullptr;
    AvahiEntryGroup *group = nullptr;
    DNSServiceRegisterRecordReply callback;
    void *context;
    bool answered = false;
};

// Owns the records registered through one DNSServiceRef and delivers their answers on that ref's
// queue. It has no avahi object of its own.
struct ConnectionOperation : AvahiOperation
{
    // Held by pointer because the vector may move its elements when it grows, while handles and
    // avahi groups keep pointing at the records. They are kept until the connection itself is
    // destroyed, so an answer still queued finds its handle valid.
    std::vector<std::unique_ptr<AvahiRecord>> records;
    // Like RegisterOperation, tells only the first outcome, here once for each record.
    void Answer(AvahiRecord &record, DNSServiceErrorType error)
    {
        if (record.answered)
            return;
        record.answered = true;
        Queue([ref = this, handle = static_cast<DNSRecordRef>(&record), error,
               callback = record.callback,
               context = record.context] { callback(ref, handle, 0, error, context); });
    }
    void DropAvahiObjects() override
    {
        // Only the groups go; the records stay, since queued answers and the caller still hold
        // their addresses.
        for (auto &record : records) {
            if (record->group)
                avahi_entry_group_free(record->group);
            record->group = nullptr;
        }
    }
};

// A reconfirmation question in flight (or a later check of a hidden instance).
struct InstanceQuestion
{
    AvahiBackend *backend;
    uint32_t interfaceIndex;
    std::string instance;
    std::string base;
    std::string domain;
    // Null for a question that came from Reconfirm. Release clears it when the browse goes away,
    // so that the question cannot reach a freed operation.
    BrowseOperation *recheckOf = nullptr; // a check of one browse's hidden instance
    // The key, not a reference to the entry, since avahi may remove the instance while the
    // question is open.
    InstanceKey recheckKey;
    // Chosen at random for each question and compared with incoming packets to tell its answers
    // from other traffic.
    uint16_t id = 0;
    std::string query;
    // Index 0 is IPv4 and index 1 IPv6, for the watches too; -1 marks a family whose socket could
    // not be opened.
    int fds[2] = {-1, -1};
    AvahiWatch *watches[2] = {nullptr, nullptr};
    AvahiTimeout *timer = nullptr;
    // Grows by kQueryResendMs with each tick of the timer; it counts ticks and does not measure
    // the clock.
    int elapsedMs = 0;
};

// Connects DNSService operations to avahi. A call creates an operation, starts avahi objects with
// its address as userdata and enters it in operations_; callbacks then queue answers on it until
// Release. Reconfirmations take another path: waiting_, then questions_, then either nothing or a
// hidden instance with a recheck timer. All members from client_ on are guarded by the poll's
// lock.
class AvahiBackend : public Backend
{
public:
    AvahiBackend() : random_(std::random_device{}())
    {
        poll_ = avahi_threaded_poll_new();
        // Without a poll every request fails with ServiceNotRunning, and neither api_ nor client_
        // is ever used.
        if (!poll_) {
            std::fprintf(stderr, "zeldnssd: cannot make avahi's poll\n");
            return;
        }
        api_ = avahi_threaded_poll_get(poll_);
        // Needs no lock here, because the poll thread has not been started yet.
        ConnectLocked();
        if (avahi_threaded_poll_start(poll_) < 0)
            std::fprintf(stderr, "zeldnssd: cannot start avahi's poll thread\n");
    }

    DNSServiceErrorType Browse(OperationPtr &out, uint32_t interfaceIndex,
                               const std::string &regtype, const std::string &domain,
                               DNSServiceBrowseReply callback, void *context) override
    {
        auto op = std::make_shared<BrowseOperation>();
        // An avahi browser takes a single type, so a request may name at most one subtype.
        if (!ParseRegType(regtype, op->type) || op->type.subtypes.size() > 1)
            return kDNSServiceErr_BadParam;
        op->callback = callback;
        op->context = context;
        // Base "_ipp._tcp" with subtype "_color" is browsed as "_color._sub._ipp._tcp"; without a
        // subtype the base is used alone.
        const std::string browsed = op->type.subtypes.empty()
                                        ? op->type.base
                                        : op->type.subtypes[0] + "._sub." + op->type.base;
        // Held until the method returns, so avahi's first callback cannot run before Adopt has set
        // op->backend.
        Locked locked(*this);
        if (!Running())
            return kDNSServiceErr_ServiceNotRunning;
        // A null domain lets avahi choose its default one. The temporary string lives until the
        // call has returned, which is long enough.
        op->browser = avahi_service_browser_new(
            client_, ToAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, browsed.c_str(),
            domain.empty() ? nullptr : WithoutFinalDot(domain).c_str(), AvahiLookupFlags(0),
            OnBrowse, op.get());
        if (!op->browser)
            return FromAvahiError(avahi_client_errno(client_));
        return Adopt(op, out);
    }

    DNSServiceErrorType Resolve(OperationPtr &out, uint32_t interfaceIndex, const std::string &name,
                                const std::string &regtype, const std::string &domain,
                                DNSServiceResolveReply callback, void *context) override
    {
        ServiceType type;
        if (!ParseRegType(regtype, type))
            return kDNSServiceErr_BadParam;
        auto op = std::make_shared<ResolveOperation>();
        op->callback = callback;
        op->context = context;
        Locked locked(*this);
        if (!Running())
            return kDNSServiceErr_ServiceNotRunning;
        // Only the base type is used; subtypes matter for browsing, not for finding an instance.
        // With NO_ADDRESS avahi stops at host name, port and TXT data, and the caller asks for
        // addresses through GetAddrInfo.
        op->resolver = avahi_service_resolver_new(
            client_, ToAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, name.c_str(), type.base.c_str(),
            DomainOf(domain).c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, OnResolve,
            op.get());
        if (!op->resolver)
            return FromAvahiError(avahi_client_errno(client_));
        return Adopt(op, out);
    }

    DNSServiceErrorType GetAddrInfo(OperationPtr &out, uint32_t interfaceIndex,
                                    DNSServiceProtocol protocol, const std::string &hostname,
                                    DNSServiceGetAddrInfoReply callback, void *context) override
    {
        auto op = std::make_shared<AddressOperation>();
        op->hostname = WithoutFinalDot(hostname) + ".";
        op->callback = callback;
        op->context = context;
        const std::string name = WithoutFinalDot(hostname);
        Locked locked(*this);
        if (!Running())
            return kDNSServiceErr_ServiceNotRunning;
        const uint16_t types[2] = {kDNSServiceType_A, kDNSServiceType_AAAA};
        const DNSServiceProtocol wanted[2] = {kDNSServiceProtocol_IPv4, kDNSServiceProtocol_IPv6};
        for (int i = 0; i < 2; ++i) {
            if (!(protocol & wanted[i]))
                continue;
            op->browsers[i] = avahi_record_browser_new(
                client_, ToAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, name.c_str(),
                kDNSServiceClass_IN, types[i], AvahiLookupFlags(0), OnAddress, op.get());
            // If the second browser fails, the first one is already running with op as its
            // userdata. It has to be freed before op goes out of scope. The error is read first,
            // as further avahi calls may change it.
            if (!op->browsers[i]) {
                const DNSServiceErrorType error = FromAvahiError(avahi_client_errno(client_));
                op->DropAvahiObjects();
                return error;
            }
        }
        return Adopt(op, out);
    }

    DNSServiceErrorType Register(OperationPtr &out, DNSServiceFlags, uint32_t interfaceIndex,
                                 const std::string &name, const std::string &regtype,
                                 const std::string &domain, const std::string &host, uint16_t port,
                                 const std::string &txt, DNSServiceRegisterReply callback,
                                 void *context) override
    {
        ServiceType type;
        if (!ParseRegType(regtype, type))
            return kDNSServiceErr_BadParam;
        AvahiStringList *list = nullptr;
        if (!txt.empty() && avahi_string_list_parse(txt.data(), txt.size(), &list) < 0)
            return kDNSServiceErr_BadParam;
        // Frees the list on every return below; avahi copies what it needs when the service is
        // added.
        std::unique_ptr<AvahiStringList, decltype(&avahi_string_list_free)> owned(
            list, avahi_string_list_free);
        auto op = std::make_shared<RegisterOperation>();
        op->name = name;
        op->regtype = type.base + ".";
        op->domain = DomainOf(domain) + ".";
        op->callback = callback;
        op->context = context;
        Locked locked(*this);
        if (!Running())
            return kDNSServiceErr_ServiceNotRunning;
        // The name, type, domain and callback are filled in before this, since the group's
        // callback reads them to answer.
        op->group = avahi_entry_group_new(client_, OnServiceGroup, op.get());
        if (!op->group)
            return FromAvahiError(avahi_client_errno(client_));
        const AvahiIfIndex index = ToAvahi(interfaceIndex);
        const std::string hostName = WithoutFinalDot(host);
        const std::string domainName = DomainOf(domain);
        // NO_COOKIE keeps avahi from adding an entry of its own to the TXT data. The port arrives
        // in network order and avahi wants host order: 8080 reaches this line on a little-endian
        // machine as 36895, and ntohs turns it back into 8080. A null host name means this
        // machine.
        int error = avahi_entry_group_add_service_strlst(
            op->group, index, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_COOKIE, name.c_str(),
            type.base.c_str(), domainName.c_str(), hostName.empty() ? nullptr : hostName.c_str(),
            ntohs(port), list);
        // The first error ends the loop and also skips the commit below, so a service is never
        // published with only some of its subtypes.
        for (size_t i = 0; error == AVAHI_OK && i < type.subtypes.size(); ++i) {
            const std::string subtype = type.subtypes[i] + "._sub." + type.base;
            error = avahi_entry_group_add_service_subtype(
                op->group, index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                type.base.c_str(), domainName.c_str(), subtype.c_str());
        }
        if (error == AVAHI_OK)
            error = avahi_entry_group_commit(op->group);
        if (error != AVAHI_OK) {
            // The group would otherwise keep calling back into an operation that is destroyed on
            // return.
            op->DropAvahiObjects();
            return FromAvahiError(error);
        }
        return Adopt(op, out);
    }

    // Starts nothing in avahi, but the operation is entered in operations_ all the same, so that
    // it is broken when the daemon goes and RegisterRecord can check it.
    DNSServiceErrorType CreateConnection(OperationPtr &out) override
    {
        auto op = std::make_shared<ConnectionOperation>();
        Locked locked(*this);
        if (!Running())
            return kDNSServiceErr_ServiceNotRunning;
        return Adopt(op, out);
    }

    DNSServiceErrorType RegisterRecord(ZeldnssdOperation &connection, DNSRecordRef *record,
                                       DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const std::string &fullname, uint16_t rrtype,
                                       uint16_t rrclass, const std::string &rdata, uint32_t ttl,
                                       DNSServiceRegisterRecordReply callback,
                                       void *context) override
    {
        // The ref may belong to a browse or another kind of operation, which cannot hold records.
        auto *owner = dynamic_cast<ConnectionOperation *>(&connection);
        if (!owner)
            return kDNSServiceErr_BadReference;
        Locked locked(*this);
        // Another thread may have released the connection after the caller looked it up. It is
        // then missing from operations_, and a group made now would not be freed by a Release.
        if (!Running() || !operations_.count(owner))
            return kDNSServiceErr_ServiceNotRunning;
        auto entry = std::make_unique<AvahiRecord>();
        entry->connection = owner;
        entry->callback = callback;
        entry->context = context;
        entry->group = avahi_entry_group_new(client_, OnRecordGroup, entry.get());
        if (!entry->group)
            return FromAvahiError(avahi_client_errno(client_));
        const int publish = (flags & kDNSServiceFlagsUnique) ? AVAHI_PUBLISH_UNIQUE : 0;
        // A record has no type and domain of its own here, just a full name and raw data. Avahi
        // takes the class before the type, the reverse of the DNSService argument order.
        int error = avahi_entry_group_add_record(
            entry->group, ToAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, AvahiPublishFlags(publish),
            WithoutFinalDot(fullname).c_str(), rrclass, rrtype, ttl ? ttl : kUnknownTtl,
            rdata.data(), rdata.size());
        if (error == AVAHI_OK)
            error = avahi_entry_group_commit(entry->group);
        if (error != AVAHI_OK) {
            // AvahiRecord has no destructor that frees the group, so it is done by hand before the
            // entry is destroyed.
            avahi_entry_group_free(entry->group);
            return FromAvahiError(error);
        }
        *record = entry.get();
        // The poll's lock is still held, so the caller's handle is written and the record owned
        // before the poll thread can report on it.
        owner->records.push_back(std::move(entry));
        return kDNSServiceErr_NoError;
    }

    DNSServiceErrorType QueryRecord(OperationPtr &out, uint32_t interfaceIndex,
                                    const std::string &fullname, uint16_t rrtype, uint16_t rrclass,
                                    DNSServiceQueryRecordReply callback, void *context) override
    {
        auto op = std::make_shared<QueryOperation>();
        op->fullname = fullname;
        op->callback = callback;
        op->context = context;
        Locked locked(*this);
        if (!Running())
            return kDNSServiceErr_ServiceNotRunning;
        op->browser = avahi_record_browser_new(client_, ToAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC,
                                               WithoutFinalDot(fullname).c_str(), rrclass, rrtype,
                                               AvahiLookupFlags(0), OnQuery, op.get());
        if (!op->browser)
            return FromAvahiError(avahi_client_errno(client_));
        return Adopt(op, out);
    }

    // Accepts only PTR records, whose data names a service instance. An OK means that the question
    // was taken on; if nobody answers, the matching browses report the instance gone a few seconds
    // later.
    DNSServiceErrorType Reconfirm(uint32_t interfaceIndex, const std::string &, uint16_t rrtype,
                                  uint16_t, const std::string &rdata) override
    {
        std::vector<std::string> labels;
        if (rrtype != kDNSServiceType_PTR ||
            !ParseWireName(reinterpret_cast<const uint8_t *>(rdata.data()), rdata.size(), labels) ||
            labels.size() < 4)
            return kDNSServiceErr_BadParam;
        // Labels "Office", "_ipp", "_tcp", "local" give instance "Office", base "_ipp._tcp" and
        // domain "local". Any further labels join the domain, so "example" and "com" become
        // "example.com". That is why at least four are required.
        auto question = std::make_unique<InstanceQuestion>();
        question->interfaceIndex = interfaceIndex;
        question->instance = labels[0];
        question->base = labels[1] + "." + labels[2];
        for (size_t i = 3; i < labels.size(); ++i)
            question->domain += (i > 3 ? "." : "") + labels[i];
        Locked locked(*this);
        // Asks for the poll and not for Running: the question goes out on its own sockets and
        // needs no daemon.
        if (!poll_)
            return kDNSServiceErr_ServiceNotRunning;
        // Sockets join avahi's poll only from its own thread (a watch made while the
        // poll waits is not in the set it dispatches): the question is asked from there.
        waiting_.push_back(std::move(question));
        // One timer serves all the questions that pile up before it fires; OnAskWaiting takes the
        // whole list.
        if (!askSoon_) {
            timeval now;
            avahi_elapse_time(&now, 0, 0);
            askSoon_ = api_->timeout_new(api_, &now, OnAskWaiting, this);
        }
        return kDNSServiceErr_NoError;
    }

    // Ends the backend's part in an operation. Taking the lock waits for a running avahi callback
    // to finish, and once the objects are freed none can follow. The caller must keep the
    // operation alive until this returns.
    void Release(ZeldnssdOperation &operation) override
    {
        auto *op = dynamic_cast<AvahiOperation *>(&operation);
        if (!op)
            return;
        Locked locked(*this);
        operations_.erase(op);
        op->DropAvahiObjects();
        // Recheck timers and open questions point at the browse without owning it, and freeing the
        // browser does not touch them, so they are detached here.
        if (auto *browse = dynamic_cast<BrowseOperation *>(op)) {
            for (auto &[key, seen] : browse->seen)
                StopRecheck(seen);
            for (auto &question : questions_)
                if (question->recheckOf == browse)
                    question->recheckOf = nullptr;
        }
    }

private:
    // Holds the poll's lock for a scope, and does nothing when there is no poll. Meant for calls
    // from outside only: code run by the poll thread, such as the callbacks below, has the lock
    // already and must not take it again.
    class Locked
    {
    public:
        explicit Locked(AvahiBackend &backend) : backend_(backend)
        {
            if (backend_.poll_)
                avahi_threaded_poll_lock(backend_.poll_);
        }
        ~Locked()
        {
            if (backend_.poll_)
                avahi_threaded_poll_unlock(backend_.poll_);
        }

    private:
        AvahiBackend &backend_;
    };

    // Call with the lock held. Besides checking the state it retries a client that could not be
    // made at all, unless a reconnect is already due. A client that exists but is still waiting
    // for the daemon gives false.
    bool Running()
    {
        if (!poll_)
            return false;
        if (!client_ && !reconnect_)
            ConnectLocked();
        return client_ && running_;
    }

    // The last step of a successful start, with the lock held. The set stores raw pointers and
    // owns nothing; the caller's shared pointer does, and Release must take the entry out before
    // that one is dropped.
    DNSServiceErrorType Adopt(const std::shared_ptr<AvahiOperation> &op, OperationPtr &out)
    {
        op->backend = this;
        operations_.insert(op.get());
        out = op;
        return kDNSServiceErr_NoError;
    }

    // Lock held (or the poll not yet started). With the daemon away the client waits
    // for it; without a system bus it fails and the next call tries again.
    void ConnectLocked()
    {
        int error = 0;
        // With NO_FAIL avahi makes a client even when the daemon is absent and reports CONNECTING.
        // OnClient may run before this call returns, while client_ is not yet assigned, so it
        // works with running_ and the operations only.
        client_ = avahi_client_new(api_, AVAHI_CLIENT_NO_FAIL, OnClient, this, &error);
        if (!client_)
            std::fprintf(stderr, "zeldnssd: cannot reach avahi: %s\n", avahi_strerror(error));
    }

    static void OnClient(AvahiClient *, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<AvahiBackend *>(userdata);
        switch (state) {
        // Lookups work in all three states; registering and collision concern the daemon's own
        // host name.
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            self->running_ = true;
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The client itself is still good here and waits for the daemon, so no new one is
            // made.
            self->LoseDaemon(false);
            break;
        case AVAHI_CLIENT_FAILURE:
            self->LoseDaemon(true);
            break;
        }
    }

    // The daemon went away: every operation is broken and its avahi objects freed.
    // After a failure the client is made anew a second later (outside avahi's
    // callback) and waits for the daemon to come back.
    void LoseDaemon(bool failed)
    {
        running_ = false;
        BreakAll();
        // At most one reconnect is pending, however often the failure is reported.
        if (failed && !reconnect_) {
            timeval due;
            avahi_elapse_time(&due, kReconnectMs, 0);
            reconnect_ = api_->timeout_new(api_, &due, OnReconnect, this);
        }
    }

    // Operations stay in the set after breaking, since their owners still have to release them.
    // They are not started again when the daemon returns; the caller has to open new ones.
    void BreakAll()
    {
        for (AvahiOperation *op : operations_) {
            op->DropAvahiObjects();
            op->Break(kDNSServiceErr_ServiceNotRunning);
        }
    }

    static void OnReconnect(AvahiTimeout *timeout, void *userdata)
    {
        auto *self = static_cast<AvahiBackend *>(userdata);
        self->api_->timeout_free(timeout);
        // Cleared before connecting, because LoseDaemon schedules another attempt only while no
        // timer is set.
        self->reconnect_ = nullptr;
        // Freeing a client also frees its browsers, resolvers and groups. The operations must let
        // go of theirs first, or a later Release would free them twice.
        self->BreakAll();
        if (self->client_)
            avahi_client_free(self->client_);
        self->client_ = nullptr;
        self->running_ = false;
        self->ConnectLocked();
    }

    // The protocol is left out of the key, so an instance seen over IPv4 and IPv6 on one interface
    // shares an entry. Two NEW events count 1 and 2 and only the first is told; the first REMOVE
    // leaves 1 and is silent, the second reaches 0 and is told.
    static void OnBrowse(AvahiServiceBrowser *, AvahiIfIndex index, AvahiProtocol,
                         AvahiBrowserEvent event, const char *name, const char *,
                         const char *domain, AvahiLookupResultFlags, void *userdata)
    {
        auto *op = static_cast<BrowseOperation *>(userdata);
        if (event == AVAHI_BROWSER_FAILURE) {
            op->Fail();
            return;
        }
        // The other events mark the end of cached or current results and name no instance.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        const InstanceKey key{index, name ? name : "", DomainOf(domain ? domain : "")};
        SeenInstance &seen = op->seen[key];
        if (event == AVAHI_BROWSER_NEW) {
            if (++seen.reports == 1) {
                seen.hidden = false;
                op->backend->StopRecheck(seen);
                op->Report(key, true);
            }
            return;
        }
        if (--seen.reports > 0)
            return;
        // A hidden instance was already reported gone by HideInstance.
        if (!seen.hidden)
            op->Report(key, false);
        // Stop the timer before erasing: the entry holds the only pointer that leads to it.
        op->backend->StopRecheck(seen);
        op->seen.erase(key);
    }

    static void OnResolve(AvahiServiceResolver *, AvahiIfIndex index, AvahiProtocol,
                          AvahiResolverEvent event, const char *name, const char *type,
                          const char *domain, const char *host, const AvahiAddress *, uint16_t port,
                          AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
    {
        auto *op = static_cast<ResolveOperation *>(userdata);
        // A failed lookup can leave no error behind in the client; Unknown then replaces it, so
        // that the handler is not told NoError with empty names.
        if (event != AVAHI_RESOLVER_FOUND) {
            const DNSServiceErrorType error =
                FromAvahiError(avahi_client_errno(avahi_service_resolver_get_client(op->resolver)));
            op->Queue([ref = op, error = error ? error : kDNSServiceErr_Unknown,
                       callback = op->callback, context = op->context] {
                callback(ref, 0, 0, error, "", "", 0, 0, nullptr, context);
            });
            return;
        }
        const std::string fullname = FullServiceName(name, type, domain);
        const std::string target = WithoutFinalDot(host ? host : "") + ".";
        // The port goes back to network order for the caller, the reverse of Register. The TXT
        // bytes are copied into the lambda, because avahi's list is gone once this callback
        // returns.
        op->Queue([ref = op, index = FromAvahi(index), fullname, target, port = htons(port),
                   bytes = SerializeTxt(txt), callback = op->callback, context = op->context] {
            callback(ref, 0, index, kDNSServiceErr_NoError, fullname.c_str(), target.c_str(), port,
                     static_cast<uint16_t>(bytes.size()),
                     reinterpret_cast<const unsigned char *>(bytes.data()), context);
        });
    }

    // Counts a record report; true when it changes what the operation has told.
    static bool CountRecord(std::map<RecordKey, int> &seen, const RecordKey &key, bool found)
    {
        if (found)
            return ++seen[key] == 1;
        const auto entry = seen.find(key);
        // A removal of something never counted changes nothing.
        if (entry == seen.end())
            return false;
        if (--entry->second > 0)
            return false;
        // Erased at zero, so that a record coming back starts from 1 and is told again.
        seen.erase(entry);
        return true;
    }

    static void OnAddress(AvahiRecordBrowser *, AvahiIfIndex index, AvahiProtocol,
                          AvahiBrowserEvent event, const char *, uint16_t, uint16_t type,
                          const void *rdata, size_t size, AvahiLookupResultFlags, void *userdata)
    {
        auto *op = static_cast<AddressOperation *>(userdata);
        if (event == AVAHI_BROWSER_FAILURE) {
            op->Queue([ref = op, callback = op->callback, context = op->context] {
                callback(ref, 0, 0, kDNSServiceErr_Unknown, "", nullptr, 0, context);
            });
            return;
        }
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        // Zeroed first, so that the port and the fields not set below are 0.
        sockaddr_storage address{};
        // The data must have the exact size of its address type; anything else is dropped before
        // it can be counted.
        if (type == kDNSServiceType_A && size == 4) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
            v4->sin_family = AF_INET;
            std::memcpy(&v4->sin_addr, rdata, 4);
        } else if (type == kDNSServiceType_AAAA && size == 16) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
            v6->sin6_family = AF_INET6;
            std::memcpy(&v6->sin6_addr, rdata, 16);
            // A link-local IPv6 address means something only together with its interface, and
            // connecting to it needs the scope. Other addresses keep scope 0.
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr))
                v6->sin6_scope_id = FromAvahi(index);
        } else {
            return;
        }
        const bool found = event == AVAHI_BROWSER_NEW;
        // The address bytes are part of the key, so a host with several addresses has each one
        // reported.
        const RecordKey key{index, type, std::string(static_cast<const char *>(rdata), size)};
        if (!CountRecord(op->seen, key, found))
            return;
        op->Queue([ref = op, flags = AddFlag(found), index = FromAvahi(index),
                   hostname = op->hostname, address, callback = op->callback,
                   context = op->context] {
            callback(ref, flags, index, kDNSServiceErr_NoError, hostname.c_str(),
                     reinterpret_cast<const sockaddr *>(&address), kUnknownTtl, context);
        });
    }

    static void OnQuery(AvahiRecordBrowser *, AvahiIfIndex index, AvahiProtocol,
                        AvahiBrowserEvent event, const char *, uint16_t rrclass, uint16_t type,
                        const void *rdata, size_t size, AvahiLookupResultFlags, void *userdata)
    {
        auto *op = static_cast<QueryOperation *>(userdata);
        if (event == AVAHI_BROWSER_FAILURE) {
            op->Queue([ref = op, callback = op->callback, context = op->context] {
                callback(ref, 0, 0, kDNSServiceErr_Unknown, "", 0, 0, 0, nullptr, 0, context);
            });
            return;
        }
        // The reply's length field has 16 bits; larger data could not be described in it.
        if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || size > 0xffff)
            return;
        const bool found = event == AVAHI_BROWSER_NEW;
        const std::string bytes(static_cast<const char *>(rdata), size);
        // The same record learned over IPv4 and IPv6 differs only in the protocol, which the key
        // omits, so it is told once.
        if (!CountRecord(op->seen, RecordKey{index, type, bytes}, found))
            return;
        op->Queue([ref = op, flags = AddFlag(found), index = FromAvahi(index),
                   fullname = op->fullname, type, rrclass, bytes, callback = op->callback,
                   context = op->context] {
            callback(ref, flags, index, kDNSServiceErr_NoError, fullname.c_str(), type, rrclass,
                     static_cast<uint16_t>(bytes.size()), bytes.data(), kUnknownTtl, context);
        });
    }

    // Turns the group's end states into the caller's single answer. A collision is reported as a
    // name conflict; the service is not renamed here.
    static void OnServiceGroup(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata)
    {
        auto *op = static_cast<RegisterOperation *>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            op->Answer(kDNSServiceErr_NoError);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            op->Answer(kDNSServiceErr_NameConflict);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            op->Answer(FromAvahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        default:
            break;
        }
    }

    static void OnRecordGroup(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata)
    {
        // The userdata is the record, not the connection, since each record has its own group; the
        // answer goes to the connection's queue.
        auto *record = static_cast<AvahiRecord *>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            record->connection->Answer(*record, kDNSServiceErr_NoError);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            record->connection->Answer(*record, kDNSServiceErr_NameConflict);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            record->connection->Answer(
                *record, FromAvahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        default:
            break;
        }
    }

    // Sends the question about one instance and waits for its answer. Lock held.
    bool Ask(std::unique_ptr<InstanceQuestion> question)
    {
        question->backend = this;
        question->id = static_cast<uint16_t>(random_());
        // Asks for the SRV record, which a live instance has under its own name. Base "_ipp._tcp"
        // is split at its first dot into "_ipp" and "_tcp"; the instance stays one element, so
        // dots within its name do not split it.
        question->query =
            BuildQuery(question->id,
                       {question->instance, question->base.substr(0, question->base.find('.')),
                        question->base.substr(question->base.find('.') + 1), question->domain},
                       kDNSServiceType_SRV);
        const int families[2] = {AF_INET, AF_INET6};
        bool sent = false;
        for (int i = 0; i < 2; ++i) {
            question->fds[i] = OpenQuerySocket(families[i]);
            if (question->fds[i] < 0)
                continue;
            // SendQuery comes first in the condition on purpose: with "sent ||" in front, success
            // over IPv4 would skip the IPv6 question. One family getting through is enough.
            sent = SendQuery(question->fds[i], families[i], question->interfaceIndex,
                             question->query) ||
                   sent;
            question->watches[i] = api_->watch_new(api_, question->fds[i], AVAHI_WATCH_IN,
                                                   OnQuestionAnswer, question.get());
        }
        if (!sent) {
            // The watches have the question as userdata and must go before it is destroyed on
            // return. False means that nothing was asked, which says nothing about the instance.
            CloseQuestion(*question);
            return false;
        }
        timeval due;
        avahi_elapse_time(&due, kQueryResendMs, 0);
        question->timer = api_->timeout_new(api_, &due, OnQuestionTimer, question.get());
        // The set takes ownership without moving the object itself, so the pointers given to the
        // watches and the timer stay valid.
        questions_.insert(std::move(question));
        return true;
    }

    // Frees the sockets, watches and timer, and resets them, so that calling it again does no
    // harm. Each watch goes before its descriptor is closed, or the poll would be left watching a
    // closed number.
    void CloseQuestion(InstanceQuestion &question)
    {
        for (int i = 0; i < 2; ++i) {
            if (question.watches[i])
                api_->watch_free(question.watches[i]);
            if (question.fds[i] >= 0)
                close(question.fds[i]);
            question.watches[i] = nullptr;
            question.fds[i] = -1;
        }
        if (question.timer)
            api_->timeout_free(question.timer);
        question.timer = nullptr;
    }

    // Settles a question and destroys it; the pointer is dead afterwards, so callers must return
    // without using it. An unanswered question from Reconfirm hides the instance, and an answered
    // one changes nothing. For a recheck, an answer shows the instance again and silence schedules
    // the next, longer wait.
    void FinishQuestion(InstanceQuestion *question, bool answered)
    {
        CloseQuestion(*question);
        if (question->recheckOf) {
            BrowseOperation *op = question->recheckOf;
            const auto entry = op->seen.find(question->recheckKey);
            // Avahi may have removed the instance while the question was open; then there is
            // nothing to show again.
            if (entry != op->seen.end() && entry->second.hidden) {
                if (answered) {
                    entry->second.hidden = false;
                    op->Report(entry->first, true);
                } else {
                    ScheduleRecheck(*op, entry->first, entry->second);
                }
            }
        } else if (!answered) {
            HideInstance(*question);
        }
        // A lookup by raw pointer is not possible in a set keyed by unique_ptr, hence the search.
        // Erasing comes last, as it frees the question used above.
        for (auto it = questions_.begin(); it != questions_.end(); ++it) {
            if (it->get() == question) {
                questions_.erase(it);
                break;
            }
        }
    }

    // Nobody answered for the instance: the browses that see it report it gone.
    void HideInstance(const InstanceQuestion &question)
    {
        for (AvahiOperation *candidate : operations_) {
            auto *op = dynamic_cast<BrowseOperation *>(candidate);
            if (!op || op->type.base != question.base)
                continue;
            for (auto &[key, seen] : op->seen) {
                // Interface 0 in the request matches an instance on any interface, so one question
                // can hide several entries of a browse.
                const bool sameInterface = question.interfaceIndex == 0 ||
                                           FromAvahi(std::get<0>(key)) == question.interfaceIndex;
                if (std::get<1>(key) != question.instance ||
                    !EqualsIgnoringCase(std::get<2>(key), question.domain) || !sameInterface ||
                    seen.hidden)
                    continue;
                // The entry stays in the map with its count, because avahi still believes in the
                // instance and will not report it as new again.
                seen.hidden = true;
                op->Report(key, false);
                // Starts the waits afresh at kRecheckFirstMs, also for an instance that has been
                // hidden before.
                seen.recheckMs = 0;
                ScheduleRecheck(*op, key, seen);
            }
        }
    }

    // Userdata of one recheck timer. It carries a key instead of a pointer to the map's entry, so
    // OnRecheck can look the entry up again. Owned by rechecks_.
    struct RecheckTarget
    {
        AvahiBackend *backend;
        BrowseOperation *op;
        InstanceKey key;
    };

    // Replaces any pending timer, so an instance has one at most. From 0 the wait becomes 10000,
    // then doubles; after 40000, doubling would give 80000 and the limit makes it 60000.
    void ScheduleRecheck(BrowseOperation &op, const InstanceKey &key, SeenInstance &seen)
    {
        StopRecheck(seen);
        seen.recheckMs =
            seen.recheckMs == 0 ? kRecheckFirstMs : std::min(seen.recheckMs * 2, kRecheckLongestMs);
        timeval due;
        avahi_elapse_time(&due, static_cast<unsigned>(seen.recheckMs), 0);
        auto *target = new RecheckTarget{this, &op, key};
        seen.recheck = api_->timeout_new(api_, &due, OnRecheck, target);
        rechecks_[seen.recheck] = target;
    }

    // Frees the timer and its target together and keeps recheckMs, so that the next
    // ScheduleRecheck still doubles the earlier wait.
    void StopRecheck(SeenInstance &seen)
    {
        if (!seen.recheck)
            return;
        const auto found = rechecks_.find(seen.recheck);
        if (found != rechecks_.end()) {
            delete found->second;
            rechecks_.erase(found);
        }
        api_->timeout_free(seen.recheck);
        seen.recheck = nullptr;
    }

    static void OnAskWaiting(AvahiTimeout *timeout, void *userdata)
    {
        auto *self = static_cast<AvahiBackend *>(userdata);
        self->api_->timeout_free(timeout);
        // From here on a new Reconfirm arms its own timer.
        self->askSoon_ = nullptr;
        std::vector<std::unique_ptr<InstanceQuestion>> waiting;
        waiting.swap(self->waiting_);
        // A question that could not be sent is dropped, and the instance stays visible.
        for (auto &question : waiting)
            self->Ask(std::move(question));
    }

    static void OnRecheck(AvahiTimeout *timeout, void *userdata)
    {
        auto *target = static_cast<RecheckTarget *>(userdata);
        AvahiBackend *self = target->backend;
        BrowseOperation *op = target->op;
        // Copied because StopRecheck deletes the target, while the key is needed to the end.
        const InstanceKey key = target->key;
        const auto entry = op->seen.find(key);
        if (entry != op->seen.end() && entry->second.recheck == timeout)
            self->StopRecheck(entry->second); // frees target
        if (entry == op->seen.end() || !entry->second.hidden)
            return;
        auto question = std::make_unique<InstanceQuestion>();
        question->interfaceIndex = FromAvahi(std::get<0>(key));
        question->instance = std::get<1>(key);
        question->base = op->type.base;
        question->domain = std::get<2>(key);
        question->recheckOf = op;
        question->recheckKey = key;
        // Without a question in flight no answer or timeout would ever come back to this instance,
        // so the next check is scheduled at once.
        if (!self->Ask(std::move(question)))
            self->ScheduleRecheck(*op, key, entry->second);
    }

    static void OnQuestionAnswer(AvahiWatch *watch, int fd, AvahiWatchEvent, void *userdata)
    {
        auto *question = static_cast<InstanceQuestion *>(userdata);
        AvahiBackend *self = question->backend;
        // Large enough for the 9000 bytes that multicast DNS allows a packet.
        uint8_t packet[9000];
        bool answered = false;
        // Reads until nothing is left, or recv fails. This relies on sockets that do not block;
        // otherwise the poll thread would hang here with the lock held.
        for (;;) {
            const ssize_t got = recv(fd, packet, sizeof packet, 0);
            if (got <= 0)
                break;
            answered = answered || IsAnswerTo(packet, static_cast<size_t>(got), question->id);
        }
        (void)watch;
        // Packets that do not match leave the question open until its timer gives up. After
        // FinishQuestion the question no longer exists.
        if (answered)
            self->FinishQuestion(question, true);
    }

    static void OnQuestionTimer(AvahiTimeout *, void *userdata)
    {
        auto *question = static_cast<InstanceQuestion *>(userdata);
        AvahiBackend *self = question->backend;
        question->elapsedMs += kQueryResendMs;
        if (question->elapsedMs >= kQueryGiveUpMs) {
            self->FinishQuestion(question, false);
            return;
        }
        // Sent a second time, after the first second only, in case a packet was lost; the same id
        // lets a late answer to the first still count.
        if (question->elapsedMs == kQueryResendMs)
            for (int i = 0; i < 2; ++i)
                if (question->fds[i] >= 0)
                    SendQuery(question->fds[i], i == 0 ? AF_INET : AF_INET6,
                              question->interfaceIndex, question->query);
        timeval due;
        avahi_elapse_time(&due, kQueryResendMs, 0);
        // Avahi's timers fire once, so the next tick has to be set each time.
        self->api_->timeout_update(question->timer, &due);
    }

    AvahiThreadedPoll *poll_ = nullptr;
    const AvahiPoll *api_ = nullptr;
    AvahiClient *client_ = nullptr;
    bool running_ = false;
    AvahiTimeout *reconnect_ = nullptr;
    std::set<AvahiOperation *> operations_;
    // Questions already sent, each owned here until FinishQuestion erases it.
    std::set<std::unique_ptr<InstanceQuestion>> questions_;
    // Questions accepted by Reconfirm that the poll thread has not sent yet.
    std::vector<std::unique_ptr<InstanceQuestion>> waiting_;
    AvahiTimeout *askSoon_ = nullptr;
    // Finds and owns the target of each pending recheck timer, as avahi does not free userdata
    // together with a timer.
    std::map<AvahiTimeout *, RecheckTarget *> rechecks_;
    std::mt19937 random_;
};

} // namespace

// The caller owns the result. ActiveBackend keeps it for the life of the process, so the poll
// thread is never stopped.
Backend *MakeAvahiBackend()
{
    return new AvahiBackend;
}

} // namespace zeldnssd

/*
 * Serves DNS-SD operations and passes what they find to callback_. Starting one yields a
 * DNSServiceRef whose socket AddServiceRef puts into sockets_; the loop entered by Run reports
 * ready sockets to ProcessReady, where the library calls the static reply handlers. A browse
 * answer starts a resolve as child of the browse, and the resolve's answer carries host, port and
 * TXT bytes. Entries leave through DropSocket, which parks the object in dead_ until no handler
 * can be using it. Register blocks another thread until the loop has delivered its answer, so Run
 * must be under way first.
 */
#include "BonjourManager.h"

#include "DiscoveryTraces.h"
#include "WorkerPool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <thread>

namespace burrowd {

namespace {

// A DNS label holds at most 63 bytes, which bounds the subtype kept for the callbacks.
constexpr size_t kMaxSubtype = 63;
// Counts the first try too: with one wait between tries, a resolve is given up after nine waits,
// about nine seconds.
constexpr int kResolveAttempts = 10;
constexpr std::chrono::milliseconds kResolveRetryWait{1000};
constexpr std::chrono::milliseconds kRegisterWait{5000};
constexpr size_t kMaxLabel = 63;

// A null text gives an empty string. One dot at most is cut: "_http._tcp." becomes "_http._tcp",
// since a final dot would hide the ".local" suffix and leave an empty last label.
std::string CutFinalDot(const char *text)
{
    std::string copy = text ? text : "";
    if (!copy.empty() && copy.back() == '.')
        copy.pop_back();
    return copy;
}

// Cuts a final ".local" (from a text longer than 5 characters) and keeps what follows
// the last ".".
std::string LastLabel(std::string text)
{
    const std::string suffix = ".local";
    if (text.size() > 5 && text.size() >= suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.resize(text.size() - suffix.size());
    // "web.office.local" is "web.office" by now and gives "office"; a text without a dot is
    // returned whole.
    const size_t dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(dot + 1);
}

// Type and protocol are held without their leading underscore. Parts that the text lacks stay
// empty.
struct SplitName
{
    std::string protocol;
    std::string type;
    std::string instance;
};

// "instance._type._tcp.local" -> protocol "tcp", type "type", instance "instance".
// Escapes are not decoded: an instance name with a dot keeps only its last part.
SplitName SplitServiceName(std::string text)
{
    SplitName parts;
    const std::string suffix = ".local";
    if (text.size() > 5 && text.size() >= suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.resize(text.size() - suffix.size());
    // Works from the right end, because the protocol is last: "printer._http._tcp" gives "tcp",
    // then "http", and leaves "printer" for the instance.
    std::string *fields[2] = {&parts.protocol, &parts.type};
    for (std::string *field : fields) {
        const size_t dot = text.rfind('.');
        // The text is used up and the fields after this one stay empty. A browse's regtype ends
        // here: "_http._tcp" gives protocol "tcp", type "http" and no instance.
        if (dot == std::string::npos) {
            *field = text.size() > 1 ? text.substr(1) : std::string();
            return parts;
        }
        // The first character is dropped without a test, so type and protocol labels have to carry
        // their underscore.
        const std::string label = text.substr(dot + 1);
        *field = label.empty() ? label : label.substr(1);
        text.resize(dot);
    }
    const size_t dot = text.rfind('.');
    parts.instance = dot == std::string::npos ? text : text.substr(dot + 1);
    return parts;
}

// Builds the form that DNS-SD browse and register calls take, with the subtype after a comma:
// "http", "tcp" and "color" give "_http._tcp,_color". QueryRecord needs the DNS name instead,
// where the subtype comes first.
std::string ServiceTypeText(const std::string &type, const std::string &protocol,
                            const std::string &subtype)
{
    std::string text = "_" + type + "._" + protocol;
    if (!subtype.empty())
        text += ",_" + subtype;
    return text;
}

} // namespace

// The context is handed to the browse and to each resolve started from it, so the callbacks of
// both report the same subtype. A subtype over 63 bytes is kept cut and traced in full.
ServiceBrowseContext::ServiceBrowseContext(BonjourManager *owner, const std::string &browsedSubtype)
    : BonjourCallbackContext(owner), subtype(browsedSubtype.substr(0, kMaxSubtype))
{
    if (browsedSubtype.size() > kMaxSubtype)
        TraceWriteLarge(traces::kBrowseSubtypeCut, TraceThreadId(), browsedSubtype);
}

BonjourManager::BonjourManager() = default;

// Drops from the end, so a resolve goes before the browse it was started from. The count is read
// afresh each time because dropping a browse removes its children as well.
BonjourManager::~BonjourManager()
{
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    while (sockets_.Count() > 0)
        DropSocket(sockets_.Count() - 1, true);
    // DropSocket only parks the objects; here they and the contexts they own are freed.
    dead_.clear();
}

// Register asks this before it blocks. Run stores the thread's id, so the answer means something
// only once Run has started.
bool BonjourManager::OnDnsSdThread() const
{
    return std::this_thread::get_id() == thread_;
}

size_t BonjourManager::OperationCount()
{
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    return sockets_.Count();
}

// Returns an empty text unless debugDescriptors_ is set, so traces and LabelOf show labels only in
// that mode. Longer texts are cut to 255 characters.
std::string BonjourManager::Label(const char *format, ...)
{
    if (!debugDescriptors_)
        return std::string();
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The returned reference is the handle for Cancel; null means that nothing was started. No answer
// can arrive before AddServiceRef, as replies are delivered only when the loop processes the
// operation's socket.
DNSServiceRef BonjourManager::Browse(const std::string &type, const std::string &subtype,
                                     uint32_t interfaceIndex)
{
    auto context = std::make_unique<ServiceBrowseContext>(this, subtype);
    const std::string text = ServiceTypeText(type, "tcp", subtype);
    TraceWriteLarge(traces::kBrowse, TraceThreadId(), text, interfaceIndex);
    DNSServiceRef operation = nullptr;
    const DNSServiceErrorType error = DNSServiceBrowse(&operation, 0, interfaceIndex, text.c_str(),
                                                       nullptr, BrowseReply, context.get());
    if (error != kDNSServiceErr_NoError) {
        TraceWriteLarge(traces::kBrowseFailed, TraceThreadId(), text, error);
        return nullptr;
    }
    const std::string label = Label("DNSServiceBrowse: %s, %lu", text.c_str(),
                                    static_cast<unsigned long>(interfaceIndex));
    // The move leaves the context at the address already given to the library. On failure
    // AddServiceRef has deallocated the operation, so it must not be deallocated here again.
    if (!AddServiceRef(operation, nullptr, std::move(context), label))
        return nullptr;
    return operation;
}

// Runs on the DNS-SD thread for each instance that appears or goes away. A new one is only a name,
// so it is resolved before callback_ hears of it; one that went away is reported at once.
void BonjourManager::BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                 DNSServiceErrorType error, const char *name, const char *regtype,
                                 const char *domain, void *context)
{
    auto *browse = static_cast<ServiceBrowseContext *>(context);
    BonjourManager *self = browse->manager;
    if (error != kDNSServiceErr_NoError) {
        TraceWrite(traces::kBrowseAnswerError, TraceThreadId(), error);
        return;
    }
    // DNS-SD marks a new instance with the Add flag; an answer without it withdraws the instance.
    const bool removed = !(flags & kDNSServiceFlagsAdd);
    const SplitName parts = SplitServiceName(CutFinalDot(regtype));
    TraceWriteLarge(traces::kBrowseAnswer, TraceThreadId(), name ? name : "", parts.type,
                    parts.protocol, removed ? 1u : 0u, interfaceIndex);
    if (removed) {
        // A removal carries no host, port or TXT bytes. The receiver has to find its entry by
        // name, type, subtype, protocol and interface.
        if (self->callback_)
            self->callback_(self->userData_, nullptr, 0, nullptr, 0, name, parts.type.c_str(),
                            browse->subtype.c_str(), parts.protocol.c_str(), std::string(), true,
                            interfaceIndex);
        return;
    }
    self->ResolveInstance(name, regtype, domain, interfaceIndex, ref, context);
}

// Starts one resolve under the browse named by parent and borrows that browse's context. Called
// from BrowseReply for the first attempt and from OnLoopPass for later ones. Only a bad-parameter
// error is tried again; other errors, or that error on the tenth attempt, end it with a trace.
void BonjourManager::ResolveInstance(const char *name, const char *regtype, const char *domain,
                                     uint32_t interfaceIndex, DNSServiceRef parent, void *context,
                                     int attempt)
{
    if (attempt == 1)
        TraceWriteLarge(traces::kResolve, TraceThreadId(), name ? name : "", regtype ? regtype : "",
                        domain ? domain : "");
    DNSServiceRef operation = nullptr;
    const DNSServiceErrorType error = DNSServiceResolve(&operation, 0, interfaceIndex, name,
                                                        regtype, domain, ResolveReply, context);
    if (error == kDNSServiceErr_BadParam && attempt < kResolveAttempts) {
        // Not now: the loop tries again later and serves every other
        // operation meanwhile.
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        // The texts are copied because the library's pointers hold only during the reply, while
        // the retry comes a second later. The parent is kept so that DropSocket can discard the
        // retry together with its browse.
        pendingResolves_.push_back({name ? name : "", regtype ? regtype : "", domain ? domain : "",
                                    interfaceIndex, parent, context, attempt + 1,
                                    std::chrono::steady_clock::now() + kResolveRetryWait});
        return;
    }
    if (error != kDNSServiceErr_NoError) {
        TraceWrite(traces::kResolveFailed, TraceThreadId(), error, attempt);
        return;
    }
    TraceWrite(traces::kResolveStarted, TraceThreadId(), attempt);
    const std::string label = Label("DNSServiceResolve: %s, %s, %lu", name, regtype,
                                    static_cast<unsigned long>(interfaceIndex));
    // No context is handed over: the browse's socket owns it, and a second owner would free it
    // twice. The parent link makes the resolve end with its browse, so it cannot outlive the
    // context it uses.
    if (!AddServiceRef(operation, parent, nullptr, label))
        TraceWriteValue(traces::kResolveNotWatched, TraceThreadId());
}

// Turns the resolved service into one callback_ call without addresses; those come from
// GetAddrInfo. Setting oneShotDone_ before the error test makes ProcessReady drop the resolve
// after a failed answer too.
void BonjourManager::ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex,
                                  DNSServiceErrorType error, const char *fullname,
                                  const char *hosttarget, uint16_t port, uint16_t txtLen,
                                  const unsigned char *txt, void *context)
{
    auto *browse = static_cast<ServiceBrowseContext *>(context);
    BonjourManager *self = browse->manager;
    self->oneShotDone_ = true; // the resolve ends after its first answer
    if (error != kDNSServiceErr_NoError) {
        TraceWrite(traces::kResolveAnswerError, TraceThreadId(), error);
        return;
    }
    // The host is reported as a bare label: "office.local." becomes "office", the form to which
    // GetAddrInfo adds ".local." again.
    const std::string host = LastLabel(CutFinalDot(hosttarget));
    const SplitName parts = SplitServiceName(CutFinalDot(fullname));
    // TXT data is binary and may contain zero bytes, so its length comes from txtLen and not from
    // a terminator. A null pointer gives an empty string.
    const std::string bytes(reinterpret_cast<const char *>(txt), txt ? txtLen : 0);
    TraceWriteLarge(traces::kResolveAnswer, TraceThreadId(), parts.instance, host, ntohs(port),
                    interfaceIndex);
    if (self->callback_)
        self->callback_(self->userData_, host.c_str(), ntohs(port), nullptr, 0,
                        parts.instance.c_str(), parts.type.c_str(), browse->subtype.c_str(),
                        parts.protocol.c_str(), bytes, false, interfaceIndex);
}

// Takes the host label without a domain. The manager itself is the context, so no context object
// is owned by the socket. The lookup stays open after its first answer and reports later changes
// until it is cancelled or fails.
DNSServiceRef BonjourManager::GetAddrInfo(const std::string &hostName, uint32_t interfaceIndex)
{
    const std::string name = hostName + ".local.";
    TraceWriteLarge(traces::kAddressLookup, TraceThreadId(), name, interfaceIndex);
    DNSServiceRef operation = nullptr;
    const DNSServiceErrorType error = DNSServiceGetAddrInfo(
        &operation, 0, interfaceIndex, kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6,
        name.c_str(), AddrInfoReply, this);
    if (error != kDNSServiceErr_NoError) {
        TraceWriteLarge(traces::kAddressLookupFailed, TraceThreadId(), name, error);
        return nullptr;
    }
    const std::string label = Label("DNSServiceGetAddrInfo: %s, %lu", name.c_str(),
                                    static_cast<unsigned long>(interfaceIndex));
    if (!AddServiceRef(operation, nullptr, nullptr, label))
        return nullptr;
    return operation;
}

// Reports one address per call, with the host label and neither port nor service names. An IPv6
// answer passes a pointer to its 16 bytes and 0 for IPv4; an IPv4 answer passes a null pointer and
// the address in network byte order.
void BonjourManager::AddrInfoReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                   DNSServiceErrorType error, const char *hostname,
                                   const struct sockaddr *address, uint32_t, void *context)
{
    auto *self = static_cast<BonjourManager *>(context);
    if (error != kDNSServiceErr_NoError || !address) {
        TraceWrite(traces::kAddressAnswerError, TraceThreadId(), error);
        return;
    }
    const bool removed = !(flags & kDNSServiceFlagsAdd);
    char text[INET6_ADDRSTRLEN] = {};
    const uint8_t *ipv6 = nullptr;
    uint32_t ipv4 = 0;
    if (address->sa_family == AF_INET6) {
        // Points into the library's own structure, which holds only during this reply; a receiver
        // that wants to keep the address has to copy the bytes.
        ipv6 = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr.s6_addr;
        inet_ntop(AF_INET6, ipv6, text, sizeof text);
    } else {
        const in_addr v4 = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
        ipv4 = v4.s_addr;
        inet_ntop(AF_INET, &v4, text, sizeof text);
    }
    TraceWriteLarge(traces::kAddressAnswer, TraceThreadId(), hostname ? hostname : "",
                    interfaceIndex, text, removed ? 1u : 0u);
    // "office.local." loses its final dot here, then LastLabel cuts ".local" and leaves "office",
    // which matches the host reported by ResolveReply.
    std::string label = hostname ? hostname : "";
    const size_t lastDot = label.rfind('.');
    if (lastDot != std::string::npos)
        label.resize(lastDot);
    label = LastLabel(label);
    if (self->callback_)
        self->callback_(self->userData_, label.c_str(), 0, ipv6, ipv4, nullptr, nullptr, nullptr,
                        nullptr, std::string(), removed, interfaceIndex);
}

// Adding starts the registration and blocks until RegisterReply has its answer or five seconds
// pass; registration.operation is set only on success. The fields used for the wait describe a
// single registration, so two adding calls must not overlap.
bool BonjourManager::Register(ServiceRegistration &registration, bool add, uint32_t interfaceIndex)
{
    if (!add) {
        RemoveServiceRef(registration.operation);
        TraceWriteLarge(traces::kRegistrationRemoved, TraceThreadId(), registration.name);
        return true;
    }
    if (OnDnsSdThread()) {
        // Its answer runs on this thread: waiting here would wait for ever.
        TraceWriteLarge(traces::kRegisterOnDnsSdThread, TraceThreadId(), registration.name);
        return false;
    }
    const std::string text =
        ServiceTypeText(registration.type, registration.protocol, registration.subtype);
    std::string host;
    {
        // Copied under the lock, which is not held during the wait below: the DNS-SD thread needs
        // it to deliver the answer.
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        host = addressRecordName_;
    }
    TraceWriteLarge(traces::kRegister, TraceThreadId(), registration.name, text, host);
    {
        // Clears what an earlier registration left behind; an old "answered" would end the wait at
        // once with the old result.
        std::lock_guard<std::mutex> guard(registerLock_);
        registerAnswered_ = false;
        registerResult_ = false;
    }
    // NoAutoRename makes a name conflict an error instead of a silent new name. A null host lets
    // the system use the machine's own host name; otherwise the service points to the name from
    // RegisterAddressRecord.
    DNSServiceRef operation = nullptr;
    const DNSServiceErrorType error = DNSServiceRegister(
        &operation, kDNSServiceFlagsNoAutoRename, interfaceIndex, registration.name.c_str(),
        text.c_str(), "local", host.empty() ? nullptr : host.c_str(), htons(registration.port),
        static_cast<uint16_t>(registration.txt.size()),
        registration.txt.empty() ? nullptr : registration.txt.data(), RegisterReply, this);
    if (error != kDNSServiceErr_NoError) {
        TraceWriteLarge(traces::kRegisterFailed, TraceThreadId(), registration.name, error);
        return false;
    }
    {
        // Must precede AddServiceRef: from then on the loop may deliver the answer, and
        // RegisterReply ignores a reference that is not the one stored here.
        std::lock_guard<std::mutex> guard(registerLock_);
        registering_ = operation;
    }
    const std::string label = Label("DNSServiceRegister: %s, %s, %lu", registration.name.c_str(),
                                    text.c_str(), static_cast<unsigned long>(interfaceIndex));
    if (!AddServiceRef(operation, nullptr, nullptr, label)) {
        TraceWriteLarge(traces::kRegisterFailed, TraceThreadId(), registration.name, 0);
        return false;
    }
    bool answered, result;
    {
        std::unique_lock<std::mutex> wait(registerLock_);
        // The condition covers an answer that came before the wait began, as well as wakeups
        // without an answer.
        const auto done = [this] { return registerAnswered_; };
        if (std::getenv("BURROWD_DISABLE_REGISTER_TIMEOUT"))
            registerEvent_.wait(wait, done);
        else
            registerEvent_.wait_for(wait, kRegisterWait, done);
        // Both results are copied while the lock is held. Clearing registering_ in the same step
        // makes RegisterReply only trace an answer that arrives after the timeout.
        answered = registerAnswered_;
        result = registerResult_;
        registering_ = nullptr;
    }
    if (!answered) {
        TraceWriteLarge(traces::kRegisterTimedOut, TraceThreadId(), registration.name,
                        static_cast<uint32_t>(kRegisterWait.count()));
        RemoveServiceRef(operation);
        return false;
    }
    if (!result) {
        RemoveServiceRef(operation);
        return false;
    }
    registration.operation = operation;
    return true;
}

// Runs on the DNS-SD thread and hands the result to the thread waiting in Register. It does not
// set oneShotDone_, as the operation has to stay open for the service to remain registered.
void BonjourManager::RegisterReply(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType error,
                                   const char *name, const char *, const char *, void *context)
{
    auto *self = static_cast<BonjourManager *>(context);
    TraceWriteLarge(traces::kRegisterAnswer, TraceThreadId(), name ? name : "", error);
    std::lock_guard<std::mutex> guard(self->registerLock_);
    if (ref != self->registering_)
        return; // a later answer of a registration in force (a conflict): traced only
    self->registerResult_ = error == kDNSServiceErr_NoError;
    self->registerAnswered_ = true;
    self->registerEvent_.notify_all();
}

// Publishes an AAAA record for "label.local" and remembers that name, which later Register calls
// give as host of their services. Services registered before this keep the host they were given.
bool BonjourManager::RegisterAddressRecord(const std::string &hostLabel, const Ipv6Address &address)
{
    char fullname[256];
    const std::string label = hostLabel.substr(0, 255);
    // The name has to fit with ".local" and the terminator: 249 characters make 255 and pass, 250
    // make 256 and are refused. A name is thus refused rather than cut by the formatting below.
    if (label.size() + std::strlen(".local") >= sizeof fullname) {
        TraceWriteLarge(traces::kAddressRecordNameTooLong, TraceThreadId(),
                        static_cast<uint32_t>(hostLabel.size()));
        return false;
    }
    std::snprintf(fullname, sizeof fullname, "%s.local", label.c_str());
    TraceWriteLarge(traces::kAddressRecord, TraceThreadId(), fullname);
    DNSServiceRef connection = nullptr;
    DNSServiceErrorType error = DNSServiceCreateConnection(&connection);
    if (error != kDNSServiceErr_NoError) {
        TraceWrite(traces::kAddressRecordFailed, TraceThreadId(), 1, error);
        return false;
    }
    // The connection joins the loop before the record is registered on it, since the answer
    // arrives over its socket. The record lives as long as this connection, so the entry stays in
    // the set after success.
    if (!AddServiceRef(connection, nullptr, nullptr,
                       Label("DNSServiceRegisterRecord: AAAA, %s", fullname))) {
        TraceWrite(traces::kAddressRecordFailed, TraceThreadId(), 2, 0);
        return false;
    }
    DNSRecordRef record = nullptr;
    // Unique claims the name for this record alone, interface 0 means all interfaces, 16 is the
    // size of an IPv6 address, and a lifetime of 0 leaves the choice to the system.
    error = DNSServiceRegisterRecord(connection, &record, kDNSServiceFlagsUnique, 0, fullname,
                                     kDNSServiceType_AAAA, kDNSServiceClass_IN, 16, address.data(),
                                     0, RecordReply, nullptr);
    if (error != kDNSServiceErr_NoError) {
        TraceWrite(traces::kAddressRecordFailed, TraceThreadId(), 3, error);
        RemoveServiceRef(connection);
        return false;
    }
    // Set once the request was accepted, without waiting for the answer, which RecordReply only
    // traces.
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    addressRecordName_ = fullname;
    return true;
}

void BonjourManager::RecordReply(DNSServiceRef, DNSRecordRef, DNSServiceFlags,
                                 DNSServiceErrorType error, void *)
{
    TraceWrite(traces::kAddressRecordAnswer, TraceThreadId(), error);
}

// Asks for the pointer records of a service type so that QueryReply can have a stale one checked
// again. Type, protocol and domain are required, the subtype is optional. The caller gets no
// reference: the query ends by itself after a match or an error.
void BonjourManager::QueryRecord(const std::string &instance, const std::string &type,
                                 const std::string &subtype, const std::string &protocol,
                                 const std::string &domain, uint32_t interfaceIndex)
{
    if (type.empty() || protocol.empty() || domain.empty()) {
        TraceWriteLarge(traces::kQueryIncomplete, TraceThreadId(), type, protocol, domain);
        return;
    }
    auto context = std::make_unique<ReconfirmContext>(this, instance);
    std::string name;
    // The subtype goes in front in DNS names: "color", "http", "tcp" and "local" give
    // "_color._sub._http._tcp.local".
    if (!subtype.empty())
        name = "_" + subtype + "._sub.";
    name += "_" + type + "._" + protocol + "." + domain;
    TraceWriteLarge(traces::kQuery, TraceThreadId(), instance, name);
    DNSServiceRef operation = nullptr;
    const DNSServiceErrorType error =
        DNSServiceQueryRecord(&operation, 0, interfaceIndex, name.c_str(), kDNSServiceType_PTR,
                              kDNSServiceClass_IN, QueryReply, context.get());
    if (error != kDNSServiceErr_NoError) {
        TraceWriteLarge(traces::kQueryFailed, TraceThreadId(), name, error);
        return;
    }
    const std::string label = Label("DNSServiceQueryRecord: (%s) %s, %lu", instance.c_str(),
                                    name.c_str(), static_cast<unsigned long>(interfaceIndex));
    if (!AddServiceRef(operation, nullptr, std::move(context), label))
        TraceWriteLarge(traces::kQueryFailed, TraceThreadId(), name, 0);
}

// Compares the instance in each pointer record with the one asked for and asks the system to
// verify a match, which flushes the record if nobody answers for it. With an empty instance the
// first record is taken, whatever it names.
void BonjourManager::QueryReply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex,
                                DNSServiceErrorType error, const char *fullname, uint16_t, uint16_t,
                                uint16_t rdlen, const void *rdata, uint32_t, void *context)
{
    auto *reconfirm = static_cast<ReconfirmContext *>(context);
    BonjourManager *self = reconfirm->manager;
    if (error != kDNSServiceErr_NoError) {
        TraceWrite(traces::kQueryAnswerError, TraceThreadId(), error);
        self->oneShotDone_ = true;
        return;
    }
    std::string first;
    if (rdlen > 0 && rdata) {
        const auto *bytes = static_cast<const uint8_t *>(rdata);
        // Record data starts with a length byte, then the label: 6, "office" and so on. The length
        // is held to the bytes that really follow it, so a wrong length byte cannot lead past the
        // record.
        const size_t size = std::min<size_t>(bytes[0], rdlen - 1u);
        first.assign(reinterpret_cast<const char *>(bytes + 1), std::min(size, kMaxLabel));
    }
    if (!reconfirm->instance.empty() && reconfirm->instance != first)
        return; // not the pointer record asked for: the query stays open
    TraceWriteLarge(traces::kReconfirm, TraceThreadId(), first, fullname ? fullname : "");
    const DNSServiceErrorType result = DNSServiceReconfirmRecord(
        0, interfaceIndex, fullname, kDNSServiceType_PTR, kDNSServiceClass_IN, rdlen, rdata);
    if (result != kDNSServiceErr_NoError)
        TraceWrite(traces::kReconfirmFailed, TraceThreadId(), result);
    self->oneShotDone_ = true;
}

void BonjourManager::Cancel(DNSServiceRef operation)
{
    if (operation)
        RemoveServiceRef(operation);
}

// Body of the DNS-SD thread. It sets up the state that the loop and the other threads rely on,
// calls started_ and then stays in the loop.
void BonjourManager::Run()
{
    SetThreadName("DNS-SD thread");
    oneShotDone_ = false;
    thread_ = std::this_thread::get_id();
    {
        // A host name from an earlier run is forgotten, so RegisterAddressRecord has to be called
        // after this point, and before the services that should use it.
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        addressRecordName_.clear();
    }
    TraceWriteValue(traces::kDnsSdThreadStarted, TraceThreadId());
    int readEnd = -1, writeEnd = -1;
    if (CreateWakeupPair(readEnd, writeEnd) == 0) {
        std::lock_guard<std::recursive_mutex> guard(managerLock_);
        wakeRead_ = readEnd;
        wakeWrite_ = writeEnd;
    }
    // The wakeup pair exists by now, so operations added from here on can wake the loop. started_
    // runs on this thread, where Register refuses to add.
    if (started_)
        started_();
    RunSocketLoop(sockets_);
}

// Puts a started operation into the watched set and takes charge of both operation and context. On
// each failure the operation is deallocated and the context freed, so callers only report it. The
// lock covers the parent check and the insertion together, so the parent cannot go away between
// them.
BonjourSocket *BonjourManager::AddServiceRef(DNSServiceRef operation, DNSServiceRef parent,
                                             std::unique_ptr<BonjourCallbackContext> context,
                                             const std::string &label)
{
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    const int handle = DNSServiceRefSockFD(operation);
    if (handle < 0) {
        TraceWrite(traces::kOperationNoSocket, TraceThreadId(), handle);
        DNSServiceRefDeallocate(operation);
        return nullptr;
    }
    auto socket = std::make_unique<BonjourSocket>(handle, operation, std::move(context), label);
    if (parent) {
        BonjourSocket *owner = FindSocket(parent);
        if (!owner) {
            TraceWrite(traces::kOperationParentGone, TraceThreadId(), operation, parent);
            DNSServiceRefDeallocate(operation);
            return nullptr;
        }
        // Entered on both sides: the parent needs the list to end its children, the child needs
        // the parent to take itself off that list.
        owner->children.push_back(operation);
        socket->parent = parent;
    }
    if (!sockets_.Add(handle, socket.get(), kSocketWatchError)) {
        TraceWrite(traces::kOperationNotAdded, TraceThreadId(), handle);
        // The lock has been held since the push, so the last element is still this operation.
        if (parent)
            if (BonjourSocket *owner = FindSocket(parent))
                owner->children.pop_back();
        DNSServiceRefDeallocate(operation);
        return nullptr;
    }
    if (debugDescriptors_)
        TraceWriteLarge(traces::kOperationAdded, TraceThreadId(),
                        static_cast<uint32_t>(sockets_.Count() - 1), handle, socket.get(), label);
    // The loop may be waiting on the set as it was before; waking it makes it include the new
    // socket.
    Wake();
    // The set holds a plain pointer from here on. DropSocket takes ownership back by moving the
    // object into dead_.
    return socket.release();
}

// Searches the set from the front and returns null for an operation that is not in it. The index
// holds only until the set next changes, so callers use it at once under the same lock.
BonjourSocket *BonjourManager::FindSocket(DNSServiceRef operation, size_t *index)
{
    for (size_t i = 0; i < sockets_.Count(); ++i) {
        auto *socket = static_cast<BonjourSocket *>(sockets_.At(i).object);
        if (socket && socket->operation == operation) {
            if (index)
                *index = i;
            return socket;
        }
    }
    return nullptr;
}

// Takes one entry out of the set together with everything tied to it: its place in the parent's
// list, its pending retries and its children. Callers pass false when they have deallocated the
// operation themselves. The call reaches itself again through RemoveServiceRef for children, which
// is why the manager's lock is recursive.
void BonjourManager::DropSocket(size_t index, bool deallocate)
{
    auto *socket = static_cast<BonjourSocket *>(sockets_.At(index).object);
    if (deallocate)
        DNSServiceRefDeallocate(socket->operation);
    if (debugDescriptors_)
        TraceWriteLarge(traces::kOperationRemoved, TraceThreadId(), static_cast<uint32_t>(index),
                        socket->Handle(), socket, socket->label);
    // A resolve that ends alone leaves its browse's list; otherwise the browse would later remove
    // an operation that no longer exists.
    if (socket->parent)
        if (BonjourSocket *owner = FindSocket(socket->parent)) {
            auto &list = owner->children;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (*it == socket->operation) {
                    list.erase(it);
                    break;
                }
        }
    // The system may give this number to the next socket. ProcessReady uses the list to discard
    // readiness that belonged to the old one.
    removedSockets_.push_back(socket->Handle());
    sockets_.Remove(socket->Handle());
    // Retries of its resolves are not made any more (the context is the browse's).
    const DNSServiceRef gone = socket->operation;
    pendingResolves_.erase(
        std::remove_if(pendingResolves_.begin(), pendingResolves_.end(),
                       [gone](const PendingResolve &retry) { return retry.parent == gone; }),
        pendingResolves_.end());
    // Children go last, when this entry has left the set: their own DropSocket then finds no
    // parent and leaves the list alone.
    const std::vector<DNSServiceRef> children = socket->children;
    // Freed on the DNS-SD thread between answers: a handler of this operation (or of a
    // resolve that shares the browse's context) may be running on it right now.
    dead_.emplace_back(socket);
    for (DNSServiceRef child : children)
        RemoveServiceRef(child);
}

void BonjourManager::RemoveServiceRef(DNSServiceRef operation)
{
    std::lock_guard<std::recursive_mutex> guard(managerLock_);
    DNSServiceRefDeallocate(operation);
    size_t index = 0;
    BonjourSocket *socket = FindSocket(operation, &index);
    if (!socket) {
        TraceWrite(traces::kOperationUnknown, TraceThreadId(), operation);
        return;
    }
    DropSocket(index, false);
}

// Without a wakeup pair the call is only traced, and the loop notices a change when its current
// wait ends.
void BonjourManager::Wake()
{
    if (wakeWrite_ < 0) {
        TraceWriteValue(traces::kWakeWithoutPair, TraceThreadId());
        return;
    }
    WakeLoop(wakeWrite_);
}

// Frees the parked objects and starts the resolves whose wait is over. Entries not yet due stay
// for a later pass.
void BonjourManager::OnLoopPass()
{
    dead_.clear();
    if (pendingResolves_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    // Due entries are moved out first, because ResolveInstance may append a new retry to
    // pendingResolves_, which would invalidate the iterator of a loop still running over it.
    std::vector<PendingResolve> due;
    for (auto it = pendingResolves_.begin(); it != pendingResolves_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        due.push_back(std::move(*it));
        it = pendingResolves_.erase(it);
    }
    for (const PendingResolve &retry : due) {
        // Its browse was cancelled meanwhile: nothing waits for the answer.
        if (!FindSocket(retry.parent))
            continue;
        ResolveInstance(retry.name.c_str(), retry.regtype.c_str(), retry.domain.c_str(),
                        retry.interfaceIndex, retry.parent, retry.context, retry.attempt);
    }
}

// Shortens the loop's wait to the earliest retry: with 5000 ms asked for and a retry due in 300
// ms, the result is 300. A retry already overdue gives 0, so the next pass comes at once.
int BonjourManager::PassTimeoutMs(int timeoutMs)
{
    const auto now = std::chrono::steady_clock::now();
    for (const PendingResolve &retry : pendingResolves_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(retry.due - now).count();
        timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(timeoutMs, left)));
    }
    return timeoutMs;
}

// Handles one ready operation per round and scans the set afresh for the next, because a handler
// may add or remove entries and shift the indexes. Each round takes a handle out of ready.read, so
// the rounds come to an end.
void BonjourManager::ProcessReady(SocketSet &set, ReadySets &ready)
{
    // The wakeup handle belongs to no operation. It is emptied, or it would stay readable and end
    // the next wait at once.
    if (wakeRead_ >= 0 && ready.read.erase(wakeRead_))
        DrainWakeup(wakeRead_);
    for (;;) {
        DNSServiceRef operation = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(managerLock_);
            // Comes before the scan: an operation added by the last handler may have got the
            // number of a closed socket. With the old readiness it would be processed with nothing
            // to read, and DNSServiceProcessResult would block the thread.
            for (int handle : removedSockets_)
                ready.read.erase(handle);
            removedSockets_.clear();
            dead_.clear();
            for (size_t i = 0; i < set.Count(); ++i) {
                const SocketSetEntry &entry = set.At(i);
                if ((entry.kind & kSocketWatchError) && ready.error.erase(entry.handle)) {
                    TraceWrite(traces::kOperationError, TraceThreadId(), entry.handle);
                    continue;
                }
                if (ready.read.erase(entry.handle)) {
                    operation = static_cast<BonjourSocket *>(entry.object)->operation;
                    if (debugDescriptors_)
                        TraceWrite(traces::kOperationReady, TraceThreadId(), entry.handle,
                                   static_cast<uint32_t>(i));
                    break;
                }
            }
        }
        if (!operation)
            break;
        // Reads the answer and calls the reply handler on this thread before it returns, so
        // oneShotDone_ now tells whether this operation is finished.
        const DNSServiceErrorType error = DNSServiceProcessResult(operation);
        const bool failed = error != kDNSServiceErr_NoError;
        if (failed)
            TraceWrite(traces::kProcessFailed, TraceThreadId(), operation, error);
        if (failed || oneShotDone_) {
            // The entry is looked up again, because the handler may have changed the set and the
            // index from the scan may be out of date.
            std::lock_guard<std::recursive_mutex> guard(managerLock_);
            size_t index = 0;
            // It may have been cancelled meanwhile; then it is gone already.
            if (FindSocket(operation, &index))
                DropSocket(index, true);
        }
        // Reset after each operation, or the next one, perhaps a browse meant to stay open, would
        // be dropped as finished.
        oneShotDone_ = false;
    }
    if (debugDescriptors_)
        for (int handle : ready.read)
            TraceWrite(traces::kOperationLeftReady, TraceThreadId(), handle);
}

// Checks that handles, objects and operations each occur once and that every entry's handle is
// that of its socket. It goes on after a bad entry, so one call traces them all.
bool BonjourManager::CheckConsistency(const SocketSet &set)
{
    std::set<int> handles;
    std::set<const void *> objects;
    std::set<DNSServiceRef> operations;
    bool good = true;
    for (size_t i = 0; i < set.Count(); ++i) {
        const SocketSetEntry &entry = set.At(i);
        const auto *socket = dynamic_cast<const BonjourSocket *>(entry.object);
        // The order matters: the test of socket stands before its uses, so an entry that is not a
        // BonjourSocket counts as bad and is not dereferenced.
        const bool fine =
            handles.insert(entry.handle).second && objects.insert(entry.object).second && socket &&
            operations.insert(socket->operation).second && socket->Handle() == entry.handle;
        if (!fine) {
            TraceWrite(traces::kSetInconsistent, TraceThreadId(), static_cast<uint32_t>(i),
                       entry.handle);
            good = false;
        }
    }
    return good;
}

// Entries of sockets_ need DropSocket, which also ends children and retries; an entry of another
// set is left to the base class.
void BonjourManager::RemoveDeadEntry(SocketSet &set, size_t index)
{
    if (&set == &sockets_)
        DropSocket(index, true);
    else
        DiscoveryManager::RemoveDeadEntry(set, index);
}

// Gives an empty text for an entry that is not a BonjourSocket, and also for operations added
// while debugDescriptors_ was off.
std::string BonjourManager::LabelOf(const SocketSetEntry &entry)
{
    const auto *socket = dynamic_cast<const BonjourSocket *>(entry.object);
    return socket ? socket->label : std::string();
}

} // namespace burrowd

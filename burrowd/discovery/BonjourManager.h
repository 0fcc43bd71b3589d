#pragma once

// Burrowd's DNS-SD manager: every DNS-SD operation is a BonjourSocket in the manager's
// socket set, which the DNS-SD thread's loop watches; when one is ready the loop calls
// ProcessReady, which lets zeldnssd run the answer handlers on that thread. Each answer
// becomes one call of the discovery core's result callback.

#include "DiscoveryManager.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace burrowd {

class BonjourManager;

struct BonjourCallbackContext
{
    explicit BonjourCallbackContext(BonjourManager *owner) : manager(owner) {}
    virtual ~BonjourCallbackContext() = default;
    BonjourManager *manager;
};

// A browse's subtype (at most 63 characters), reported with every answer of it.
struct ServiceBrowseContext : BonjourCallbackContext
{
    ServiceBrowseContext(BonjourManager *owner, const std::string &browsedSubtype);
    std::string subtype;
};

// The instance whose pointer record a query reconfirms (empty: any).
struct ReconfirmContext : BonjourCallbackContext
{
    ReconfirmContext(BonjourManager *owner, const std::string &name)
        : BonjourCallbackContext(owner), instance(name)
    {
    }
    std::string instance;
};

// One DNS-SD operation in the socket set. It is never read through Socket.
class BonjourSocket : public Socket
{
public:
    BonjourSocket(int handle, DNSServiceRef op, std::unique_ptr<BonjourCallbackContext> ctx,
                  std::string text)
        : Socket(handle), operation(op), context(std::move(ctx)), label(std::move(text))
    {
        // Nothing is ever sent through it either: an empty send queue makes the loop
        // wait only for it to be readable. Waiting for write readiness on a socket that
        // is always writable would spin the loop.
        Flush();
    }
    void OnError(int) override {}
    void OnMessage(MessageView &) override {}

    DNSServiceRef operation;
    std::unique_ptr<BonjourCallbackContext> context;
    DNSServiceRef parent = nullptr;
    std::vector<DNSServiceRef> children;
    std::string label;
};

class BonjourManager : public DiscoveryManager
{
public:
    BonjourManager();
    ~BonjourManager() override;

    DNSServiceRef Browse(const std::string &type, const std::string &subtype,
                         uint32_t interfaceIndex) override;
    void Cancel(DNSServiceRef operation) override;
    DNSServiceRef GetAddrInfo(const std::string &hostName, uint32_t interfaceIndex) override;
    bool RegisterAddressRecord(const std::string &hostLabel, const Ipv6Address &address) override;
    void QueryRecord(const std::string &instance, const std::string &type,
                     const std::string &subtype, const std::string &protocol,
                     const std::string &domain, uint32_t interfaceIndex) override;
    // The DNS-SD thread: makes the wake-up pair, signals started, runs the loop.
    void Run() override;
    bool Register(ServiceRegistration &registration, bool add, uint32_t interfaceIndex) override;
    void ProcessReady(SocketSet &set, ReadySets &ready) override;

    // Called once the wake-up pair exists (also after it failed).
    void SetStartedCallback(std::function<void()> started) { started_ = std::move(started); }
    bool OnDnsSdThread() const;
    size_t OperationCount();

    // Answer handlers (zeldnssd calls them on the DNS-SD thread).
    static void BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                            DNSServiceErrorType error, const char *name, const char *regtype,
                            const char *domain, void *context);
    static void ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                             DNSServiceErrorType error, const char *fullname,
                             const char *hosttarget, uint16_t port, uint16_t txtLen,
                             const unsigned char *txt, void *context);
    static void AddrInfoReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                              DNSServiceErrorType error, const char *hostname,
                              const struct sockaddr *address, uint32_t ttl, void *context);
    static void RegisterReply(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                              const char *name, const char *regtype, const char *domain,
                              void *context);
    static void RecordReply(DNSServiceRef connection, DNSRecordRef record, DNSServiceFlags flags,
                            DNSServiceErrorType error, void *context);
    static void QueryReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                           DNSServiceErrorType error, const char *fullname, uint16_t rrtype,
                           uint16_t rrclass, uint16_t rdlen, const void *rdata, uint32_t ttl,
                           void *context);

protected:
    void OnLoopPass() override;
    int PassTimeoutMs(int timeoutMs) override;
    bool CheckConsistency(const SocketSet &set) override;
    std::string LabelOf(const SocketSetEntry &entry) override;
    void RemoveDeadEntry(SocketSet &set, size_t index) override;

private:
    BonjourSocket *AddServiceRef(DNSServiceRef operation, DNSServiceRef parent,
                                 std::unique_ptr<BonjourCallbackContext> context,
                                 const std::string &label);
    void RemoveServiceRef(DNSServiceRef operation);
    // Manager lock held: takes the socket of an operation out of the set.
    void DropSocket(size_t index, bool deallocate);
    BonjourSocket *FindSocket(DNSServiceRef operation, size_t *index = nullptr);
    void Wake();
    // A resolve the DNS-SD layer refused for now: tried again a second later,
    // from the loop, while its browse is still open.
    struct PendingResolve
    {
        std::string name;
        std::string regtype;
        std::string domain;
        uint32_t interfaceIndex;
        DNSServiceRef parent;
        void *context;
        int attempt;
        std::chrono::steady_clock::time_point due;
    };
    void ResolveInstance(const char *name, const char *regtype, const char *domain,
                         uint32_t interfaceIndex, DNSServiceRef parent, void *context,
                         int attempt = 1);
    std::string Label(const char *format, ...) __attribute__((format(printf, 2, 3)));

    SocketSet sockets_;                                // manager lock
    std::vector<int> removedSockets_;                  // manager lock
    std::vector<std::unique_ptr<BonjourSocket>> dead_; // freed on the DNS-SD thread
    bool oneShotDone_ = false;                         // DNS-SD thread only
    std::vector<PendingResolve> pendingResolves_;      // manager lock
    std::string addressRecordName_;                    // manager lock
    std::function<void()> started_;
    std::thread::id thread_;

    // The hand-over from a registration's answer to the waiting Register.
    std::mutex registerLock_;
    std::condition_variable registerEvent_;
    DNSServiceRef registering_ = nullptr;
    bool registerAnswered_ = false;
    bool registerResult_ = false;
};

} // namespace burrowd

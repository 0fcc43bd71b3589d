#pragma once

// The DNS-SD side of the discovery: the abstract DiscoveryManager (its registration
// list and the socket loop of the DNS-SD thread), implemented by the BonjourManager.

#include "Socket.h"
#include "TunnelAddress.h"

#include <zeldnssd/zeldnssd.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace burrowd {

// Every DNS-SD answer reaches the discovery core through this callback.
using DiscoveryResultCallback = bool (*)(void *userData, const char *hostName, uint16_t port,
                                         const uint8_t *ipv6, uint32_t ipv4, const char *instance,
                                         const char *type, const char *subtype,
                                         const char *protocol, const std::string &txt, bool removed,
                                         uint32_t interfaceIndex);

// One service instance, found or registered.
struct ServiceInstance
{
    std::string name;
    std::string type;
    std::string subtype;
    uint16_t port = 0; // host byte order
    std::string protocol;
    std::string txt;
};

// One service registration in force (or being made), owned by the registration list.
struct ServiceRegistration : ServiceInstance
{
    DNSServiceRef operation = nullptr;
    const void *owner = nullptr; // a client session, the friendly-name observer, or none
    bool pending = false;        // being made (list lock)
    bool withdrawn = false;      // removed while it was being made (list lock)
};

// Descriptors a pass of a loop found ready.
struct ReadySets
{
    std::unordered_set<int> read;
    std::unordered_set<int> write;
    std::unordered_set<int> error;
};

class DiscoveryManager
{
public:
    DiscoveryManager();
    virtual ~DiscoveryManager();
    DiscoveryManager(const DiscoveryManager &) = delete;
    DiscoveryManager &operator=(const DiscoveryManager &) = delete;

    virtual DNSServiceRef Browse(const std::string &type, const std::string &subtype,
                                 uint32_t interfaceIndex) = 0;
    virtual void Cancel(DNSServiceRef operation) = 0;
    virtual DNSServiceRef GetAddrInfo(const std::string &hostName, uint32_t interfaceIndex) = 0;
    virtual bool RegisterAddressRecord(const std::string &hostLabel,
                                       const Ipv6Address &address) = 0;
    virtual void QueryRecord(const std::string &instance, const std::string &type,
                             const std::string &subtype, const std::string &protocol,
                             const std::string &domain, uint32_t interfaceIndex) = 0;
    virtual void Run() = 0;
    virtual bool Register(ServiceRegistration &registration, bool add, uint32_t interfaceIndex) = 0;
    virtual void ProcessReady(SocketSet &set, ReadySets &ready) = 0;

    // Registers a service for its owner; false when the owner already has one of this
    // type and subtype or when the DNS-SD registration fails. Blocks until the DNS-SD
    // answer (at most 5000 ms), so it never runs on the DNS-SD thread or a thread that
    // serves clients; registrations are made one at a time. Removing the owner's
    // registrations meanwhile does not wait for it.
    bool AddRegistration(const void *owner, uint32_t interfaceIndex, const std::string &name,
                         const std::string &type, const std::string &subtype,
                         const std::string &protocol, const std::string &txt, uint16_t port);
    bool RemoveRegistration(const void *owner, const std::string &type, const std::string &subtype);
    void RemoveRegistrationsOf(const void *owner);
    size_t RegistrationCount();

    // The DNS-SD thread's loop over the set (guarded by the manager lock); never returns.
    [[noreturn]] void RunSocketLoop(SocketSet &set);

    void SetResultCallback(DiscoveryResultCallback callback, void *userData);

protected:
    // Under the manager lock at the start of each pass of the loop.
    virtual void OnLoopPass() {}
    // Under the manager lock after OnLoopPass: the longest the loop may wait
    // for its descriptors before the next pass (at most timeoutMs).
    virtual int PassTimeoutMs(int timeoutMs) { return timeoutMs; }
    // Debug-descriptor mode: true when the set is consistent (traced otherwise).
    virtual bool CheckConsistency(const SocketSet &) { return true; }
    virtual std::string LabelOf(const SocketSetEntry &) { return std::string(); }
    // Takes an entry whose descriptor is no longer open out of the set (manager lock).
    virtual void RemoveDeadEntry(SocketSet &set, size_t index) { set.Remove(set.At(index).handle); }

    DiscoveryResultCallback callback_ = nullptr;
    void *userData_ = nullptr;
    std::recursive_mutex managerLock_;
    const bool debugDescriptors_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

private:
    void Deregister(const std::shared_ptr<ServiceRegistration> &registration);
    void RemoveDeadSockets(SocketSet &set);
    void TraceEntries(const SocketSet &set);

    std::mutex listLock_; // the registration list
    std::mutex addLock_;  // one registration at a time
    std::list<std::shared_ptr<ServiceRegistration>> registrations_;
};

} // namespace burrowd

#pragma once

// The process-wide memory of Burrowd's DNS-SD discovery and the fan-out point for peer
// events: the hosts found with their addresses and service instances, the browse
// requests with their observers, the peers' tunnel addresses announced by "tunnel"
// instances, and the peers' transport states; it forwards registrations to the DNS-SD
// manager's registration list.
//
// Observers are called with the core's locks held and must only queue work.

#include "DiscoveryManager.h"
#include "PeerEvents.h"
#include "TunnelAddress.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd {

// Transport states of a peer, with the names written into the trace.
enum TransportState : uint32_t
{
    kTransportDisconnected = 0,
    kTransportUnknown = 1,
    kTransportUsb = 2,
    kTransportWifi = 3,
    kTransportCellular = 4
};
const char *TransportStateName(uint32_t state);

class Observer
{
public:
    virtual ~Observer() = default;
    // ipv6: none when the host has no IPv6 address; port in host byte order; removed:
    // the instance is gone. The references are valid only during the call.
    virtual void OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                           const std::string &instance, const std::string &type,
                           const std::string &subtype, uint16_t port, const std::string &protocol,
                           const std::string &txt, bool removed, uint32_t interfaceIndex) = 0;
};

class TransportObserver
{
public:
    virtual ~TransportObserver() = default;
    virtual void OnTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                             uint8_t attribute2) = 0;
};

class ConnProgressObserver
{
public:
    virtual ~ConnProgressObserver() = default;
    virtual void OnConnProgress(const Ipv6Address &peer, uint32_t value1, uint32_t value2,
                                uint32_t value3, uint32_t value4) = 0;
};

struct DiscoveredHost
{
    std::string name;
    Ipv6Address ipv6{}; // all zero: none
    uint32_t ipv4 = 0;  // network byte order; 0: none
    uint32_t interfaceIndex = 0;
    DNSServiceRef addressLookup = nullptr;
    std::list<ServiceInstance> instances;
};

class DiscoveryCore : public PeerEvents
{
public:
    // The core (created on first use, never destroyed).
    static DiscoveryCore &Instance();

    // Creates the DNS-SD manager and starts the DNS-SD thread; returns once the thread
    // is ready. Called once.
    void StartDiscoveryThread();
    DiscoveryManager *Manager() { return manager_; }

    // Every answer of the DNS-SD manager (DNS-SD thread).
    bool OnDiscoveryResult(const char *hostName, uint16_t port, const uint8_t *ipv6, uint32_t ipv4,
                           const char *instance, const char *type, const char *subtype,
                           const char *protocol, const std::string &txt, bool removed,
                           uint32_t interfaceIndex);

    bool AddBrowse(uint32_t interfaceIndex, Observer *observer, const std::string &type,
                   const std::string &subtype);
    void RemoveBrowse(Observer *observer, const std::string &type, const std::string &subtype,
                      uint32_t interfaceIndex);
    void RemoveObserver(Observer *observer);

    bool RegisterService(const void *owner, uint32_t interfaceIndex, const std::string &name,
                         const std::string &type, const std::string &subtype,
                         const std::string &protocol, const std::string &txt, uint16_t port);
    bool UnregisterService(const void *owner, const std::string &type, const std::string &subtype);

    // PeerEvents
    void AddPeerReference(const Ipv6Address &peer) override;
    void ReleasePeerReference(const Ipv6Address &peer) override;
    void RequeryPeerServices(const Ipv6Address &peer) override;
    void RefreshPeerServices(const Ipv6Address &peer) override;
    void SetPeerTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                          uint8_t attribute2) override;
    void NotifyConnectionProgress(const Ipv6Address &peer, uint32_t value1, uint32_t value2,
                                  uint32_t value3, uint32_t value4) override;

    void AddTransportObserver(TransportObserver *observer);
    void RemoveTransportObserver(TransportObserver *observer);

    void AddConnProgressObserver(ConnProgressObserver *observer);
    void RemoveConnProgressObserver(ConnProgressObserver *observer);

    // Counts for tests and traces.
    size_t HostCount();
    size_t BrowseCount();
    bool PeerAddressCounts(const Ipv6Address &peer, int &announcements, int &references);

private:
    DiscoveryCore() = default;

    struct BrowseRequest
    {
        std::string type;
        std::string subtype;
        uint32_t interfaceIndex = 0;
        DNSServiceRef browse = nullptr;
        std::vector<Observer *> observers;
    };
    struct PeerAddressEntry
    {
        std::string hostName;
        Ipv6Address address;
        int announcements = 0;
        int references = 0;
    };
    struct PeerTransportState
    {
        uint32_t state;
        uint8_t attribute1;
        uint8_t attribute2;
        Ipv6Address address;
    };

    void PurgeServices(const std::string &type, const std::string &subtype,
                       uint32_t interfaceIndex);
    void NotifyObservers(const DiscoveredHost &host, const ServiceInstance *instance, bool removed);
    void NotifyRequest(const BrowseRequest &request, const DiscoveredHost &host,
                       const ServiceInstance &instance, bool removed);
    void AddPeerAddress(const std::string &hostName, const std::string &instance);
    void RemovePeerAddress(const std::string &instance);
    PeerAddressEntry *FindPeer(const Ipv6Address &peer);
    bool CopyPeerHost(const Ipv6Address &peer, std::string &hostName);

    DiscoveryManager *manager_ = nullptr;
    std::recursive_mutex browseLock_;
    std::recursive_mutex hostLock_;
    std::recursive_mutex peerLock_;
    std::recursive_mutex transportLock_;
    std::recursive_mutex progressLock_;
    std::list<std::unique_ptr<BrowseRequest>> browses_;
    std::list<DiscoveredHost> hosts_;
    std::list<PeerAddressEntry> peers_;
    std::vector<TransportObserver *> transportObservers_;
    std::vector<PeerTransportState> transports_;
    std::vector<ConnProgressObserver *> progressObservers_;
};

} // namespace burrowd

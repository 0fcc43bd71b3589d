// The Meshkeeper object (/com/vantor/Meshkeeper): the advised clients' cookie
// table and the requests, each a thin call into the peer manager.
//
// Cookies are 1, 2, 3, ... and each belongs to the bus connection that
// advised it: only that connection, or another of the same process, may
// unadvise it or browse with it. When a client's unique name loses its owner
// its cookies are dropped and its browses stopped, so that the peer manager
// holds nothing of it any more.
#pragma once

#include "com.vantor.Meshkeeper_adaptor.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "rpc_client.h"
#include "service_monitor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class device_objects;

class meshkeeper_object final
    : public sdbus::AdaptorInterfaces<com::vantor::Meshkeeper::IMeshkeeper_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper2_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper3_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper4_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper5_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper6_adaptor>
{
public:
    using client_ptr = std::shared_ptr<peer_manager_rpc_client_dbus>;

    meshkeeper_object(sdbus::IConnection &connection, device_objects &devices,
                      peer_manager_rpc_client_dbus::limits client_limits = {});
    ~meshkeeper_object();

    // The advised clients in ascending cookie order, for one fan-out.
    void for_each_client(const std::function<void(peer_manager_rpc_client_dbus &)> &visit);

    // Drops every cookie that the unique name owner advised and stops every
    // browse made with one of them (given back or not).
    void drop_owner(const std::string &owner);

    device_objects &devices() { return devices_; }

private:
    // IMeshkeeper
    std::string WorkstationRootCertificate() override;
    std::string WorkstationEcoID() override;
    void AddManualPairing(const std::string &pin, const std::string &type,
                          const std::string &pemCertificate) override;
    void RemoveManualPairing(const std::string &pin) override;
    std::vector<sdbus::ObjectPath> PeerDevices() override;
    std::vector<sdbus::ObjectPath> VEXIDPrincipalPeerDevices(const std::string &hash) override;
    std::string WorkstationIpV6Address() override;
    sdbus::ObjectPath WorkstationService(const std::string &serviceUid) override;
    sdbus::ObjectPath GetPeerDeviceByPin(const std::string &deviceUid) override;
    // Answered from slow_requests_: the look-up may wait for the tunnel service.
    void GetPeerDeviceByIpV6(sdbus::Result<> &&result, std::vector<uint8_t> ipv6Addr) override;
    // Answered from slow_requests_: enabling may wait for the tunnel service.
    void EnableVEXIDPeerToPeerLink(sdbus::Result<> &&result, std::string hash,
                                   int16_t enable) override;
    std::vector<std::string> EnabledPeerToPeerLinkVEXIDs() override;
    void SetWorkstationFriendlyName(const std::string &Name) override;
    std::string GetWorkstationFriendlyName() override;
    void RegisterWanP2PService(const std::string &, const std::string &, const std::string &,
                               const int16_t &, const std::vector<uint8_t> &,
                               const std::string &) override;
    int32_t Advise(const sdbus::ObjectPath &client) override;
    void Unadvise(const int32_t &cookie) override;
    std::vector<sdbus::ObjectPath> RefreshPeerDevices(const std::string &hash) override;
    // IMeshkeeper2
    void BlacklistDevice(const std::string &deviceid, const int16_t &blacklist) override;
    // IMeshkeeper3
    void RegisterP2PService(const std::string &Name, const std::string &protocol,
                            const int16_t &port, const std::vector<uint8_t> &txtdata,
                            const int32_t &flags, const std::string &monitor) override;
    void StartBrowseP2PService(const std::string &Name, const int32_t &adviseCookie) override;
    void StopBrowseP2PService(const std::string &Name, const int32_t &adviseCookie) override;
    std::tuple<std::string, std::string>
    GenerateP2PCertificate(const std::string &commonName) override;
    // IMeshkeeper4
    std::string GetP2pDiagnosticInfo() override;
    // IMeshkeeper5
    void RequestPeerDeviceRefresh(const std::string &hash) override;
    // IMeshkeeper6
    void VerifyStatus() override;
    std::tuple<int16_t, int32_t, int32_t, int32_t>
    GetTunnelTransport(const std::string &uid) override;

    // The unique name of the connection whose call is being served.
    std::string caller() const;
    // True when that connection advised client, or belongs to its process.
    bool caller_owns(const peer_manager_rpc_client_dbus &client);
    // The client of cookie when the caller advised it; logs and fails otherwise.
    client_ptr browsing_client(const char *method, int32_t cookie);
    template <typename list> std::vector<sdbus::ObjectPath> publish(const list &devices);

    device_objects &devices_;
    const peer_manager_rpc_client_dbus::limits client_limits_;
    logging::logger_type log_;

    std::mutex cookies_lock_;
    std::map<int32_t, client_ptr> cookies_;
    int32_t next_cookie_ = 1;
    // The browses the peer manager holds a client for; under cookies_lock_.
    struct browse
    {
        client_ptr client;
        std::string service;
    };
    std::vector<browse> browses_;

    // Runs request on slow_requests_ and answers the call from there: no
    // results when it succeeds; E_FAIL, with failure_line logged, when not.
    void answer_from_worker(sdbus::Result<> &&result, const char *failure_line,
                            std::function<bool(peer_manager_rpc_server_notify &)> request);

    // One thread for the requests that may wait long, in the order they came,
    // so that the bus loop serves every other call meanwhile. Requests still
    // queued when the object goes are not run.
    zel::devedaz_utility::executor slow_requests_{1};

    // Last, so that its thread ends before anything else of this object goes.
    service_monitor monitor_;
};

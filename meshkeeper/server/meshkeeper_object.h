// The Meshkeeper object (/com/vantor/Meshkeeper): the advised clients' cookie
// table and the requests, each a thin call into the peer manager.
//
// Cookies are 1, 2, 3, ... and each belongs to the bus connection that
// advised it: only that connection, or another of the same process, may
// unadvise it or browse with it. A connection advises at most
// kAdvisesPerConnection clients and all together at most kAdvisesInTotal; an
// Advise beyond is refused with org.freedesktop.DBus.Error.LimitsExceeded.
// When a client's unique name loses its owner its cookies are dropped and its
// browses stopped, so that the peer manager holds nothing of it any more; the
// same happens to a client that stops reading its callbacks.
//
// Requests that wait on another program or service are answered from the
// request workers; those that hand out device objects from the events'
// thread (see raise), as device objects are made off the bus loop (the
// sign-in objects' principal objects too, see sign_in_objects.h); those that
// store settings are answered once the settings are on the disk.
#pragma once

#include "com.vantor.Meshkeeper_adaptor.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "request_workers.h"
#include "rpc_client.h"
#include "service_monitor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

class device_objects;

class meshkeeper_object final
    : public sdbus::AdaptorInterfaces<com::vantor::Meshkeeper::IMeshkeeper_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper2_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper3_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper4_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper5_adaptor,
                                      com::vantor::Meshkeeper::IMeshkeeper6_adaptor>,
      public std::enable_shared_from_this<meshkeeper_object>
{
public:
    using client_ptr = std::shared_ptr<peer_manager_rpc_client_dbus>;

    static constexpr std::size_t kAdvisesPerConnection = 32;
    static constexpr std::size_t kAdvisesInTotal = 256;

    // channel carries the callbacks; workers answer the requests that wait.
    // Both outlive the object.
    meshkeeper_object(sdbus::IConnection &connection, device_objects &devices,
                      std::shared_ptr<callback_channel> channel, request_workers &workers,
                      peer_manager_rpc_client_dbus::limits client_limits = {});
    ~meshkeeper_object();

    // The advised clients in ascending cookie order, for one fan-out.
    void for_each_client(const std::function<void(peer_manager_rpc_client_dbus &)> &visit);

    // Drops every cookie that the unique name owner advised and stops every
    // browse made with one of them (given back or not).
    void drop_owner(const std::string &owner);
    // The same for the client of one cookie, which stopped reading.
    void drop_cookie(std::int32_t cookie);
    // Every advised client gets no more events (the program is ending); an
    // event under way on the events' thread is delivered first.
    void stop_clients();

    // Runs job on the events' thread of its own, after every job handed over
    // before it. The threads that raise events hold the peer manager's locks,
    // while the bus loop may be serving a call that waits for one of them: they
    // never wait for the bus (to make or remove a device's object, to send a
    // callback) themselves. No job runs once the clients were stopped.
    void raise(std::function<void()> job);
    // Answers result on the events' thread (see raise) with what work returns
    // there (a tuple of the results); an sdbus::Error it throws is the answer
    // instead. For the requests that hand out device objects, and those of
    // the sign-in objects that hand out principal objects.
    template <typename... Results, typename Work>
    void answer_in_order(sdbus::Result<Results...> &&result, Work work)
    {
        auto reply = std::make_shared<sdbus::Result<Results...>>(std::move(result));
        raise([reply, work = std::move(work)] {
            try {
                const std::tuple<Results...> values = work();
                std::apply([&](const auto &...value) { reply->returnResults(value...); }, values);
            } catch (const sdbus::Error &error) {
                reply->returnError(error);
            }
        });
    }

    device_objects &devices() { return devices_; }

private:
    // IMeshkeeper. Methods taking a Result answer from the request workers or
    // once what they stored is on the disk.
    void WorkstationRootCertificate(sdbus::Result<std::string> &&result) override;
    std::string WorkstationEcoID() override;
    void AddManualPairing(sdbus::Result<> &&result, std::string pin, std::string type,
                          std::string pemCertificate) override;
    void RemoveManualPairing(sdbus::Result<> &&result, std::string pin) override;
    void PeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result) override;
    void VEXIDPrincipalPeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result,
                                   std::string hash) override;
    void WorkstationIpV6Address(sdbus::Result<std::string> &&result) override;
    sdbus::ObjectPath WorkstationService(const std::string &serviceUid) override;
    void GetPeerDeviceByPin(sdbus::Result<sdbus::ObjectPath> &&result,
                            std::string deviceUid) override;
    void GetPeerDeviceByIpV6(sdbus::Result<> &&result, std::vector<uint8_t> ipv6Addr) override;
    void EnableVEXIDPeerToPeerLink(sdbus::Result<> &&result, std::string hash,
                                   int16_t enable) override;
    std::vector<std::string> EnabledPeerToPeerLinkVEXIDs() override;
    void SetWorkstationFriendlyName(sdbus::Result<> &&result, std::string Name) override;
    std::string GetWorkstationFriendlyName() override;
    void RegisterWanP2PService(const std::string &, const std::string &, const std::string &,
                               const int16_t &, const std::vector<uint8_t> &,
                               const std::string &) override;
    int32_t Advise(const sdbus::ObjectPath &client) override;
    void Unadvise(const int32_t &cookie) override;
    void RefreshPeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result,
                            std::string hash) override;
    // IMeshkeeper2
    void BlacklistDevice(sdbus::Result<> &&result, std::string deviceid,
                         int16_t blacklist) override;
    // IMeshkeeper3
    void RegisterP2PService(sdbus::Result<> &&result, std::string Name, std::string protocol,
                            int16_t port, std::vector<uint8_t> txtdata, int32_t flags,
                            std::string monitor) override;
    void StartBrowseP2PService(sdbus::Result<> &&result, std::string Name,
                               int32_t adviseCookie) override;
    void StopBrowseP2PService(sdbus::Result<> &&result, std::string Name,
                              int32_t adviseCookie) override;
    void GenerateP2PCertificate(sdbus::Result<std::string, std::string> &&result,
                                std::string commonName) override;
    // IMeshkeeper4
    void GetP2pDiagnosticInfo(sdbus::Result<std::string> &&result) override;
    // IMeshkeeper5
    void RequestPeerDeviceRefresh(const std::string &hash) override;
    // IMeshkeeper6
    void VerifyStatus() override;
    void GetTunnelTransport(sdbus::Result<int16_t, int32_t, int32_t, int32_t> &&result,
                            std::string uid) override;

    // The unique name of the connection whose call is being served.
    std::string caller() const;
    // True when that connection advised client, or belongs to its process.
    bool caller_owns(const peer_manager_rpc_client_dbus &client);
    // The client of cookie when the caller advised it; logs and fails otherwise.
    client_ptr browsing_client(const char *method, int32_t cookie);
    template <typename list> std::vector<sdbus::ObjectPath> publish(const list &devices);
    // Drops the cookies for which gone is true (and stops their browses);
    // why ends the log lines.
    void drop(const std::function<bool(const peer_manager_rpc_client_dbus &)> &gone,
              const std::string &why);

    device_objects &devices_;
    const std::shared_ptr<callback_channel> channel_;
    request_workers &workers_;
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

    // The events' thread (see raise); it ends before the table above goes.
    zel::devedaz_utility::executor events_{1};

    // Last, so that its thread ends before anything else of this object goes.
    service_monitor monitor_;
};

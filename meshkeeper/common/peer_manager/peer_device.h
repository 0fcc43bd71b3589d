// Meshkeeper's record of one paired phone or tablet: its identity, its two ways
// of being paired (through an account principal, or manually) with their
// certificates, its tunnel address, the workstation services enabled for it,
// its transport state and the services seen on it. A valid record writes every
// persisted change through to its stored configuration.
//
// Shared by the peer manager's device table, jobs in flight and the objects
// handed to clients; every member is guarded by the record's own lock, taken
// after the peer manager's device lock.
#pragma once

#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "peer_manager/p2p_service.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class peer_device_configuration;

class peer_device
{
public:
    using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
    using address = zel::devedaz_utility::ipv6_address;
    using sighting_ptr = std::shared_ptr<discovered_p2p_service>;

    struct transport_state
    {
        bool connected = false;
        std::int32_t transport = 0; // an eTunnelTransport
        bool lan = false;
    };

    // Loads the saved device of that pin and validates it. A device that cannot be
    // loaded or does not validate stays invalid; nothing is thrown.
    explicit peer_device(const std::string &pin);
    // A new device. When it validates, its configuration is created and written
    // (all but the OS version and the address); either certificate may be empty.
    peer_device(const std::string &pin, const std::string &type, std::uint32_t hardware_id,
                const std::string &friendly_name, const std::string &os_version,
                const address &ipv6_address, const std::string &vexid_ecoid_hash,
                certificate_ptr vexid_certificate, certificate_ptr manual_pairing_certificate);
    virtual ~peer_device() = default;

    peer_device(const peer_device &) = delete;
    peer_device &operator=(const peer_device &) = delete;

    // A device is valid with a pin and either a manual-pairing certificate or an
    // ecoid hash with its account certificate. A failing check leaves the flag.
    bool validate();
    // Clears the flag and deletes the stored device with its certificates; later
    // changes stay in memory.
    void invalidate();
    bool is_valid() const;

    std::string get_pin() const;
    // The text that log lines name the device by: its pin.
    std::string get_id() const;
    std::string get_type() const;
    std::string get_friendly_name() const;
    std::string get_os_version() const;
    std::uint32_t get_hardware_id() const;
    address get_ipv6_address() const;
    std::string get_vexid_ecoid_hash() const;
    certificate_ptr get_vexid_certificate() const;
    certificate_ptr get_manual_pairing_certificate() const;
    bool is_manually_paired() const;
    bool is_connected() const;
    transport_state get_transport_state() const;
    std::set<std::string> enabled_workstation_services() const;
    // False for a null uid.
    bool is_workstation_service_enabled(const char *uid) const;

    void set_type(const std::string &type);
    void set_friendly_name(const std::string &name);
    void set_os_version(const std::string &version);
    void set_hardware_id(std::uint32_t id);
    void set_manual_pairing_certificate(const certificate_ptr &certificate);
    void clear_manual_pairing_certificate();
    void set_vexid_pairing(const std::string &ecoid_hash, const certificate_ptr &certificate);
    void clear_vexid_pairing();
    // Kept in memory only; logs the change when the address or scope differs.
    void set_ipv6_address(const address &ipv6_address);

    // The certificate that derives the device's address (account first); when
    // the address is unspecified or derived from neither, the account
    // certificate, else the manual one.
    certificate_ptr primary_certificate() const;
    // True when the account or the manual-pairing certificate derives address.
    bool has_certificate_for_address(const address &ipv6_address) const;

    // Records the change, stores it and tells the workstation service of that
    // uid. A null or malformed uid is refused with a log line.
    void enable_workstation_service(const char *uid, bool enable);

    // transport and lan are kept only while connected.
    void update_transport(bool connected, std::int32_t transport, bool lan);

    // Files a sighting under its service name: adds it when new at its address
    // and seen, removes this very object when its flags became 0.
    void update_peer_service(const sighting_ptr &sighting);
    bool has_wan_sighting_at(const address &ipv6_address) const;
    // The device's own address, or the address of any sighting.
    bool knows_address(const address &ipv6_address) const;
    std::set<address> sighting_addresses() const;
    // The sightings filed, by service name, each list in the order seen.
    std::map<std::string, std::list<sighting_ptr>> peer_services() const;

    std::vector<p2p_service_info> get_pending_wan_services() const;
    void set_pending_wan_services(const std::vector<p2p_service_info> &services);
    void clear_pending_wan_services();

private:
    bool validate_locked();
    bool derives_locked(const certificate_ptr &certificate, const address &ipv6_address) const;

    std::shared_ptr<peer_device_configuration> configuration_;
    mutable logging::logger_type log_;
    address ipv6_address_;
    std::map<std::string, std::list<sighting_ptr>> peer_services_;
    certificate_ptr vexid_certificate_;
    certificate_ptr manual_pairing_certificate_;
    std::string type_;
    std::string pin_;
    std::string vexid_ecoid_hash_;
    std::string friendly_name_;
    std::string os_version_;
    std::set<std::string> enabled_workstation_services_;
    mutable std::shared_mutex lock_;
    bool valid_ = false;
    std::uint32_t hardware_id_ = 0;
    bool connected_ = false;
    bool lan_ = false;
    std::int32_t transport_ = 0;
    std::vector<p2p_service_info> pending_wan_services_;
};

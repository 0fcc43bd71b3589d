// Meshkeeper's record of one paired phone or tablet, loaded from the
// configuration store. This is the part that the store's device list needs: the
// load constructor, validation and the getters of the stored values.
#pragma once

#include "crossplatform/certificates/x509_certificate.h"
#include "logging/logging.h"

#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

class peer_device_configuration;

class peer_device
{
public:
    using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;

    // Loads the saved device of that pin and validates it. A device that cannot be
    // loaded or does not validate stays invalid; nothing is thrown.
    explicit peer_device(const std::string &pin);
    virtual ~peer_device() = default;

    peer_device(const peer_device &) = delete;
    peer_device &operator=(const peer_device &) = delete;

    // A device is valid with a pin and either a manual-pairing certificate or an
    // ecoid hash with its account certificate.
    bool validate();
    bool is_valid() const;

    std::string get_pin() const;
    // The text that log lines name the device by: its pin.
    std::string get_id() const;
    std::string get_type() const;
    std::string get_friendly_name() const;
    std::string get_os_version() const;
    std::uint32_t get_hardware_id() const;
    std::string get_vexid_ecoid_hash() const;
    certificate_ptr get_vexid_certificate() const;
    certificate_ptr get_manual_pairing_certificate() const;
    std::set<std::string> enabled_workstation_services() const;

private:
    std::shared_ptr<peer_device_configuration> configuration_;
    logging::logger_type log_;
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
};

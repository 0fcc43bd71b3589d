// The stored values and pairing certificates of one paired device. A device may
// hold one certificate per pairing type: "vexid" (through an account principal)
// and "manual"; the store keeps their fingerprints, the certificates themselves
// lie in the certificate store "ZELP2PSTORE".
#pragma once

#include "crossplatform/certificates/x509_certificate.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class peer_device_configuration
{
public:
    using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;

    // Makes the key of a new device (an existing one is reused); null on failure
    // or for a malformed pin.
    static std::shared_ptr<peer_device_configuration> create(const std::string &pin);
    // Opens a saved device, converting the older single-certificate layout; null
    // when there is none or the pin is malformed.
    static std::shared_ptr<peer_device_configuration> load(const std::string &pin);

    virtual ~peer_device_configuration() = default;

    // Deletes both pairing certificates and the device key.
    virtual void remove() = 0;
    virtual std::string get_pin() = 0;
    virtual void set_type(const std::string &type) = 0;
    virtual std::string get_type() = 0;
    virtual void set_friendly_name(const std::string &name) = 0;
    virtual std::string get_friendly_name() = 0;
    virtual void set_os_version(const std::string &version) = 0;
    virtual std::string get_os_version() = 0;
    virtual void set_hardware_id(std::uint32_t id) = 0;
    // 0 when unset.
    virtual std::uint32_t get_hardware_id() = 0;
    // An empty hash or a null certificate removes the account pairing.
    virtual void set_vexid_pairing(const std::string &ecoid_hash,
                                   const certificate_ptr &certificate) = 0;
    virtual std::string get_vexid_ecoid_hash() = 0;
    virtual certificate_ptr get_vexid_certificate() = 0;
    // A null certificate removes the manual pairing.
    virtual void set_manual_pairing_certificate(const certificate_ptr &certificate) = 0;
    virtual certificate_ptr get_manual_pairing_certificate() = 0;
    virtual void set_workstation_service_enabled(const char *service, bool enabled) = 0;
    virtual bool get_workstation_service_enabled(const char *service) = 0;
    virtual std::set<std::string> get_enabled_workstation_services() = 0;
};

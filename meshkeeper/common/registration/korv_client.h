// The workstation's client of the registration service bridge: registers the
// workstation as a device of the signed-in account, publishes its certificate and
// its DNS records, and reads the account's other devices, their certificates and
// their records. Every operation is one synchronous property request through the
// account's profile, which maps the URN to a REST resource and refreshes the
// service token; bodies are built here and replies parsed with libxml2.
#pragma once

#include "account/vexid_result.h"
#include "logging/logging.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace vexidex {
class vexid_profile_ex;
}

namespace korv {

struct peer_device_information
{
    std::string device_id;
    std::string type;
};

// One DNS resource record as the service keeps it ("p2pService").
struct p2p_service_record
{
    std::string id;
    std::uint32_t lease_time = 0;
    std::string name;
    std::uint16_t record_class = 0;
    std::uint16_t record_type = 0;
    std::vector<unsigned char> data;
};

struct device_registration
{
    std::string device_type;
    std::string os_version;
    std::string app_version;
    std::string push_address;
};

// Whether an id read from the service may become part of a URN, a request path,
// a header line or a log line: 1 to 128 letters, digits, "-", "_" and ".", and
// neither "." nor "..".
bool is_acceptable_id(const std::string &id);

// Replies longer than this are not parsed.
constexpr std::size_t max_reply_length = 1024 * 1024;

class korv_client
{
public:
    korv_client(std::shared_ptr<vexidex::vexid_profile_ex> profile, std::string device_id);
    virtual ~korv_client();
    korv_client(const korv_client &) = delete;
    korv_client &operator=(const korv_client &) = delete;

    const std::string &device_id() const { return device_id_; }

    vexid_result get_peer_certificate(const std::string &peer_id, std::string &certificate);
    vexid_result update_client_certificate(const std::string &certificate);
    vexid_result delete_client_certificate();
    // Appends the account's devices other than this one (and other than desktops
    // unless include_desktops); out is not cleared first.
    vexid_result get_peer_devices(std::vector<std::shared_ptr<peer_device_information>> &out,
                                  bool include_desktops);
    vexid_result add_client_services(const std::vector<p2p_service_record> &services);
    vexid_result remove_client_service(const std::string &entry_id);
    vexid_result remove_all_client_services();
    // Appends the peer's records; vexid_no_content when it has none.
    vexid_result get_peer_services(const std::string &peer_id,
                                   std::vector<p2p_service_record> &out);
    vexid_result register_client(const device_registration &registration);
    vexid_result unregister_client();
    vexid_result delete_peer_certificate(const std::string &peer_id);
    vexid_result unregister_peer(const std::string &peer_id);

    // The request bodies, exactly as sent.
    static std::string certificate_body(const std::string &certificate);
    static std::string services_body(const std::vector<p2p_service_record> &services);
    static std::string registration_body(const std::string &ecoid,
                                         const device_registration &registration);

protected:
    // Where the service's replies come from: the account profile's property
    // requests. A subclass may answer in their place.
    virtual vexid_result get_reply(const std::string &urn, std::string &reply);
    virtual std::string account_ecoid();

private:
    // Logs "[operation] korv call failed. Error: 0x.." unless result is success.
    vexid_result checked(const char *operation, vexid_result result);
    // False (logged) when a peer id is not acceptable.
    bool acceptable_peer(const char *operation, const std::string &peer_id);

    std::shared_ptr<vexidex::vexid_profile_ex> profile_;
    std::string device_id_;
    logging::logger_type logger_;
};

} // namespace korv
} // namespace zel

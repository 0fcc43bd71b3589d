// The URN property model both profile flavours share: which URN names which
// registration resource, the REST request that reads or changes it, and what the
// answer's status means.
#pragma once

#include "account/registration_transport.h"
#include "account/vexid_result.h"

#include <string>

namespace vexid {
namespace urn {

enum class operation
{
    get,
    put,
    post,
    remove,
};

// The resource kinds, in the order the patterns are tried.
enum class resource
{
    certificate,      // urn:vexid:device:ID:certificate[:value]
    service_add,      // urn:vexid:device:ID:p2pservice
    service_entry,    // urn:vexid:device:ID:p2pservice:ENTRY[:value]
    service_remove,   // urn:vexid:device:ID:p2pservice[:list]
    device_services,  // urn:vexid:device:ID:p2pservice[:list][options]
    account_services, // urn:vexid:ecoid:ECOID:p2pservice[:list][options]
    account_devices,  // urn:vexid:ecoid:ECOID:device[:list][:bridge:VALUE]
    registration,     // urn:vexid:device:ID
};

struct rest_request
{
    resource kind = resource::registration;
    const char *method = "GET";
    // Below the registration base URL, starting with "/".
    std::string path;
};

// The account value a URN names (urn:vexid:NAME[:value]); false when it names none.
bool account_value_name(const std::string &urn, std::string &name);

// Maps a URN to its request. vexid_success with the request; the operation's
// no-match code (get 5, put and delete 16, post 17) when no accepted pattern
// matches; vexid_bad_input for a URN that holds control characters or whose ids
// would leave their path segment ("", ".", ".."). Ids are percent-encoded.
vexid_result map_request(operation op, const std::string &urn, rest_request &request);

// Whether a text holds no control characters, so that it can stand in a URL or a
// header line as it is.
bool is_plain_text(const std::string &text);

// The result of a final HTTP status (or no_http_status) for a request.
vexid_result status_result(const rest_request &request, int status, account_flavour flavour);

} // namespace urn
} // namespace vexid

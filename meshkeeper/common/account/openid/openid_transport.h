// The process-wide settings of the OpenID flavour's own transfers (discovery,
// association, check_authentication). Each profile's initialize writes them; the
// profile initialised last decides for every OpenID transfer of the process.
#pragma once

#include "account/curl_transfer.h"
#include "account/openid/openid_message.h"

#include <string>

namespace vexid {
namespace openid {

struct openid_transport_settings
{
    perform_function perform_hook = nullptr;
    std::string ca_file;
    bool allow_self_signed = false;
    bool verbose = false;
    curl_debug_callback debug_callback = nullptr;
    // The debug callback's data: sign-in transfers never dump their bodies.
    trace_target debug_target;
    std::string user_agent;
};

void set_openid_transport_settings(const openid_transport_settings &settings);
openid_transport_settings get_openid_transport_settings();

// The options of every OpenID transfer: redirects (at most 5, https only, as is
// the first URL), DNS cache time-out 120 s, the user agent ("VEXIDDevedazLibrary/1.0"
// when empty), a 20 s time-out, the self-sign switch, the CA file, the trace when
// verbose, close-on-exec sockets. Returns the first failing code.
CURLcode openid_transport_options(CURL *handle);
// Performs through the process-wide perform hook when one is set; otherwise sets
// the URL and performs.
CURLcode openid_perform(CURL *handle, const std::string &url);

// A direct request (associate, check_authentication): request as an
// "openid."-prefixed form POST to provider_url, the key-value reply into out.
// Throws rp::exception_curl for any transfer failure (with libcurl's code) and
// rp::bad_input for a reply that is not key-value form or exceeds
// max_message_size. out holds the reply of any HTTP status (OpenID errors come as 400).
void openid_direct_request(openid_fields &out, const openid_fields &request,
                           const std::string &provider_url);

// A discovery document as fetched: the body (at most max_discovery_document
// bytes), its Content-Type, the X-XRDS-Location header and the URL after redirects.
struct fetched_document
{
    long status = 0;
    std::string body;
    std::string content_type;
    std::string xrds_location;
    std::string final_url;
};
// GETs url for discovery, asking for XRDS; throws rp::exception_curl when the
// transfer fails or the body exceeds the bound.
void openid_fetch(const std::string &url, fetched_document &out);

} // namespace openid
} // namespace vexid

// The process-wide settings of the OpenID flavour's own transfers (discovery,
// association, check_authentication). Each profile's initialize writes them; the
// profile initialised last decides for every OpenID transfer of the process.
#pragma once

#include "account/curl_transfer.h"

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

} // namespace openid
} // namespace vexid

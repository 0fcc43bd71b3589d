// OpenID discovery of an identifier: Yadis (an XRDS document, found by its
// content type, the X-XRDS-Location header or the page's meta element), then the
// HTML-link fallback. Every fetch goes through the OpenID transport (https only).
#pragma once

#include "account/openid/discovery_documents.h"

#include <string>
#include <vector>

namespace vexid {
namespace openid {

// An identifier without a scheme gets "https://"; the fragment is dropped.
std::string normalize_identifier(const std::string &identifier);

// The endpoints of identifier, best first; claimed identifiers are the URL the
// identifier's fetch ended at. Throws rp::failed_discovery when a fetch answers
// other than 200 or nothing names an endpoint, rp::exception_network when a
// fetch fails.
std::vector<openid_endpoint> discover_endpoints(const std::string &identifier);

} // namespace openid
} // namespace vexid

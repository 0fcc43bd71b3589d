// The documents of OpenID discovery: a Yadis XRDS document and the HTML page of an
// identifier, reduced to the service endpoints they name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vexid {
namespace openid {

// The largest discovery document read from a peer.
constexpr std::size_t max_discovery_document = 256 * 1024;

extern const char identifier_select[]; // ".../2.0/identifier_select"

struct openid_endpoint
{
    std::string uri;        // the provider endpoint URL
    std::string claimed_id; // identifier_select for a provider identifier
    std::string local_id;   // the identity sent to the provider
};

// The OpenID 2.0 services of an XRDS document's last XRD, provider-identifier
// services first, then claimed-identifier ones, each group by Service priority and
// then URI priority (absent last, ties in document order). A claimed-identifier
// service claims identifier and uses its LocalID, or identifier when it has none.
// Empty for a document that is not XRDS, is too large, or names no such service.
std::vector<openid_endpoint> parse_xrds(const std::string &document, const std::string &identifier);

// The endpoint of an HTML page's <link rel="openid2.provider"> (with the page's
// "openid2.local_id", if any, as local id). Empty when the page names none.
std::vector<openid_endpoint> parse_html_links(const std::string &page,
                                              const std::string &identifier);
// The content of an HTML page's <meta http-equiv="X-XRDS-Location">, or empty.
std::string find_xrds_location(const std::string &page);

} // namespace openid
} // namespace vexid

/*
 * Turns an identifier into a list of provider endpoints. The first fetch picks the route: an XRDS
 * answer is parsed directly, otherwise the page is searched for the address of an XRDS document
 * and, if that gives no endpoint, for links of its own. The address the first fetch ended at is
 * the identifier passed to whichever parser runs.
 */
#include "account/openid/discovery.h"

#include "account/openid/openid_transport.h"
#include "account/openid/rp_exceptions.h"

#include <strings.h>

namespace vexid {
namespace openid {

namespace {

bool is_xrds(const std::string &content_type)
{
    // Comparing just the 20 characters of the type lets a suffix such as "; charset=utf-8" pass.
    return strncasecmp(content_type.c_str(), "application/xrds+xml", 20) == 0;
}

fetched_document fetch_ok(const std::string &url)
{
    fetched_document document;
    openid_fetch(url, document);
    if (document.status != 200)
        throw rp::failed_discovery("discovery answered HTTP " + std::to_string(document.status));
    return document;
}

} // namespace

std::string normalize_identifier(const std::string &identifier)
{
    std::string id = identifier.substr(0, identifier.find('#'));
    if (id.find("://") == std::string::npos)
        id = "https://" + id;
    return id;
}

std::vector<openid_endpoint> discover_endpoints(const std::string &identifier)
{
    const fetched_document first = fetch_ok(normalize_identifier(identifier));
    const std::string &claimed = first.final_url;
    std::vector<openid_endpoint> endpoints;
    if (is_xrds(first.content_type)) {
        endpoints = parse_xrds(first.body, claimed);
    } else {
        const std::string location =
            first.xrds_location.empty() ? find_xrds_location(first.body) : first.xrds_location;
        // A status other than 200 here throws, so the links are not tried then.
        if (!location.empty())
            endpoints = parse_xrds(fetch_ok(location).body, claimed);
        if (endpoints.empty())
            endpoints = parse_html_links(first.body, claimed);
    }
    if (endpoints.empty())
        throw rp::failed_discovery("no OpenID endpoint found");
    return endpoints;
}

} // namespace openid
} // namespace vexid

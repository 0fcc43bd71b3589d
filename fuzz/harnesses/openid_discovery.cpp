// The documents of OpenID discovery as the account service's identifier URL
// serves them: an XRDS document, or an HTML page with its provider links or
// the address of its XRDS document.
#include "FuzzHarness.h"
#include "account/openid/discovery.h"
#include "account/openid/discovery_documents.h"

using namespace vexid::openid;

VANTOR_FUZZ_HARNESS(openid_discovery)
{
    const std::string document(reinterpret_cast<const char *>(data), size);
    const std::string identifier = "https://id.example/alice";
    parse_xrds(document, identifier);
    parse_html_links(document, identifier);
    find_xrds_location(document);
    normalize_identifier(document.substr(0, 256));
    return 0;
}

/*
 * Reduces XRDS documents and HTML pages to endpoints with libxml2. For XRDS, collect_service turns
 * the Service elements into ranked entries, which parse_xrds then sorts and strips of their ranks.
 * The two HTML readers share one element walk over a leniently parsed page. A document that is
 * oversized or cannot be parsed gives an empty result, not an error, so the caller can turn to its
 * next source.
 */
#include "account/openid/discovery_documents.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

namespace vexid {
namespace openid {

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to this file.
const char identifier_select[] = "http://specs.openid.net/auth/2.0/identifier_select";

namespace {

const char xrd_namespace[] = "xri://$xrd*($v*2.0)";
const char xrds_namespace[] = "xri://$xrds";
const char server_type[] = "http://specs.openid.net/auth/2.0/server";
const char signon_type[] = "http://specs.openid.net/auth/2.0/signon";

// Frees the whole tree, so node pointers taken from a document must not outlive its document_ptr.
struct document_deleter
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using document_ptr = std::unique_ptr<xmlDoc, document_deleter>;

// Neither parser reaches the network, loads a DTD or substitutes entities.
document_ptr read_xml(const std::string &text)
{
    // The limit also keeps the size within int for the cast below.
    if (text.empty() || text.size() > max_discovery_document)
        return nullptr;
    return document_ptr(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                          XML_PARSE_NOCDATA));
}

document_ptr read_html(const std::string &text)
{
    if (text.empty() || text.size() > max_discovery_document)
        return nullptr;
    // HTML_PARSE_RECOVER makes the parser build a tree even from broken markup.
    return document_ptr(htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                       HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                           HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER));
}

bool is_element(const xmlNode *node, const char *name, const char *ns)
{
    // The namespace is compared by its URI, so the prefix a document chose does not matter. An
    // element without a namespace does not match.
    return node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0 && node->ns &&
           node->ns->href && std::strcmp(reinterpret_cast<const char *>(node->ns->href), ns) == 0;
}

std::string node_text(xmlNode *node)
{
    // libxml2 returns an allocated copy, which has to be released with xmlFree once the text is in
    // a std::string.
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // For " a b " the first kept index is 1 and the last 3, so the length is 3 - 1 + 1 = 3 and the
    // inner blank survives.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string attribute(xmlNode *node, const char *name)
{
    // A missing attribute and an empty one both come back as an empty string.
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string text = value ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return text;
}

// A priority attribute: a non-negative integer, absent or invalid sorting last.
long long priority_of(xmlNode *node)
{
    const std::string text = attribute(node, "priority");
    // At most nine digits keeps std::stoll from overflowing: "10" gives 10, while "-1" and
    // "1234567890" sort last.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::numeric_limits<long long>::max();
    return std::stoll(text);
}

// An endpoint with its sort key; the members from group to order are compared in that sequence,
// lower first.
struct ranked_endpoint
{
    int group;
    long long service_priority;
    long long uri_priority;
    // The position at which the entry was found, which settles ties.
    std::size_t order;
    openid_endpoint endpoint;
};

// Appends one entry to found for each non-empty URI of the service, so a service without a URI
// adds nothing. Types and LocalID are gathered first because the children may come in any order.
void collect_service(xmlNode *service, const std::string &identifier,
                     std::vector<ranked_endpoint> &found)
{
    bool server = false, signon = false;
    std::string local_id;
    std::vector<std::pair<long long, std::string>> uris;
    for (xmlNode *child = service->children; child; child = child->next) {
        if (is_element(child, "Type", xrd_namespace)) {
            const std::string type = node_text(child);
            server = server || type == server_type;
            signon = signon || type == signon_type;
        } else if (is_element(child, "URI", xrd_namespace)) {
            const std::string uri = node_text(child);
            if (!uri.empty())
                uris.emplace_back(priority_of(child), uri);
        } else if (is_element(child, "LocalID", xrd_namespace) && local_id.empty()) {
            local_id = node_text(child);
        }
    }
    if (!server && !signon)
        return;
    const long long service_priority = priority_of(service);
    for (const auto &uri : uris) {
        // A service that lists both types counts as a server and lands in group 0.
        ranked_endpoint ranked{server ? 0 : 1, service_priority, uri.first, found.size(), {}};
        ranked.endpoint.uri = uri.second;
        if (server) {
            ranked.endpoint.claimed_id = identifier_select;
            ranked.endpoint.local_id = identifier_select;
        } else {
            ranked.endpoint.claimed_id = identifier;
            ranked.endpoint.local_id = local_id.empty() ? identifier : local_id;
        }
        found.push_back(std::move(ranked));
    }
}

// Looks for token as a whole word of a blank-separated rel value. Only rel is lowered, so token
// must be passed in lower case.
bool rel_has(const std::string &rel, const char *token)
{
    std::string lowered(rel);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t start = 0;
    while (start < lowered.size()) {
        const std::size_t first = lowered.find_first_not_of(" \t\r\n\f", start);
        if (first == std::string::npos)
            break;
        std::size_t end = lowered.find_first_of(" \t\r\n\f", first);
        if (end == std::string::npos)
            end = lowered.size();
        // For "nofollow OpenID2.Provider" the second pass has first 9 and end 25, and compares
        // those 16 characters with token.
        if (lowered.compare(first, end - first, token) == 0)
            return true;
        start = end;
    }
    return false;
}

bool equals_ignoring_case(const char *a, const char *b)
{
    return a && b && strcasecmp(a, b) == 0;
}

// Visits every element of an HTML document in document order, iteratively so that
// a deeply nested page cannot exhaust the stack.
template <typename Visit> void for_each_element(xmlNode *root, Visit visit)
{
    xmlNode *node = root;
    while (node) {
        if (node->type == XML_ELEMENT_NODE)
            visit(node);
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        // With no child to enter, climb until a node has a next sibling. Stopping at root keeps
        // the walk inside its subtree.
        while (node && !node->next && node != root)
            node = node->parent;
        if (!node || node == root)
            break;
        node = node->next;
    }
}

} // namespace

std::vector<openid_endpoint> parse_xrds(const std::string &document, const std::string &identifier)
{
    std::vector<openid_endpoint> endpoints;
    const document_ptr doc = read_xml(document);
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || !is_element(root, "XRDS", xrds_namespace))
        return endpoints;
    xmlNode *last_xrd = nullptr;
    for (xmlNode *child = root->children; child; child = child->next) {
        if (is_element(child, "XRD", xrd_namespace))
            last_xrd = child;
    }
    if (!last_xrd)
        return endpoints;
    std::vector<ranked_endpoint> found;
    for (xmlNode *child = last_xrd->children; child; child = child->next) {
        if (is_element(child, "Service", xrd_namespace))
            collect_service(child, identifier, found);
    }
    // std::tie compares from left to right, so a server service of priority 20 still precedes a
    // signon service of priority 0.
    std::stable_sort(found.begin(), found.end(),
                     [](const ranked_endpoint &a, const ranked_endpoint &b) {
                         return std::tie(a.group, a.service_priority, a.uri_priority, a.order) <
                                std::tie(b.group, b.service_priority, b.uri_priority, b.order);
                     });
    for (auto &ranked : found)
        endpoints.push_back(std::move(ranked.endpoint));
    return endpoints;
}

std::vector<openid_endpoint> parse_html_links(const std::string &page,
                                              const std::string &identifier)
{
    std::vector<openid_endpoint> endpoints;
    const document_ptr doc = read_html(page);
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root)
        return endpoints;
    std::string provider, local_id;
    // The first link with a non-empty href wins for each of the two values, and a single link can
    // supply both when its rel holds both tokens.
    for_each_element(root, [&](xmlNode *node) {
        if (!equals_ignoring_case(reinterpret_cast<const char *>(node->name), "link"))
            return;
        const std::string rel = attribute(node, "rel");
        const std::string href = attribute(node, "href");
        if (href.empty())
            return;
        if (provider.empty() && rel_has(rel, "openid2.provider"))
            provider = href;
        if (local_id.empty() && rel_has(rel, "openid2.local_id"))
            local_id = href;
    });
    if (!provider.empty())
        endpoints.push_back({provider, identifier, local_id.empty() ? identifier : local_id});
    return endpoints;
}

std::string find_xrds_location(const std::string &page)
{
    const document_ptr doc = read_html(page);
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    std::string location;
    if (!root)
        return location;
    // The walk cannot be stopped early, so the check for an empty location is what makes the first
    // meta element with content win.
    for_each_element(root, [&](xmlNode *node) {
        if (location.empty() &&
            equals_ignoring_case(reinterpret_cast<const char *>(node->name), "meta") &&
            strcasecmp(attribute(node, "http-equiv").c_str(), "X-XRDS-Location") == 0)
            location = attribute(node, "content");
    });
    return location;
}

} // namespace openid
} // namespace vexid

/*
 * Translates vexid URNs into REST requests and HTTP statuses into account results, without sending
 * anything itself. map_request tries the resource kinds that accepted() lists for the operation,
 * and the first pattern matching the whole URN decides; build_path then turns its captured groups
 * into a path. status_result needs the same rest_request again, because kind and method change
 * what a status means. The only state kept is the compiled patterns.
 */
#include "account/urn_properties.h"

#include "account/account_text.h"

#include <boost/regex.hpp>

#include <vector>

namespace vexid {
namespace urn {

namespace {

// Longer URNs are refused before they reach a pattern.
constexpr std::size_t max_urn_length = 4096;

// An option's name and value are separate groups, which query() relies on to join them. The
// options have to come in this order, each may be left out, and a value ends at the next colon.
#define VEXID_QUERY_OPTIONS                                                                        \
    "(:list)?(?::(timeout):([^:]*))?(?::(serviceClass):([^:]*))?(?::(serviceType):([^:]*))?"

// The patterns are compiled once and live until the program ends, so the returned reference stays
// valid.
const boost::regex &pattern(resource kind)
{
    static const boost::regex certificate("urn:vexid:device:(.*):certificate(:value)?");
    static const boost::regex service_add("urn:vexid:device:(.*):p2pservice");
    static const boost::regex service_entry("urn:vexid:device:(.*):p2pservice:(.*)(:value)?");
    static const boost::regex service_remove("urn:vexid:device:(.*):p2pservice(:list)?");
    static const boost::regex device_services(
        "urn:vexid:device:(.*):p2pservice" VEXID_QUERY_OPTIONS);
    static const boost::regex account_services(
        "urn:vexid:ecoid:(.*):p2pservice" VEXID_QUERY_OPTIONS);
    static const boost::regex account_devices(
        "urn:vexid:ecoid:(.*):device(:list)?(?::(bridge):(.*))?");
    static const boost::regex registration("urn:vexid:device:(.*)");
    switch (kind) {
    case resource::certificate:
        return certificate;
    case resource::service_add:
        return service_add;
    case resource::service_entry:
        return service_entry;
    case resource::service_remove:
        return service_remove;
    case resource::device_services:
        return device_services;
    case resource::account_services:
        return account_services;
    case resource::account_devices:
        return account_devices;
    case resource::registration:
        break;
    }
    return registration;
}

#undef VEXID_QUERY_OPTIONS

// Order matters because the first match wins: the registration pattern ends in (.*) and would also
// take a certificate URN, so it stands last. GET does not list registration, so reading
// urn:vexid:device:D1 ends as vexid_not_found.
std::vector<resource> accepted(operation op)
{
    switch (op) {
    case operation::get:
        return {resource::certificate, resource::device_services, resource::account_services,
                resource::account_devices};
    case operation::put:
        return {resource::certificate, resource::service_entry, resource::registration};
    case operation::post:
        return {resource::service_add};
    case operation::remove:
        break;
    }
    return {resource::certificate, resource::service_entry, resource::service_remove,
            resource::registration};
}

vexid_result no_match(operation op)
{
    switch (op) {
    case operation::get:
        return vexid_not_found;
    case operation::post:
        return vexid_create_failed;
    default:
        return vexid_update_failed;
    }
}

const char *method_of(operation op)
{
    switch (op) {
    case operation::get:
        return "GET";
    case operation::put:
        return "PUT";
    case operation::post:
        return "POST";
    case operation::remove:
        break;
    }
    return "DELETE";
}

// An id as one path segment; false when no encoding keeps it one.
bool segment(const std::string &id, std::string &out)
{
    // Percent-encoding leaves dots alone, and normalising the URL's path would then drop the
    // segment or climb above it. An empty id would leave two slashes in a row.
    if (id.empty() || id == "." || id == "..")
        return false;
    out = percent_encode(id);
    return true;
}

// The query of the option groups from group 2 on: "?" before the first, then "="
// and "&" by turns.
std::string query(const boost::smatch &match)
{
    std::string text;
    int appended = 0;
    for (std::size_t group = 2; group < match.size(); ++group) {
        // Skipped groups are not counted, so the separators stay in step:
        // :timeout:30:serviceType:x appends four groups and gives ?timeout=30&serviceType=x.
        if (!match[group].matched)
            continue;
        text += appended == 0 ? "?" : (appended % 2 == 1 ? "=" : "&");
        text += match[group].str();
        ++appended;
    }
    return text;
}

// Sets path only when it returns true. Group 1 is the owning id in every pattern: a device under
// /device/, an account under /subscriber/.
bool build_path(resource kind, const boost::smatch &match, std::string &path)
{
    std::string id, entry;
    if (!segment(match[1].str(), id))
        return false;
    switch (kind) {
    case resource::certificate:
        path = "/device/" + id + "/certificate";
        return true;
    case resource::service_add:
    case resource::service_remove:
        path = "/device/" + id + "/p2pservice";
        return true;
    case resource::service_entry:
        if (!segment(match[2].str(), entry))
            return false;
        path = "/device/" + id + "/p2pservice/" + entry;
        return true;
    case resource::device_services:
        path = "/device/" + id + "/p2pservice" + query(match);
        return true;
    case resource::account_services:
        path = "/subscriber/" + id + "/p2pservice" + query(match);
        return true;
    case resource::account_devices:
        path = "/subscriber/" + id + "/device" + query(match);
        return true;
    case resource::registration:
        break;
    }
    path = "/device/" + id;
    return true;
}

} // namespace

bool is_plain_text(const std::string &text)
{
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass; as negative signed values they
    // would fall below 0x20.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool account_value_name(const std::string &urn, std::string &name)
{
    // The name cannot hold a colon, so urn:vexid:email:value gives email, while
    // urn:vexid:device:D1 is refused.
    static const boost::regex account_value("urn:vexid:([^:]*)(:value)?");
    if (urn.size() > max_urn_length)
        return false;
    boost::smatch match;
    try {
        if (!boost::regex_match(urn, match, account_value))
            return false;
    } catch (const std::runtime_error &) {
        // Boost throws std::runtime_error when a match grows too complex; such a URN counts as
        // naming no value.
        return false;
    }
    name = match[1].str();
    return true;
}

vexid_result map_request(operation op, const std::string &urn, rest_request &request)
{
    if (urn.size() > max_urn_length || !is_plain_text(urn))
        return vexid_bad_input;
    for (const resource kind : accepted(op)) {
        boost::smatch match;
        try {
            if (!boost::regex_match(urn, match, pattern(kind)))
                continue;
        } catch (const std::runtime_error &) {
            return vexid_bad_input;
        }
        // Built in a local, so the caller's request stays untouched on failure. An id that cannot
        // be a segment ends the search here instead of falling through to a broader pattern.
        rest_request mapped;
        mapped.kind = kind;
        mapped.method = method_of(op);
        if (!build_path(kind, match, mapped.path))
            return vexid_bad_input;
        request = mapped;
        return vexid_success;
    }
    return no_match(op);
}

vexid_result status_result(const rest_request &request, int status, account_flavour flavour)
{
    const std::string method = request.method;
    const bool read = method == "GET";
    // Certificates and registrations can be refused outright (403); the service
    // entries and lists answer 403 only by mistake.
    const bool refusable =
        request.kind == resource::certificate || request.kind == resource::registration;
    switch (status) {
    case 200:
        // A write is expected to answer 204, so a 200 to one counts as unexpected.
        return read ? vexid_success : vexid_unexpected_error;
    case 204:
        return read ? vexid_no_content : vexid_success;
    case 400:
        return vexid_bad_input;
    case 401:
        // Only the OAuth flavour turns a 401 into vexid_login_required, and only for GET and
        // DELETE.
        return flavour == account_flavour::oauth && (read || method == "DELETE")
                   ? vexid_login_required
                   : vexid_unexpected_error;
    case 403:
        return refusable ? vexid_not_authorized : vexid_unexpected_error;
    case 404:
        return vexid_not_found;
    case 500:
        return vexid_server_error;
    case 503:
        return vexid_service_unavailable;
    case no_http_status:
        return vexid_exception_network;
    default:
        return vexid_unexpected_error;
    }
}

} // namespace urn
} // namespace vexid

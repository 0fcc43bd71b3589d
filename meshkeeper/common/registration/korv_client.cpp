/*
 * Turns calls about devices, certificates and service records into requests on URNs, and XML
 * replies into plain structs. Writes build a body and pass the profile's result through checked,
 * which logs failures. Reads go through the virtual get_reply, then parse_reply, then walk the
 * root's children and copy text out before the document is freed. Peer ids must pass
 * is_acceptable_id before they enter a URN. No state passes from one operation to the next in this
 * class.
 */
#include "registration/korv_client.h"

#include "account/vexid_profile_ex.h"
#include "devedaz_utility/devedaz_utility.h"

#include <boost/algorithm/string/predicate.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <limits>

namespace zel {
namespace korv {

namespace {

const char body_head[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><korv-vexidbridge "
                         "xmlns=\"urn:zel:xml:vtdap:korv-vexidbridge\">";

// The library allocates the tree, so plain delete would not match. Held in document_ptr, the tree
// is released on every return path.
struct document_deleter
{
    void operator()(xmlDoc *document) const { xmlFreeDoc(document); }
};
using document_ptr = std::unique_ptr<xmlDoc, document_deleter>;

// Replies never reach the network, load a DTD or have entities substituted.
constexpr int reply_parse_options = XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_NOWARNING |
                                    XML_PARSE_NOERROR | XML_PARSE_NONET;

// Null stands for each unusable reply: empty, too long, unparsable or without a root element.
// Callers can therefore use the root without a null test, but must keep the document alive while
// they walk its nodes.
document_ptr parse_reply(const std::string &reply)
{
    // The limit of 1048576 bytes also keeps the size within int, so the cast below cannot change
    // it.
    if (reply.empty() || reply.size() > max_reply_length)
        return nullptr;
    document_ptr document(xmlReadMemory(reply.data(), static_cast<int>(reply.size()), nullptr,
                                        nullptr, reply_parse_options));
    if (document && !xmlDocGetRootElement(document.get()))
        return nullptr;
    return document;
}

// libxml2 keeps the local name apart from the namespace, so an element matches whatever namespace
// it is in.
bool named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// The text of an element's first child; false when it has none.
bool element_text(const xmlNode *element, std::string &text)
{
    // Text after a comment or nested element is not read. An element with nothing between its tags
    // has no child, so text keeps its earlier value.
    const xmlNode *first = element->children;
    if (!first || (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) ||
        !first->content)
        return false;
    text = reinterpret_cast<const char *>(first->content);
    return true;
}

// Serves element content only; quotes stay as they are because the builders put no value into an
// attribute. Reading from value while writing to out keeps an added ampersand from being escaped
// again: "a&b" becomes "a&amp;b".
std::string escape(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// An optional "+" or "-" and decimal digits that fit max; "-" negates in two's
// complement of the type.
template <typename T> bool read_unsigned(const std::string &text, T &out)
{
    // An empty text or a lone sign has no digits and fails. On failure out keeps its value.
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    if (at == text.size())
        return false;
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return false;
        // Before each step value is at most the maximum of T, so for the 16-bit and 32-bit fields
        // read here the product cannot overflow 64 bits. For a 16-bit field, "65536" passes as
        // 6553 and fails on its last digit.
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        if (value > std::numeric_limits<T>::max())
            return false;
    }
    // For a 16-bit T, "-1" is subtracted in int as 0 - 1, and the outer cast turns the result into
    // 65535.
    out = static_cast<T>(negative ? static_cast<T>(0) - static_cast<T>(value)
                                  : static_cast<T>(value));
    return true;
}

// A record's data from its base64url text (the standard alphabet, padding and
// blanks are taken too). False for any other character and for data longer than a
// record's 16-bit length allows, which is refused before decoding.
bool read_service_data(const std::string &text, std::vector<unsigned char> &out)
{
    // Three bytes take four digits, and the division rounds up to whole groups: (65535 + 2) / 3 *
    // 4 = 87380 digits.
    constexpr std::size_t longest_data = 0xffff;
    constexpr std::size_t longest_text = (longest_data + 2) / 3 * 4;
    std::size_t digits = 0, padding = 0;
    // After the first "=", a further digit reaches the last test and is refused, while blanks are
    // still accepted.
    for (const char c : text) {
        const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+' || c == '/';
        if (c == '=')
            ++padding;
        else if (digit && padding == 0)
            ++digits;
        else if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
        if (digits > longest_text || padding > 2)
            return false;
    }
    // A remainder of two or three digits carries one or two bytes; a single digit holds six bits,
    // less than a byte.
    if (digits % 4 == 1)
        return false;
    out.clear();
    devedaz_utility::base64_decode(text, out);
    return out.size() <= longest_data;
}

// One "p2pService" element into record; false when the record has no acceptable id
// or unreadable data.
bool parse_peer_service(const xmlNode *element, p2p_service_record &record)
{
    auto &log = logging::global_logger();
    // Children may come in any order and unknown ones are ignored. If an element is repeated, the
    // last one with text overwrites the field.
    for (const xmlNode *child = element->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        std::string text;
        const bool has_text = element_text(child, text);
        if (named(child, "serviceID")) {
            if (has_text)
                record.id = text;
        } else if (named(child, "serviceName")) {
            if (has_text)
                record.name = text;
        } else if (named(child, "serviceLeaseTime")) {
            // An unreadable number costs the field, not the record. The reset matters when an
            // earlier duplicate has set the field, since read_unsigned leaves it alone on failure.
            if (has_text && !read_unsigned(text, record.lease_time)) {
                record.lease_time = 0;
                MK_LOG(log, logging::error)
                    << "korv [parse_peer_service] error converting leasetime";
            }
        } else if (named(child, "serviceClass")) {
            if (has_text && !read_unsigned(text, record.record_class)) {
                record.record_class = 0;
                MK_LOG(log, logging::error) << "korv [parse_peer_service] error converting class";
            }
        } else if (named(child, "serviceType")) {
            if (has_text && !read_unsigned(text, record.record_type)) {
                record.record_type = 0;
                MK_LOG(log, logging::error) << "korv [parse_peer_service] error converting type";
            }
        } else if (named(child, "serviceData")) {
            // Missing data is accepted, matching services_body, which writes an empty element for
            // a record without data. Unreadable data drops the whole record, unlike a bad number.
            if (has_text && !text.empty() && !read_service_data(text, record.data)) {
                MK_LOG(log, logging::error)
                    << "korv [parse_peer_service] error converting service data (" << text.size()
                    << " characters); entry skipped";
                return false;
            }
        }
    }
    if (record.id.empty()) {
        MK_LOG(log, logging::error) << "korv [parse_peer_service] No service id found";
        return false;
    }
    // Only the length is logged, because a refused id may hold characters that do not belong in a
    // log line.
    if (!is_acceptable_id(record.id)) {
        MK_LOG(log, logging::error)
            << "korv [parse_peer_service] Malformed service id (" << record.id.size() << " bytes)";
        return false;
    }
    return true;
}

} // namespace

// The ASCII ranges are spelled out so that the answer does not vary with the locale. Colons,
// slashes and line breaks fall outside them, so an accepted id stays a single part of a URN or
// path. "." and ".." would pass the character test but have a special meaning in paths, hence
// their own check.
bool is_acceptable_id(const std::string &id)
{
    if (id.empty() || id.size() > 128 || id == "." || id == "..")
        return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// profile must not be null, as requests dereference it without a test. The device id is fixed for
// the object's life and forms the URNs of the workstation's own device, certificate and records.
korv_client::korv_client(std::shared_ptr<vexidex::vexid_profile_ex> profile, std::string device_id)
    : profile_(std::move(profile)), device_id_(std::move(device_id)),
      logger_(logging::make_logger("korv_client"))
{
}

korv_client::~korv_client() = default;

std::string korv_client::certificate_body(const std::string &certificate)
{
    return std::string(body_head) + "<certificate>" + escape(certificate) +
           "</certificate></korv-vexidbridge >";
}

// Uses the element names that parse_peer_service reads, so a renamed element has to change in
// both. An empty list gives a root element without children.
std::string korv_client::services_body(const std::vector<p2p_service_record> &services)
{
    std::string body = body_head;
    for (const p2p_service_record &record : services) {
        // base64url text consists of letters, digits, "-" and "_", so it goes into the body
        // without escape, as do the numbers.
        std::string data;
        if (!record.data.empty())
            devedaz_utility::base64url_encode(record.data.data(), data, record.data.size());
        body += "<p2pService><serviceID>" + escape(record.id) + "</serviceID><serviceName>" +
                escape(record.name) + "</serviceName><serviceLeaseTime>" +
                std::to_string(record.lease_time) + "</serviceLeaseTime><serviceClass>" +
                std::to_string(record.record_class) + "</serviceClass><serviceType>" +
                std::to_string(record.record_type) + "</serviceType><serviceData>" + data +
                "</serviceData></p2pService>";
    }
    return body + "</korv-vexidbridge>";
}

std::string korv_client::registration_body(const std::string &ecoid,
                                           const device_registration &registration)
{
    return std::string(body_head) + "<deviceRegistration><ecoID>" + escape(ecoid) +
           "</ecoID><device><type>" + escape(registration.device_type) +
           "</type><swVersion><osVer>" + escape(registration.os_version) + "</osVer><appVer>" +
           escape(registration.app_version) + "</appVer></swVersion><pushAddress>" +
           escape(registration.push_address) +
           "</pushAddress></device></deviceRegistration></korv-vexidbridge>";
}

// Hands result back unchanged, so an operation can wrap its request in one return statement and
// its caller still sees the original code.
vexid_result korv_client::checked(const char *operation, vexid_result result)
{
    if (result != vexid_success)
        MK_LOG(logger_, logging::error)
            << "[" << operation << "] korv call failed. Error: 0x" << vexid_result_hex(result)
            << " " << vexid_result_name(result);
    return result;
}

// Runs before the id is joined into a URN, so a refused id causes no request.
bool korv_client::acceptable_peer(const char *operation, const std::string &peer_id)
{
    if (is_acceptable_id(peer_id))
        return true;
    MK_LOG(logger_, logging::error) << "[" << operation << "] malformed peer device id ("
                                    << peer_id.size() << " bytes) refused";
    return false;
}

// The three reading operations fetch through this method, so an override replaces their source.
// Put, post and delete requests go to the profile directly.
vexid_result korv_client::get_reply(const std::string &urn, std::string &reply)
{
    return profile_->get_property(urn, reply);
}

// Serves the device list URN. register_client reads the property from the profile itself, so an
// override does not change the registration body.
std::string korv_client::account_ecoid()
{
    return profile_->properties().ecoid;
}

vexid_result korv_client::get_peer_certificate(const std::string &peer_id, std::string &certificate)
{
    if (!acceptable_peer("get_peer_certificate", peer_id))
        return vexid_bad_input;
    std::string reply;
    const vexid_result result = checked(
        "get_peer_certificate", get_reply("urn:vexid:device:" + peer_id + ":certificate", reply));
    if (result != vexid_success)
        return result;
    const document_ptr document = parse_reply(reply);
    if (!document) {
        MK_LOG(logger_, logging::error) << "[get_peer_certificate] xmlReadMemory failed.";
        return vexid_unexpected_error;
    }
    const xmlNode *root = xmlDocGetRootElement(document.get());
    for (const xmlNode *child = root->children; child; child = child->next) {
        if (named(child, "certificate")) {
            element_text(child, certificate);
            break;
        }
    }
    if (certificate.empty()) {
        // A reply without certificate text answers nothing the caller can use.
        MK_LOG(logger_, logging::error)
            << "[get_peer_certificate] No certificate returned for device: " << peer_id;
        return vexid_unexpected_error;
    }
    return vexid_success;
}

// Puts to the URN that delete_client_certificate deletes; get_peer_certificate builds the same
// form for a peer, so the three have to stay in step.
vexid_result korv_client::update_client_certificate(const std::string &certificate)
{
    return checked("update_client_certificate",
                   profile_->put_property("urn:vexid:device:" + device_id_ + ":certificate",
                                          certificate_body(certificate)));
}

vexid_result korv_client::delete_client_certificate()
{
    return checked("delete_client_certificate",
                   profile_->delete_property("urn:vexid:device:" + device_id_ + ":certificate"));
}

// Asks by account, then filters the list. A bad entry is logged and skipped without failing the
// call, so success can mean that nothing was appended. Request and parse errors return before out
// is touched.
vexid_result
korv_client::get_peer_devices(std::vector<std::shared_ptr<peer_device_information>> &out,
                              bool include_desktops)
{
    const std::string urn = "urn:vexid:ecoid:" + account_ecoid() + ":device:bridge:true";
    std::string reply;
    const vexid_result result = checked("get_peer_devices", get_reply(urn, reply));
    if (result != vexid_success)
        return result;
    const document_ptr document = parse_reply(reply);
    if (!document) {
        MK_LOG(logger_, logging::error) << "[get_peer_devices] xmlReadMemory failed.";
        return vexid_unexpected_error;
    }
    const xmlNode *root = xmlDocGetRootElement(document.get());
    for (const xmlNode *child = root->children; child; child = child->next) {
        if (!named(child, "device"))
            continue;
        auto device = std::make_shared<peer_device_information>();
        for (const xmlNode *field = child->children; field; field = field->next) {
            if (named(field, "deviceID"))
                element_text(field, device->device_id);
            else if (named(field, "type"))
                element_text(field, device->type);
        }
        if (device->device_id.empty()) {
            MK_LOG(logger_, logging::error) << "[get_peer_devices] Found device with no valid pin";
            continue;
        }
        if (!is_acceptable_id(device->device_id)) {
            MK_LOG(logger_, logging::error) << "[get_peer_devices] Skipping device with a "
                                               "malformed id ("
                                            << device->device_id.size() << " bytes)";
            continue;
        }
        // Leaves out the workstation itself. Case is ignored, so an own id of "AB12" also excludes
        // "ab12".
        if (boost::algorithm::iequals(device->device_id, device_id_))
            continue;
        // Only the start of the type is compared, in any letter case. A device without a type does
        // not match and is kept.
        if (!include_desktops && boost::algorithm::istarts_with(device->type, "devedaz["))
            continue;
        out.push_back(std::move(device));
    }
    return vexid_success;
}

// Posts the whole list in one request. remove_all_client_services deletes this same URN, and
// remove_client_service addresses an entry below it.
vexid_result korv_client::add_client_services(const std::vector<p2p_service_record> &services)
{
    return checked("add_client_services",
                   profile_->post_property("urn:vexid:device:" + device_id_ + ":p2pservice",
                                           services_body(services)));
}

vexid_result korv_client::remove_client_service(const std::string &entry_id)
{
    return checked(
        "remove_client_service",
        profile_->delete_property("urn:vexid:device:" + device_id_ + ":p2pservice:" + entry_id));
}

vexid_result korv_client::remove_all_client_services()
{
    return checked("remove_all_client_services",
                   profile_->delete_property("urn:vexid:device:" + device_id_ + ":p2pservice"));
}

// Does not use checked, which would log vexid_no_content as an error although it is the ordinary
// answer for a peer without records. Entries that cannot be parsed are skipped, so success may add
// fewer records than the reply lists, or none.
vexid_result korv_client::get_peer_services(const std::string &peer_id,
                                            std::vector<p2p_service_record> &out)
{
    if (!acceptable_peer("get_peer_services", peer_id))
        return vexid_bad_input;
    std::string reply;
    const vexid_result result = get_reply("urn:vexid:device:" + peer_id + ":p2pservice", reply);
    // Has to come before parsing, since parse_reply refuses an empty reply and the caller would
    // get vexid_unexpected_error instead.
    if (result == vexid_no_content)
        return result;
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << "[get_peer_services] get peer services failed. Error: 0x" << vexid_result_hex(result)
            << " " << vexid_result_name(result);
        return result;
    }
    const document_ptr document = parse_reply(reply);
    if (!document) {
        MK_LOG(logger_, logging::error) << "[get_peer_services] xmlReadMemory failed.";
        return vexid_unexpected_error;
    }
    const xmlNode *root = xmlDocGetRootElement(document.get());
    for (const xmlNode *child = root->children; child; child = child->next) {
        if (!named(child, "p2pService"))
            continue;
        p2p_service_record record;
        if (parse_peer_service(child, record))
            out.push_back(std::move(record));
        else
            MK_LOG(logger_, logging::error)
                << "[get_peer_services] An error occuring parsing a service entry";
    }
    return vexid_success;
}

// unregister_client deletes the URN that is put here. Certificate and records have longer URNs and
// their own operations; neither call sends a request for them.
vexid_result korv_client::register_client(const device_registration &registration)
{
    return checked(
        "register_client",
        profile_->put_property("urn:vexid:device:" + device_id_,
                               registration_body(profile_->properties().ecoid, registration)));
}

vexid_result korv_client::unregister_client()
{
    return checked("unregister_client",
                   profile_->delete_property("urn:vexid:device:" + device_id_));
}

// The checked id serves both as the device argument and inside the URN, so the two name the same
// peer.
vexid_result korv_client::delete_peer_certificate(const std::string &peer_id)
{
    if (!acceptable_peer("delete_peer_certificate", peer_id))
        return vexid_bad_input;
    return checked("delete_peer_certificate",
                   profile_->delete_property_as_device(peer_id, "urn:vexid:device:" + peer_id +
                                                                    ":certificate"));
}

// Deletes the peer's device URN itself, the one without the certificate suffix.
vexid_result korv_client::unregister_peer(const std::string &peer_id)
{
    if (!acceptable_peer("unregister_peer", peer_id))
        return vexid_bad_input;
    return checked("unregister_peer",
                   profile_->delete_property_as_device(peer_id, "urn:vexid:device:" + peer_id));
}

} // namespace korv
} // namespace zel

/*
 * Checks a positive OpenID assertion without contacting the provider. The comma-separated signed
 * field gives the names and their order: signed_list_complete tests that list, signature_valid
 * rebuilds the signed text from it, and signed_fields keeps just the fields it covers.
 * return_to_matches separately compares the address that the response reached.
 */
#include "account/openid/assertion_check.h"

#include "account/account_text.h"
#include "account/openid/openid_crypto.h"
#include "account/openid/openid_rp.h"

#include <set>

namespace vexid {
namespace openid {

namespace {

std::vector<std::string> signed_names(const openid_fields &response)
{
    const auto list = response.find("signed");
    return list == response.end() ? std::vector<std::string>() : split_text(list->second, ",");
}

// The URL without its fragment, split at the first "?".
void split_query(const std::string &url, std::string &base, std::string &query)
{
    const std::string whole = url.substr(0, url.find('#'));
    const std::size_t mark = whole.find('?');
    base = whole.substr(0, mark);
    query = mark == std::string::npos ? std::string() : whole.substr(mark + 1);
}

} // namespace

openid_fields signed_fields(const openid_fields &response)
{
    openid_fields kept;
    for (const std::string &name : signed_names(response)) {
        const auto field = response.find(name);
        if (field != response.end())
            kept.insert(*field);
    }
    return kept;
}

// Looks only at the list for the four required names; a listed name that has no field is caught by
// signature_valid, so both checks are needed.
bool signed_list_complete(const openid_fields &response)
{
    const std::vector<std::string> names = signed_names(response);
    const std::set<std::string> listed(names.begin(), names.end());
    for (const char *required : {"op_endpoint", "return_to", "response_nonce", "assoc_handle"}) {
        if (!listed.count(required))
            return false;
    }
    for (const char *present : {"claimed_id", "identity"}) {
        if (response.count(present) && !listed.count(present))
            return false;
    }
    return true;
}

bool signature_valid(const openid_fields &response, const association &key)
{
    const auto sig = response.find("sig");
    std::string expected;
    if (sig == response.end() || !base64_decode(sig->second, expected))
        return false;
    std::string text;
    std::set<std::string> seen;
    for (const std::string &name : signed_names(response)) {
        const auto field = response.find(name);
        // A line feed in a value is refused because the text below ends each field with one, so
        // the value could read as two fields.
        if (field == response.end() || !seen.insert(name).second ||
            field->second.find('\n') != std::string::npos)
            return false;
        // A list of mode,identity with the values id_res and u gives the lines mode:id_res and
        // identity:u, each ended by a line feed. Another order would give another MAC.
        text += name + ':' + field->second + '\n';
    }
    if (seen.empty())
        return false;
    std::string mac;
    return compute_mac(key.type, key.secret, text, mac) && equal_in_constant_time(mac, expected);
}

bool return_to_matches(const std::string &return_to, const std::string &actual_url)
{
    std::string expected_base, expected_query, actual_base, actual_query;
    split_query(return_to, expected_base, expected_query);
    split_query(actual_url, actual_base, actual_query);
    form_fields expected, actual;
    if (expected_base != actual_base || !parse_form(expected_query, expected) ||
        !parse_form(actual_query, actual))
        return false;
    // Fields found only in the actual URL are ignored, since the provider adds its own to
    // return_to.
    for (const auto &field : expected) {
        const auto found = actual.find(field.first);
        if (found == actual.end() || found->second != field.second)
            return false;
    }
    return true;
}

} // namespace openid
} // namespace vexid

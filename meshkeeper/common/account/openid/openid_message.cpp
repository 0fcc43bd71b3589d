/*
 * Converts between maps of OpenID fields and their two wire forms. The parsers clear their output
 * first and fill it once the input has been accepted, and the key-value writer refuses fields that
 * would not parse back to the same map. Keys in the maps carry no "openid." prefix:
 * serialize_query adds it and parse_query removes it.
 */
#include "account/openid/openid_message.h"

#include "account/account_text.h"

namespace vexid {
namespace openid {

namespace {

const char openid_prefix[] = "openid.";
// sizeof counts the closing NUL, so one is taken off, leaving 7.
constexpr std::size_t openid_prefix_size = sizeof(openid_prefix) - 1;

} // namespace

bool parse_key_values(const std::string &body, openid_fields &fields)
{
    fields.clear();
    if (body.size() > max_message_size)
        return false;
    openid_fields parsed;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string line = body.substr(start, end - start);
        start = end + 1;
        // The first colon splits the line, so "a:b:c" gives name "a" and value "b:c". An empty
        // line has no colon and fails.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        // emplace reports a name that is already present, which rejects the message.
        if (!parsed.emplace(line.substr(0, colon), line.substr(colon + 1)).second)
            return false;
    }
    fields.swap(parsed);
    return true;
}

bool serialize_key_values(const openid_fields &fields, std::string &body)
{
    std::string out;
    for (const auto &field : fields) {
        if (field.first.empty() || field.first.find_first_of(":\n") != std::string::npos ||
            field.second.find('\n') != std::string::npos)
            return false;
        out += field.first + ':' + field.second + '\n';
    }
    // Swapped in at the end, so body is unchanged on failure.
    body.swap(out);
    return true;
}

std::string serialize_query(const openid_fields &fields, const std::string &prefix)
{
    std::string query;
    for (const auto &field : fields) {
        if (!query.empty())
            query += '&';
        query += percent_encode(prefix + field.first) + '=' + percent_encode(field.second);
    }
    return query;
}

bool parse_query(const std::string &query, openid_fields &fields)
{
    fields.clear();
    form_fields decoded;
    if (query.size() > max_message_size || !parse_form(query, decoded))
        return false;
    for (auto &field : decoded) {
        if (field.first.compare(0, openid_prefix_size, openid_prefix) == 0)
            fields.emplace(field.first.substr(openid_prefix_size), std::move(field.second));
    }
    return true;
}

} // namespace openid
} // namespace vexid

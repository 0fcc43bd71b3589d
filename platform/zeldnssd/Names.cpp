/*
 * Converts service types, domains and host names between the text that callers pass and the forms
 * the backends work with. Text names are split into decoded labels, and labels are turned into
 * length-prefixed bytes or read back from them. EscapeLabel is the counterpart of SplitName: a dot
 * inside an instance name survives the trip through FullServiceName and back. The functions keep
 * no state, and those that can fail return false.
 */
#include "Names.h"

#include <cctype>
#include <strings.h>

namespace zeldnssd {

namespace {

bool IsServiceLabel(const std::string &label)
{
    return label.size() >= 2 && label.size() <= 64 && label[0] == '_' &&
           label.find_first_of(".,") == std::string::npos;
}

} // namespace

// With "_kp2p._tcp.,_Friendly" the split gives "_kp2p._tcp." and "_Friendly"; the first loses its
// final dot and becomes the base, the second a subtype. A trailing comma yields an empty last
// part, which IsServiceLabel refuses. On false, type may already hold the base and earlier
// subtypes.
bool ParseRegType(const std::string &regtype, ServiceType &type)
{
    type = ServiceType();
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = regtype.find(',', start);
        parts.push_back(regtype.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::string base = parts.front();
    if (!base.empty() && base.back() == '.')
        base.pop_back();
    const size_t dot = base.find('.');
    if (dot == std::string::npos || !IsServiceLabel(base.substr(0, dot)))
        return false;
    const std::string protocol = base.substr(dot + 1);
    if (protocol != "_tcp" && protocol != "_udp")
        return false;
    type.base = base;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (!IsServiceLabel(parts[i]))
            return false;
        type.subtypes.push_back(parts[i]);
    }
    return true;
}

std::string DomainOf(const std::string &domain)
{
    std::string text = domain;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text.empty() ? std::string("local") : text;
}

std::string EscapeLabel(const std::string &label)
{
    std::string text;
    for (char c : label) {
        if (c == '.' || c == '\\')
            text += '\\';
        text += c;
    }
    return text;
}

std::string FullServiceName(const std::string &instance, const std::string &base,
                            const std::string &domain)
{
    return EscapeLabel(instance) + "." + base + "." + DomainOf(domain) + ".";
}

bool SplitName(const std::string &name, std::vector<std::string> &labels)
{
    labels.clear();
    std::string label;
    size_t i = 0;
    while (i < name.size()) {
        const char c = name[i];
        if (c == '\\') {
            if (i + 1 >= name.size())
                return false;
            // Three digits are one byte in decimal, so "\046" adds a dot to the label without
            // ending it. With fewer digits the backslash covers just the next character: "\12"
            // gives "12".
            if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
                const int value =
                    (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
                if (value > 255)
                    return false;
                label += static_cast<char>(value);
                i += 4;
            } else {
                label += name[i + 1];
                i += 2;
            }
        } else if (c == '.') {
            if (label.empty() || label.size() > 63)
                return false;
            labels.push_back(label);
            label.clear();
            ++i;
        } else {
            label += c;
            ++i;
        }
    }
    // A final dot has already pushed the last label and left this one empty, so "a.local" and
    // "a.local." give the same two labels.
    if (!label.empty()) {
        if (label.size() > 63)
            return false;
        labels.push_back(label);
    }
    return !labels.empty();
}

std::string WireName(const std::vector<std::string> &labels)
{
    std::string wire;
    for (const std::string &label : labels) {
        wire += static_cast<char>(label.size());
        wire += label;
    }
    wire += '\0';
    return wire;
}

bool ParseWireName(const uint8_t *data, size_t length, std::vector<std::string> &labels)
{
    labels.clear();
    size_t at = 0;
    while (at < length) {
        const uint8_t size = data[at++];
        // The zero byte ends the name and has to be the last byte of data. A lone zero, the root
        // name, is refused.
        if (size == 0)
            return at == length && !labels.empty();
        if (size > 63 || at + size > length)
            return false;
        labels.emplace_back(reinterpret_cast<const char *>(data + at), size);
        at += size;
    }
    return false;
}

std::string HostLabelOf(const std::string &hostname)
{
    std::string text = hostname;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    const std::string suffix = ".local";
    // Strictly longer, so the text ".local" alone stays as it is instead of becoming empty.
    if (text.size() > suffix.size() &&
        EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix))
        text.resize(text.size() - suffix.size());
    return text;
}

bool EqualsIgnoringCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace zeldnssd

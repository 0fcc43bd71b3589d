/*
 * Checks, converts and parses the values of device properties. Text from a user goes through
 * parsePropertyValue into a PropertyValue, toBusValue wraps that for the bus, and fromBusValue
 * unwraps it at the receiver. checkProperty is a separate step that neither conversion calls, so
 * whoever sends text has to run it first to get a readable reason instead of a failure from the
 * bus.
 */
#include "PropertyValue.h"

#include <sdbus-c++/Types.h>

#include <cerrno>
#include <cstdlib>

namespace usbdevmgr {

// Decodes one character per round: the lead byte gives the length, the first bits and the least
// code point that needs that length. For E2 82 AC these are 3, 0x02 and 0x800; the two following
// bytes add 6 bits each and give U+20AC. The reported position is that of the character's first
// byte.
bool checkBusText(const std::string &text, std::string &error)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead == 0) {
            error = "holds a NUL byte at " + std::to_string(i);
            return false;
        }
        size_t length = 1;
        uint32_t code = lead;
        uint32_t least = 0;
        if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3, code = lead & 0x0f, least = 0x800;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            // Leads 0xc0 and 0xc1 are missing from the ranges because they could only spell ASCII
            // in two bytes.
            length = 2, code = lead & 0x1f, least = 0x80;
        } else if (lead >= 0x80) {
            // Length 0 marks a byte that cannot start a character: a stray continuation byte,
            // 0xc0, 0xc1 or anything above 0xf4.
            length = 0;
        }
        // The size test comes before the loop, so a character cut off at the end of the text is
        // refused without reading past it.
        bool valid = length != 0 && i + length <= size;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xc0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3f);
        }
        // A code below least is an overlong form, such as E0 80 80 for 0; 0xd800 to 0xdfff are
        // surrogates, which UTF-8 excludes.
        if (!valid || code < least || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) {
            error = "is not UTF-8 at byte " + std::to_string(i);
            return false;
        }
        // The bus also refuses the noncharacters U+FDD0 to U+FDEF and the last
        // two code points of every plane.
        if ((code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe) {
            error = "holds a Unicode noncharacter at byte " + std::to_string(i);
            return false;
        }
        i += length;
    }
    return true;
}

bool checkProperty(const Property &property, std::string &error)
{
    std::string reason;
    if (!checkBusText(property.first, reason)) {
        error = "a property name " + reason;
        return false;
    }
    const auto *text = std::get_if<std::string>(&property.second);
    if (text && !checkBusText(*text, reason)) {
        error = "the text of property \"" + property.first + "\" " + reason;
        return false;
    }
    return true;
}

sdbus::Variant toBusValue(const PropertyValue &value)
{
    // One overload per alternative, so a type added to PropertyValue without one here fails to
    // compile.
    struct Visitor
    {
        sdbus::Variant operator()(std::monostate) const { return sdbus::Variant(false); }
        sdbus::Variant operator()(const std::string &v) const { return sdbus::Variant(v); }
        sdbus::Variant operator()(int32_t v) const { return sdbus::Variant(v); }
        sdbus::Variant operator()(uint32_t v) const { return sdbus::Variant(v); }
        sdbus::Variant operator()(int64_t v) const { return sdbus::Variant(v); }
        sdbus::Variant operator()(uint64_t v) const { return sdbus::Variant(v); }
        sdbus::Variant operator()(const std::vector<uint8_t> &v) const { return sdbus::Variant(v); }
    };
    return std::visit(Visitor{}, value);
}

bool fromBusValue(const sdbus::Variant &variant, PropertyValue &value)
{
    try {
        // Either boolean reads as the empty value, not just the false that toBusValue sends.
        if (variant.containsValueOfType<bool>())
            value = std::monostate{};
        else if (variant.containsValueOfType<std::string>())
            value = variant.get<std::string>();
        else if (variant.containsValueOfType<int32_t>())
            value = variant.get<int32_t>();
        else if (variant.containsValueOfType<uint32_t>())
            value = variant.get<uint32_t>();
        else if (variant.containsValueOfType<int64_t>())
            value = variant.get<int64_t>();
        else if (variant.containsValueOfType<uint64_t>())
            value = variant.get<uint64_t>();
        else if (variant.containsValueOfType<std::vector<uint8_t>>())
            value = variant.get<std::vector<uint8_t>>();
        else
            return false;
    } catch (const sdbus::Error &) {
        // An error while the variant is read counts as an unsuitable type, so callers have one
        // failure to handle.
        return false;
    }
    return true;
}

namespace {

// Base 0 takes the prefix into account: 16, 0x10 and 020 all give 16. The whole text has to be a
// number within low and high; out is left alone otherwise.
bool parseSigned(const std::string &text, long long low, long long high, long long &out)
{
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || n < low || n > high)
        return false;
    out = n;
    return true;
}

bool parseUnsigned(const std::string &text, unsigned long long high, unsigned long long &out)
{
    // strtoull accepts a minus sign and wraps: -1 would become the largest 64-bit number and pass
    // as a t value.
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || n > high)
        return false;
    out = n;
    return true;
}

// Reads two digits a byte: 0aff gives 0x0a and 0xff, and empty text gives an empty array. On
// failure out may hold the bytes read so far.
bool parseHexBytes(const std::string &text, std::vector<uint8_t> &out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        const unsigned long byte = std::strtoul(pair, &end, 16);
        // strtoul itself would take a sign or a space before a single digit, so +f would pass as
        // 0x0f.
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ')
            return false;
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

} // namespace

bool parsePropertyValue(const std::string &text, PropertyValue &value, std::string &error)
{
    if (text == "none") {
        value = std::monostate{};
        return true;
    }
    // The first colon splits, so s:a:b is the text a:b, and s: is the empty text, which differs
    // from none.
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        error = "a value is TYPE:VALUE (s, i, u, x, t, ay) or none: " + text;
        return false;
    }
    const std::string type = text.substr(0, colon);
    const std::string data = text.substr(colon + 1);
    long long s = 0;
    unsigned long long u = 0;
    std::vector<uint8_t> bytes;
    // Turns false when a known type has bad data. The remaining branches then fail on the type,
    // and the last one is skipped, so the error names the value and not the type. In both cases
    // value stays as it was.
    bool ok = true;
    if (type == "s")
        value = data;
    else if (type == "i" && (ok = parseSigned(data, INT32_MIN, INT32_MAX, s)))
        value = static_cast<int32_t>(s);
    else if (type == "x" && (ok = parseSigned(data, INT64_MIN, INT64_MAX, s)))
        value = static_cast<int64_t>(s);
    else if (type == "u" && (ok = parseUnsigned(data, UINT32_MAX, u)))
        value = static_cast<uint32_t>(u);
    else if (type == "t" && (ok = parseUnsigned(data, UINT64_MAX, u)))
        value = static_cast<uint64_t>(u);
    else if (type == "ay" && (ok = parseHexBytes(data, bytes)))
        value = bytes;
    else if (ok) {
        error = "unknown value type " + type;
        return false;
    }
    if (!ok) {
        error = "bad " + type + " value: " + data;
        return false;
    }
    return true;
}

} // namespace usbdevmgr

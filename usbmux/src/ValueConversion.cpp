/*
 * Turns a property value into text or into an integer of a chosen width, refusing what does not
 * fit instead of cutting it down. Integer requests go through convert, which copies a value of the
 * same type and otherwise has asNumber reduce it to a sign and a magnitude to hold against the
 * target's range. The caller's output is written only on success.
 */
#include "ValueConversion.h"

#include <cctype>
#include <limits>

namespace usbmux {

namespace {

// Decimal digits with an optional sign and spaces around them.
bool parseDecimal(const std::string &text, bool &negative, unsigned long long &magnitude)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const size_t digitsStart = i;
    magnitude = 0;
    constexpr unsigned long long limit = std::numeric_limits<unsigned long long>::max();
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a next digit of 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
        ++i;
    }
    if (i == digitsStart)
        return false;
    while (i < n && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // Anything left after the trailing spaces refuses the whole text: "12 " is 12, but "10.3.0"
    // stops at the first dot and fails.
    return i == n;
}

// Every value as a sign and a magnitude; false for values with no number.
bool asNumber(const Value &value, bool &negative, unsigned long long &magnitude)
{
    negative = false;
    magnitude = 0;
    if (std::holds_alternative<std::monostate>(value))
        return true; // an empty value converts to zero
    if (const auto *text = std::get_if<std::string>(&value))
        return parseDecimal(*text, negative, magnitude);
    auto fromSigned = [&](long long v) {
        negative = v < 0;
        // Negates in unsigned arithmetic because the lowest int64_t has no positive counterpart;
        // -5 becomes 5.
        magnitude = negative ? 0ULL - static_cast<unsigned long long>(v)
                             : static_cast<unsigned long long>(v);
        return true;
    };
    if (const auto *v = std::get_if<int32_t>(&value))
        return fromSigned(*v);
    if (const auto *v = std::get_if<int64_t>(&value))
        return fromSigned(*v);
    if (const auto *v = std::get_if<uint32_t>(&value)) {
        magnitude = *v;
        return true;
    }
    if (const auto *v = std::get_if<uint64_t>(&value)) {
        magnitude = *v;
        return true;
    }
    return false; // bytes
}

template <typename T> bool convert(const Value &value, T &out)
{
    if (const auto *same = std::get_if<T>(&value)) {
        out = *same;
        return true;
    }
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!asNumber(value, negative, magnitude))
        return false;
    // A negative zero, such as the text "-0", skips this branch and converts to 0 even for
    // unsigned targets.
    if (negative && magnitude != 0) {
        if constexpr (!std::numeric_limits<T>::is_signed) {
            return false;
        } else {
            // The negative range reaches one further than the positive: for int32_t this is
            // 2147483648. That magnitude does not fit T before negation, so it is mapped straight
            // to the minimum.
            const auto lowest = static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1;
            if (magnitude > lowest)
                return false;
            out = magnitude == lowest ? std::numeric_limits<T>::min()
                                      : static_cast<T>(-static_cast<T>(magnitude));
            return true;
        }
    }
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(magnitude);
    return true;
}

} // namespace

bool valueToText(const Value &value, std::string &text)
{
    struct Visitor
    {
        std::string &text;
        bool operator()(std::monostate) const { return text.clear(), true; }
        bool operator()(const std::string &v) const { return text = v, true; }
        bool operator()(int32_t v) const { return text = std::to_string(v), true; }
        bool operator()(uint32_t v) const { return text = std::to_string(v), true; }
        bool operator()(int64_t v) const { return text = std::to_string(v), true; }
        bool operator()(uint64_t v) const { return text = std::to_string(v), true; }
        bool operator()(const std::vector<uint8_t> &) const { return false; }
    };
    // Collects into a local, so a byte array, which has no text form, leaves the caller's string
    // as it was.
    std::string result;
    if (!std::visit(Visitor{result}, value))
        return false;
    text = std::move(result);
    return true;
}

bool valueToInt32(const Value &value, int32_t &out)
{
    return convert(value, out);
}
bool valueToUInt32(const Value &value, uint32_t &out)
{
    return convert(value, out);
}
bool valueToUInt64(const Value &value, uint64_t &out)
{
    return convert(value, out);
}

} // namespace usbmux

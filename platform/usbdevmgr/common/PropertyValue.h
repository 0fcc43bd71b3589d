#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sdbus {
class Variant;
}

namespace usbdevmgr {

// A device property's value: nothing, text, a signed or unsigned 32- or 64-bit
// integer, or bytes.
using PropertyValue = std::variant<std::monostate, std::string, int32_t, uint32_t, int64_t,
                                   uint64_t, std::vector<uint8_t>>;
using Property = std::pair<std::string, PropertyValue>;
using PropertyList = std::vector<Property>;

// Whether text can travel on the bus whole: valid UTF-8 without a Unicode
// noncharacter and without a NUL byte (the bus refuses the first two and cuts
// the last short). False with a reason.
bool checkBusText(const std::string &text, std::string &error);
// The same for a property's name and its value, when the value is text.
bool checkProperty(const Property &property, std::string &error);

// On the bus a value travels as a variant of s, i, u, x, t or ay; the empty
// value, which is neither an empty text nor an empty array, as the boolean
// false (no property is a boolean).
sdbus::Variant toBusValue(const PropertyValue &value);
// False for a type that no device property has.
bool fromBusValue(const sdbus::Variant &variant, PropertyValue &value);

// "TYPE:VALUE" with TYPE one of s, i, u, x, t, ay (hex digits) or "none" for
// an empty value; false with a reason when the text is not one of those.
bool parsePropertyValue(const std::string &text, PropertyValue &value, std::string &error);

} // namespace usbdevmgr

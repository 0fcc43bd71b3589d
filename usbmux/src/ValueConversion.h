#pragma once

#include "Interfaces.h"

#include <string>

// The standard conversions of a property value: as it is when it already has
// the asked type, else converted; false when it cannot be.
namespace usbmux {

bool valueToText(const Value &value, std::string &text);
bool valueToInt32(const Value &value, int32_t &out);
bool valueToUInt32(const Value &value, uint32_t &out);
bool valueToUInt64(const Value &value, uint64_t &out);

} // namespace usbmux

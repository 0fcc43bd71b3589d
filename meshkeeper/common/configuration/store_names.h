// The names that become key names in the configuration store, checked before any
// key path is built from them.
#pragma once

#include <string>

// A device pin: 1 to 8 hexadecimal digits.
bool is_valid_pin(const std::string &pin);
// An ecoid hash: 40 lower-case hexadecimal digits.
bool is_valid_ecoid_hash(const std::string &hash);
// A workstation service name: 1 to 255 bytes, no path separator, not "." or "..",
// no control characters.
bool is_valid_service_name(const std::string &name);

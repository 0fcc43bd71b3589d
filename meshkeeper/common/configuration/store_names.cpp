/*
 * Checks names byte by byte against a length limit and a set of accepted bytes.
 */
#include "configuration/store_names.h"

namespace {

// True for empty text, so the callers check the length themselves.
bool all_of(const std::string &text, bool (*accept)(unsigned char))
{
    for (unsigned char c : text) {
        if (!accept(c))
            return false;
    }
    return true;
}

bool is_lower_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_hex_digit(unsigned char c)
{
    return is_lower_hex_digit(c) || (c >= 'A' && c <= 'F');
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted; so are spaces.
bool is_name_byte(unsigned char c)
{
    return c >= 0x20 && c != 0x7f && c != '\\' && c != '/';
}

} // namespace

bool is_valid_pin(const std::string &pin)
{
    return !pin.empty() && pin.size() <= 8 && all_of(pin, is_hex_digit);
}

bool is_valid_ecoid_hash(const std::string &hash)
{
    return hash.size() == 40 && all_of(hash, is_lower_hex_digit);
}

bool is_valid_service_name(const std::string &name)
{
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           all_of(name, is_name_byte);
}

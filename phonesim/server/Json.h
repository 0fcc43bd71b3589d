/*
 * Builds a JSON string literal, quotes included, byte by byte.
 */
#pragma once

#include <cstdio>
#include <string>

namespace phonesim {

// The text as a JSON string literal.
inline std::string jsonQuote(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, as a signed char from 0x80 up would be negative and pass for a control character;
    // UTF-8 goes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

} // namespace phonesim

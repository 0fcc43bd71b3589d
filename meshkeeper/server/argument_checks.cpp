/*
 * Screens client text before use and makes it fit for a log line. Both public functions rest on
 * one scanner for control characters: fits refuses a text at the first one, while for_log keeps
 * the text and escapes them.
 */
#include "argument_checks.h"

#include <cstdio>

namespace argument_checks {

namespace {

constexpr std::size_t kLoggedBytes = 64;

// The length of the control character at text[at], 0 when there is none.
std::size_t control_at(const std::string &text, std::size_t at)
{
    // The caller keeps at below text.size(). A 0xC2 as the last byte has no partner and counts as
    // ordinary.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f)
        return 1;
    // U+0080 to U+009F: 0xC2 0x80 .. 0xC2 0x9F.
    if (byte == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9f)
            return 2;
    }
    return 0;
}

} // namespace

bool fits(const std::string &text, std::size_t longest)
{
    if (text.size() > longest)
        return false;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (control_at(text, at) != 0)
            return false;
    return true;
}

std::string for_log(const std::string &text)
{
    std::string shown;
    std::size_t at = 0;
    while (at < text.size() && at < kLoggedBytes) {
        const std::size_t control = control_at(text, at);
        if (control == 0) {
            shown += text[at++];
            continue;
        }
        // Both bytes of a two-byte control are escaped, so U+0085 shows as \xC2\x85.
        for (std::size_t i = 0; i < control; ++i, ++at) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
            shown += escaped;
        }
    }
    if (at < text.size()) {
        // Not in the middle of a character.
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xc0) == 0x80)
            shown.pop_back();
        // The lead byte follows its continuation bytes: a three-byte character starting at offset
        // 62 is cut after two bytes, and both go.
        if (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xc0) == 0xc0)
            shown.pop_back();
        shown += "...(" + std::to_string(text.size()) + " bytes)";
    }
    return shown;
}

} // namespace argument_checks

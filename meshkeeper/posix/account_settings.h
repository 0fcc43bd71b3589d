// Settings of the account key: a built-in default that an override value, when
// present, replaces. Each use of an override is logged on the caller's channel.
#pragma once

#include "configuration/registry_access.h"
#include "logging/logging.h"

#include <cstdint>
#include <string>

namespace account_settings {

enum class shown
{
    value,     // the line ends with the override's value
    name_only, // a credential: the line never carries it
};

// A text override is used whenever it exists, also when it is empty.
inline std::string text(logging::logger_type &log, const char *override_name,
                        const std::string &built_in, const char *message, shown show = shown::value)
{
    std::string value;
    if (!read_account_string(override_name, value))
        return built_in;
    if (show == shown::value)
        MK_LOG(log, logging::info) << message << value;
    else
        MK_LOG(log, logging::info) << message;
    return value;
}

// A flag override: any non-zero number is true.
inline bool flag(logging::logger_type &log, const char *override_name, bool built_in,
                 const char *message)
{
    std::uint32_t value = 0;
    if (!read_account_dword(override_name, value))
        return built_in;
    MK_LOG(log, logging::info) << message << (value ? "true" : "false");
    return value != 0;
}

} // namespace account_settings

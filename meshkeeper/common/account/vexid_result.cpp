/*
 * Turns result codes into text for log lines, either by name from a table or as hexadecimal
 * digits.
 */
#include "account/vexid_result.h"

const char *vexid_result_name(vexid_result code)
{
    // The code is the index, so the order must follow the enum exactly: 23 gives "vexid_retry", 24
    // is "unknown".
    static const char *const names[] = {
        "vexid_success",           "vexid_invalid_state",       "vexid_not_initialized",
        "vexid_exception_openssl", "vexid_exception_network",   "vexid_not_found",
        "vexid_bad_input",         "vexid_unexpected_error",    "vexid_account_lockout",
        "vexid_login_required",    "vexid_verify_failed",       "vexid_timeout",
        "vexid_session_timeout",   "vexid_user_cancel",         "vexid_replay_error",
        "vexid_not_authorized",    "vexid_update_failed",       "vexid_create_failed",
        "vexid_server_error",      "vexid_service_unavailable", "vexid_no_content",
        "vexid_invalid_format",    "vexid_cacert_file",         "vexid_retry",
    };
    if (code < 0 || code >= static_cast<vexid_result>(sizeof names / sizeof names[0]))
        return "unknown";
    return names[code];
}

std::string vexid_result_hex(vexid_result code)
{
    static const char digits[] = "0123456789abcdef";
    // Unsigned, so that the shift brings a negative code down to 0 and ends the loop.
    auto value = static_cast<std::uint32_t>(code);
    std::string text;
    // The lowest digit comes first and later ones go in front: 23 gives "7", then "17". Zero still
    // yields "0".
    do {
        text.insert(text.begin(), digits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return text;
}

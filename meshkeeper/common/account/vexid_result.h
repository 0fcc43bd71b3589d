// The result codes of the account library: 0 is success, every other value names
// what went wrong. The account manager and the registration client log them.
#pragma once

#include <cstdint>
#include <string>

using vexid_result = std::int32_t;

enum : vexid_result
{
    vexid_success = 0,
    vexid_invalid_state = 1,
    vexid_not_initialized = 2,
    vexid_exception_openssl = 3,
    vexid_exception_network = 4,
    vexid_not_found = 5,
    vexid_bad_input = 6,
    vexid_unexpected_error = 7,
    vexid_account_lockout = 8,
    vexid_login_required = 9,
    vexid_verify_failed = 10,
    vexid_timeout = 11,
    vexid_session_timeout = 12,
    vexid_user_cancel = 13,
    vexid_replay_error = 14,
    vexid_not_authorized = 15,
    vexid_update_failed = 16,
    vexid_create_failed = 17,
    vexid_server_error = 18,
    vexid_service_unavailable = 19,
    vexid_no_content = 20,
    vexid_invalid_format = 21,
    vexid_cacert_file = 22,
    vexid_retry = 23,
};

// The code's name ("vexid_success" ...), "unknown" for any other value.
const char *vexid_result_name(vexid_result code);
// The code as log lines write it: lower-case hexadecimal digits without "0x".
std::string vexid_result_hex(vexid_result code);

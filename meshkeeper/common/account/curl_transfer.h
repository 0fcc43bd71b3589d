// What every HTTP transfer of the account library shares: the application perform
// hook, the trace of a transfer into the log sink, and the small libcurl callbacks.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace vexid {

class OpenIDLogger;

// ---- perform ----

// Sets the URL on the handle, performs the transfer and returns libcurl's code.
using perform_function = CURLcode (*)(CURL *handle, const std::string &url);

// The application perform hook (the account manager installs the one that goes
// through the user's proxy); null until set, may be replaced.
void set_account_perform_hook(perform_function hook);
// Performs through the application perform hook when one is set; otherwise sets
// the URL and performs directly. Returns the first failing code, or CURLE_OK.
CURLcode account_perform_hook(CURL *handle, const std::string &url);

// Opens every socket of a transfer close-on-exec (CURLOPT_OPENSOCKETFUNCTION).
curl_socket_t curl_open_socket_cloexec(void *unused, curlsocktype purpose,
                                       struct curl_sockaddr *address);

// ---- trace ----

// The debug data of a traced handle: the sink, and whether this handle's bodies
// may be dumped at all. Sign-in transfers carry tokens in their bodies and never
// allow it; the registration requests allow it when the sink asks for bodies.
struct trace_target
{
    OpenIDLogger *sink = nullptr;
    bool bodies_allowed = false;
};

// libcurl debug callback; its data is a trace_target. Always returns 0.
int curl_debug_trace(CURL *handle, curl_infotype type, char *data, std::size_t size, void *target);
// Writes data as lines of up to 64 characters with their offsets. With mask on,
// the values of sent credential header lines ("Authorization:" other than Digest,
// "X-VEXID-Token:", "Cookie:") are replaced by "<suppressed>".
void curl_debug_dump(const char *data, OpenIDLogger *sink, std::size_t size, bool mask);

// ---- callbacks ----

// The in-memory body of an upload and its read position (0 ... body size).
struct request_body
{
    std::string body;
    std::size_t position = 0;
};

// The most a reply may bring: the service's answers are small texts.
constexpr std::size_t max_reply_bytes = 8 * 1024 * 1024;
// Write callback: appends size * count bytes to the std::string target; with a
// null target, or when the target would grow past max_reply_bytes, takes nothing
// (libcurl then ends the transfer with a write error).
std::size_t curl_write_to_text(char *bytes, std::size_t size, std::size_t count, void *target);
// Write callback that takes every block and keeps nothing.
std::size_t curl_discard_body(char *bytes, std::size_t size, std::size_t count, void *unused);
// Read callback over a request_body: copies what is left, up to the block size.
std::size_t curl_read_body(char *buffer, std::size_t size, std::size_t count, void *body);
// Seek callback over a request_body: 0 (done) or 1 (failed, position unchanged).
int curl_seek_in_buffer(void *body, curl_off_t offset, int origin);

} // namespace vexid

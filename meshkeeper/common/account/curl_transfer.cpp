/*
 * Supplies the libcurl callbacks and the perform step that account transfers share.
 * account_perform_hook picks between an installed function and a plain curl_easy_perform; during
 * the transfer libcurl calls back into the write, read, seek and debug functions, which work on
 * the object passed as their data pointer. curl_read_body and curl_seek_in_buffer share the
 * position in a request_body, and curl_debug_trace hands bytes to curl_debug_dump, which can mask
 * header lines that carry credentials. The installed function is the one piece of global state,
 * and it is atomic so that it can be replaced while other threads start transfers.
 */
#include "account/curl_transfer.h"

#include "account/openid_logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace vexid {

namespace {

std::atomic<perform_function> application_perform_hook{nullptr};

// One formatted line, cut at 4095 characters.
std::string format_line(const char *format, ...)
{
    char buffer[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

bool starts_with_ignoring_case(const char *text, std::size_t length, const char *prefix)
{
    const std::size_t wanted = std::strlen(prefix);
    if (length < wanted)
        return false;
    for (std::size_t i = 0; i < wanted; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// "Authorization: Digest ..." with any number of blanks before "Digest".
bool is_digest_authorization(const char *line, std::size_t length)
{
    std::size_t i = std::strlen("Authorization:");
    while (i < length && line[i] == ' ')
        ++i;
    return starts_with_ignoring_case(line + i, length - i, "Digest ");
}

// The text that replaces a sent header line carrying a credential, or null when the
// line is dumped as it is.
const char *masked_header(const char *line, std::size_t length)
{
    // A Digest line holds a hash computed from the password rather than the password itself, so it
    // is shown; a Basic or Bearer value is the credential as it stands.
    if (starts_with_ignoring_case(line, length, "Authorization:"))
        return is_digest_authorization(line, length) ? nullptr : "Authorization: <suppressed>";
    if (starts_with_ignoring_case(line, length, "X-VEXID-Token:"))
        return "X-VEXID-Token: <suppressed>";
    if (starts_with_ignoring_case(line, length, "Cookie:"))
        return "Cookie: <suppressed>";
    return nullptr;
}

bool crlf_at(const char *data, std::size_t size, std::size_t at)
{
    return at + 1 < size && data[at] == '\r' && data[at + 1] == '\n';
}

} // namespace

void set_account_perform_hook(perform_function hook)
{
    application_perform_hook = hook;
}

CURLcode account_perform_hook(CURL *handle, const std::string &url)
{
    // One load serves both the test and the call, so a hook cleared in between cannot lead to a
    // null call.
    if (const perform_function hook = application_perform_hook.load())
        return hook(handle, url);
    const CURLcode set = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (set != CURLE_OK)
        return set;
    return curl_easy_perform(handle);
}

curl_socket_t curl_open_socket_cloexec(void *, curlsocktype, struct curl_sockaddr *address)
{
    // The flag is set in the call that creates the socket, so a program started by another thread
    // at that moment cannot inherit it.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int curl_debug_trace(CURL *, curl_infotype type, char *data, std::size_t size, void *target)
{
    const auto *trace = static_cast<const trace_target *>(target);
    if (!trace || !trace->sink)
        return 0;
    OpenIDLogger *sink = trace->sink;
    bool dump = trace->bodies_allowed && sink->dumpData();
    const char *direction = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        sink->logInfo(format_line("== Info: %.*s", static_cast<int>(size), data));
        return 0;
    case CURLINFO_HEADER_IN:
        direction = "<= Recv header";
        dump = true;
        break;
    case CURLINFO_HEADER_OUT:
        direction = "=> Send header";
        dump = true;
        break;
    case CURLINFO_DATA_IN:
        direction = "<= Recv data";
        break;
    case CURLINFO_DATA_OUT:
        direction = "=> Send data";
        break;
    case CURLINFO_SSL_DATA_IN:
        direction = "<= Recv SSL data";
        break;
    case CURLINFO_SSL_DATA_OUT:
        direction = "=> Send SSL data";
        break;
    default:
        return 0;
    }
    // 300 bytes received print as "<= Recv data, 0000000300 bytes (0x0000012c)". This line is
    // written even when the bytes themselves are not dumped.
    sink->logInfo(format_line("%s, %10.10ld bytes (0x%8.8lx)", direction, static_cast<long>(size),
                              static_cast<long>(size)));
    if (dump)
        curl_debug_dump(data, sink, size, type == CURLINFO_HEADER_OUT);
    return 0;
}

void curl_debug_dump(const char *data, OpenIDLogger *sink, std::size_t size, bool mask)
{
    if (!sink || !data)
        return;
    constexpr std::size_t width = 64;
    std::size_t position = 0;
    while (position < size) {
        std::string line = format_line("%4.4lx: ", static_cast<unsigned long>(position));
        // Only a real start of a header line is compared; a 64-character continuation of a long
        // line is not.
        const bool line_start =
            position == 0 || (position >= 2 && crlf_at(data, size, position - 2));
        if (mask && line_start) {
            // Runs to the end of the header line, past the 64-character width, so no tail of a
            // long token is written as a further line.
            std::size_t end = position;
            while (end < size && !crlf_at(data, size, end))
                ++end;
            if (const char *replacement = masked_header(data + position, end - position)) {
                sink->logInfo(line + replacement);
                position = end < size ? end + 2 : size;
                continue;
            }
        }
        std::size_t next = position;
        std::size_t taken = 0;
        // A line break ends the output line and is itself left out, though the offset counts it.
        // "Host: a", CRLF, CRLF gives lines at 0000 and 0009, the second empty.
        while (taken < width && next < size) {
            if (crlf_at(data, size, next)) {
                next += 2;
                break;
            }
            const unsigned char byte = static_cast<unsigned char>(data[next]);
            line += byte < 0x20 || byte >= 0x80 ? '.' : static_cast<char>(byte);
            ++next;
            ++taken;
            // A break right after the 64th character is taken along here; otherwise the next round
            // would write an empty line for it.
            if (crlf_at(data, size, next)) {
                next += 2;
                break;
            }
        }
        sink->logInfo(line);
        position = next;
    }
}

std::size_t curl_write_to_text(char *bytes, std::size_t size, std::size_t count, void *target)
{
    auto *text = static_cast<std::string *>(target);
    const std::size_t n = size * count;
    // Comparing with the room left avoids an overflowing sum, and std::min keeps that room from
    // wrapping below zero: with 8388600 bytes held, 8 more fit and 9 are refused.
    if (!text || n > max_reply_bytes - std::min(text->size(), max_reply_bytes))
        return 0;
    text->append(bytes, n);
    return n;
}

std::size_t curl_discard_body(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

std::size_t curl_read_body(char *buffer, std::size_t size, std::size_t count, void *body)
{
    auto *upload = static_cast<request_body *>(body);
    if (!upload || upload->body.empty() || upload->position >= upload->body.size())
        return 0;
    // A body of 20000 bytes read in blocks of 16384 goes out as 16384, then 3616, then 0, which
    // tells libcurl the upload is complete.
    const std::size_t block = size * count;
    const std::size_t n = std::min(block, upload->body.size() - upload->position);
    std::memcpy(buffer, upload->body.data() + upload->position, n);
    upload->position += n;
    return n;
}

// libcurl rewinds with this when it must send a body again, for example after an authentication
// challenge.
int curl_seek_in_buffer(void *body, curl_off_t offset, int origin)
{
    auto *upload = static_cast<request_body *>(body);
    if (!upload)
        return CURL_SEEKFUNC_FAIL;
    const auto size = static_cast<curl_off_t>(upload->body.size());
    if (offset > size)
        return CURL_SEEKFUNC_FAIL;
    curl_off_t position = 0;
    switch (origin) {
    case SEEK_SET:
        position = offset;
        break;
    case SEEK_CUR:
        position = static_cast<curl_off_t>(upload->position) + offset;
        break;
    case SEEK_END:
        position = size;
        break;
    default:
        return CURL_SEEKFUNC_FAIL;
    }
    // A position equal to size is allowed: the next curl_read_body then returns 0.
    if (position < 0 || position > size)
        return CURL_SEEKFUNC_FAIL;
    upload->position = static_cast<std::size_t>(position);
    return CURL_SEEKFUNC_OK;
}

} // namespace vexid

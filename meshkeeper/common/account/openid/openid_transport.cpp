/*
 * Runs the blocking libcurl transfers of the OpenID layer, a form POST with a key-value reply and
 * a GET of a discovery document. Both requests build a fresh handle, apply the common options from
 * openid_transport_options, add their own headers and callbacks, and then go through
 * openid_perform. The settings are shared by the whole process under a mutex and are copied out
 * for each use. Replies are collected into bounded buffers, and setup or transfer failures become
 * rp::exception_curl.
 */
#include "account/openid/openid_transport.h"

#include "account/openid/discovery_documents.h"
#include "account/openid/rp_exceptions.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace vexid {
namespace openid {

namespace {

// Guards current_settings; it is held just for the copy in or out, not during a transfer.
std::mutex settings_lock;
openid_transport_settings current_settings;

const char default_user_agent[] = "VEXIDDevedazLibrary/1.0";

struct easy_deleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct slist_deleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// A body collector that refuses to grow past its bound.
struct bounded_text
{
    std::string text;
    std::size_t limit;
};

// libcurl's write callback. Returning fewer bytes than were offered makes libcurl abort the
// transfer, so a refused chunk turns into a transfer error instead of a cut-off text. The text
// never exceeds limit, so the subtraction cannot wrap: with a limit of 100 and 90 bytes held, a
// chunk of 10 is taken and one of 11 is refused.
std::size_t collect_bounded(char *bytes, std::size_t size, std::size_t count, void *target)
{
    auto *into = static_cast<bounded_text *>(target);
    const std::size_t length = size * count;
    if (!into || length > into->limit - into->text.size())
        return 0;
    into->text.append(bytes, length);
    return length;
}

// Keeps the value of one response header; a redirect's headers are replaced by
// the next response's.
struct header_capture
{
    std::string content_type;
    std::string xrds_location;
};

// Returns the trimmed value when line is the named header, compared without regard to case,
// otherwise an empty string. For "Content-Type: text/html\r\n" the name is 12 long, the colon sits
// at index 12, the value runs from 14 to 22 and 9 characters are returned. If only blanks follow
// the colon, last falls before first and the result is empty too.
std::string header_value(const std::string &line, const char *name)
{
    const std::size_t length = std::strlen(name);
    if (line.size() <= length || strncasecmp(line.c_str(), name, length) != 0 ||
        line[length] != ':')
        return std::string();
    const std::size_t first = line.find_first_not_of(" \t", length + 1);
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    return first == std::string::npos || last < first ? std::string()
                                                      : line.substr(first, last - first + 1);
}

// libcurl calls this once for each complete header line, which is not null-terminated, so the
// string is built by length. A status line opens a new response and clears both values; without
// that, a redirect's X-XRDS-Location would be taken for the final page's.
std::size_t capture_header(char *bytes, std::size_t size, std::size_t count, void *target)
{
    auto *into = static_cast<header_capture *>(target);
    const std::string line(bytes, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        *into = header_capture();
    } else {
        const std::string type = header_value(line, "Content-Type");
        if (!type.empty())
            into->content_type = type;
        const std::string location = header_value(line, "X-XRDS-Location");
        if (!location.empty())
            into->xrds_location = location;
    }
    // Anything other than the full length would make libcurl abort the transfer.
    return size * count;
}

// Lets option calls be chained with ||: the chain stops at the first error, and first keeps that
// code for the caller to return or throw.
bool failed(CURLcode code, CURLcode &first)
{
    if (code != CURLE_OK && first == CURLE_OK)
        first = code;
    return code != CURLE_OK;
}

} // namespace

void set_openid_transport_settings(const openid_transport_settings &settings)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    current_settings = settings;
}

openid_transport_settings get_openid_transport_settings()
{
    std::lock_guard<std::mutex> guard(settings_lock);
    return current_settings;
}

CURLcode openid_transport_options(CURL *handle)
{
    // The trace data must outlive the transfer, which runs on this thread.
    thread_local openid_transport_settings traced;
    // One snapshot serves the whole call, so a concurrent change of the settings cannot mix old
    // and new values. It may be a local because libcurl copies the string options.
    const openid_transport_settings settings = get_openid_transport_settings();
    CURLcode first = CURLE_OK;
    if (failed(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 120L), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_USERAGENT,
                                settings.user_agent.empty() ? default_user_agent
                                                            : settings.user_agent.c_str()),
               first) ||
        failed(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), first) ||
        failed(curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, curl_open_socket_cloexec),
               first))
        return first;
    if (settings.allow_self_signed &&
        (failed(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L), first) ||
         failed(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L), first)))
        return first;
    if (!settings.ca_file.empty() &&
        failed(curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str()), first))
        return first;
    if (settings.verbose && settings.debug_callback && settings.debug_target.sink) {
        // libcurl keeps only the pointer given as CURLOPT_DEBUGDATA, so it must point into the
        // thread-local copy and not into settings, which ends with this call. The next traced
        // setup on this thread overwrites the copy.
        traced = settings;
        if (failed(curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, traced.debug_callback), first) ||
            failed(curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &traced.debug_target), first) ||
            failed(curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L), first))
            return first;
    }
    return CURLE_OK;
}

// A hook replaces the whole step: it receives the URL as an argument, nothing is set on the handle
// here, and its code is returned as the result.
CURLcode openid_perform(CURL *handle, const std::string &url)
{
    const perform_function hook = get_openid_transport_settings().perform_hook;
    if (hook)
        return hook(handle, url);
    const CURLcode code = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    return code != CURLE_OK ? code : curl_easy_perform(handle);
}

void openid_direct_request(openid_fields &out, const openid_fields &request,
                           const std::string &provider_url)
{
    std::unique_ptr<CURL, easy_deleter> handle(curl_easy_init());
    if (!handle)
        throw rp::exception_curl("failed to initialize curl");
    // CURLOPT_POSTFIELDS does not copy its data, nor does CURLOPT_HTTPHEADER copy the list, so
    // body and headers have to stay alive and unchanged until the transfer has finished.
    const std::string body = serialize_query(request);
    std::unique_ptr<curl_slist, slist_deleter> headers(curl_slist_append(
        nullptr, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8"));
    bounded_text reply{std::string(), max_message_size};
    CURLcode first = CURLE_OK;
    if (!headers)
        throw rp::exception_curl("failed to set curly options");
    if (failed(openid_transport_options(handle.get()), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_POST, 1L), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get()), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str()), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())),
               first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect_bounded), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &reply), first))
        throw rp::exception_curl("failed to set curly options", first);
    const CURLcode code = openid_perform(handle.get(), provider_url);
    // A reply that outgrows its bound also ends here, because collect_bounded refuses the chunk
    // and libcurl reports a write error.
    if (code != CURLE_OK)
        throw rp::exception_curl("failed to perform curly request", code);
    if (!parse_key_values(reply.text, out))
        throw rp::bad_input("direct response is not key-value form");
}

void openid_fetch(const std::string &url, fetched_document &out)
{
    std::unique_ptr<CURL, easy_deleter> handle(curl_easy_init());
    if (!handle)
        throw rp::exception_curl("failed to initialize curl");
    std::unique_ptr<curl_slist, slist_deleter> headers(
        curl_slist_append(nullptr, "Accept: application/xrds+xml, text/html;q=0.9"));
    bounded_text body{std::string(), max_discovery_document};
    header_capture captured;
    CURLcode first = CURLE_OK;
    if (!headers || failed(openid_transport_options(handle.get()), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get()), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect_bounded), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, capture_header), first) ||
        failed(curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &captured), first))
        throw rp::exception_curl("failed to set curly options", first);
    // out is not touched until the transfer has succeeded, so a throw leaves the caller's document
    // as it was.
    const CURLcode code = openid_perform(handle.get(), url);
    if (code != CURLE_OK)
        throw rp::exception_curl("failed to perform curly request", code);
    // The string belongs to the handle, so it is copied into out before the handle is cleaned up.
    // It stays null if libcurl supplies no URL, and the requested one is then used.
    char *final_url = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &final_url);
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &out.status);
    out.body.swap(body.text);
    out.content_type = captured.content_type;
    out.xrds_location = captured.xrds_location;
    out.final_url = final_url ? final_url : url;
}

} // namespace openid
} // namespace vexid

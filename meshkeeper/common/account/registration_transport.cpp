/*
 * Sends the account library's HTTP requests over two libcurl handles, one for REST calls and one
 * for sign-in forms. A REST call enters through send, and each verb then prepares its handle from
 * scratch, builds its header lines and performs through account_perform_hook. After a 401 or an
 * allowed redirect, send makes one more attempt on a fresh handle. A form takes two calls in
 * order, setupForm and then performForm. The handles, the request bodies and the settings are
 * members used without a lock, so calls on one object must not overlap.
 */
#include "account/registration_transport.h"

#include "account/openid_logger.h"

#include <strings.h>
#include <unistd.h>

namespace vexid {

namespace {

const char default_user_agent[] = "VEXIDDevedazLibrary/1.0";

// Every option libcurl takes is a success; anything else ends a preparation.
bool set(CURLcode code)
{
    return code == CURLE_OK;
}

// Other 3xx codes, such as 304 and 308, go back to the caller of send unfollowed.
bool follows_redirect(int status)
{
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 305 ||
           status == 307;
}

// Owns the list for one transfer. libcurl keeps just a pointer to it, so the object has to live
// until the transfer is over.
struct header_list
{
    curl_slist *list = nullptr;
    ~header_list() { curl_slist_free_all(list); }
    bool build(const std::vector<std::string> &lines)
    {
        for (const std::string &line : lines) {
            // On failure curl_slist_append returns null and leaves the old list intact, so list is
            // replaced only after a success and is still freed.
            curl_slist *longer = curl_slist_append(list, line.c_str());
            if (!longer)
                return false;
            list = longer;
        }
        return true;
    }
};

// The parts of an absolute URL that decide where a request goes.
struct origin
{
    std::string scheme;
    std::string host;
    std::string port;
};

// False when the URL does not parse or lacks one of the parts; parts may then be partly filled.
bool parse_origin(const std::string &url, origin &parts)
{
    CURLU *parsed = curl_url();
    if (!parsed)
        return false;
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    const CURLUPart wanted[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    std::string *targets[] = {&parts.scheme, &parts.host, &parts.port};
    for (int i = 0; ok && i < 3; ++i) {
        char *value = nullptr;
        // The flag fills in the scheme's port when the URL names none, so an https URL without a
        // port gives "443" and compares equal to one that spells it out.
        ok = curl_url_get(parsed, wanted[i], &value, CURLU_DEFAULT_PORT) == CURLUE_OK;
        if (ok)
            *targets[i] = value;
        curl_free(value);
    }
    curl_url_cleanup(parsed);
    return ok;
}

} // namespace

registration_transport::registration_transport()
{
    // curl_easy_init can return null. That is not reported here: reset_handle refuses a null
    // handle, and the request ends without a status.
    rest_.handle = curl_easy_init();
    direct_.handle = curl_easy_init();
}

registration_transport::~registration_transport()
{
    if (rest_.handle)
        curl_easy_cleanup(rest_.handle);
    if (direct_.handle)
        curl_easy_cleanup(direct_.handle);
}

void registration_transport::log_error(const std::string &text) const
{
    if (settings_.logger)
        settings_.logger->logError(text);
}

void registration_transport::log_info(const std::string &text) const
{
    if (settings_.logger)
        settings_.logger->logInfo(text);
}

// The repeated request carries the device's token and secret, so it may go only to the origin that
// was asked first. From https on port 443, another path passes, while port 8443, another host or
// plain http does not. A start from http fails as well, even towards https. A URL that cannot be
// parsed counts as not allowed.
bool registration_transport::redirect_allowed(const std::string &from, const std::string &to)
{
    origin before, after;
    if (!parse_origin(from, before) || !parse_origin(to, after))
        return false;
    return strcasecmp(after.scheme.c_str(), "https") == 0 &&
           strcasecmp(before.scheme.c_str(), after.scheme.c_str()) == 0 &&
           strcasecmp(before.host.c_str(), after.host.c_str()) == 0 && before.port == after.port;
}

// The reset drops the options of the previous request but keeps open connections and caches, so
// each preparation has to set everything it needs again. The handle keeps pointers to trace and
// slot.errors, and both must therefore outlive the transfer.
bool registration_transport::reset_handle(handle_slot &slot, trace_target &trace,
                                          bool bodies_allowed)
{
    CURL *handle = slot.handle;
    if (!handle)
        return false;
    curl_easy_reset(handle);
    if (settings_.verbose_logging && settings_.logger) {
        trace = {settings_.logger, bodies_allowed};
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, curl_debug_trace);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &trace);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        // Both kinds of request share one logger and differ in whether bodies may be dumped, so it
        // is told anew each time.
        settings_.logger->setDumpData(bodies_allowed);
    }
    // libcurl must not use signals for its timeouts, as these would disturb a program with several
    // threads.
    return set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, slot.errors)) &&
           set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L)) &&
           set(curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, curl_open_socket_cloexec));
}

// allow_self_signed takes precedence: both checks are off and ca_file is not looked at. With
// neither setting, libcurl's default checks and certificate store apply.
vexid_result registration_transport::set_tls(CURL *handle)
{
    if (settings_.allow_self_signed) {
        if (!set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L)) ||
            !set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L)))
            return vexid_exception_network;
    } else if (!settings_.ca_file.empty()) {
        // Tested up front so that an unreadable file gets its own result code instead of surfacing
        // later as a failed transfer.
        if (::access(settings_.ca_file.c_str(), R_OK) != 0 ||
            !set(curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.ca_file.c_str())))
            return vexid_cacert_file;
    }
    // The library's own cipher choice, from TLS 1.2 on.
    if (!set(curl_easy_setopt(handle, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2))))
        return vexid_exception_network;
    return vexid_success;
}

// GET needs out, POST needs post_body, and PUT needs upload_.body filled beforehand. Any other
// verb is sent as DELETE. The pointers given to libcurl here are used only in perform_rest, so
// their targets must last until it returns.
vexid_result registration_transport::prepare_rest(const char *method, std::string *out,
                                                  const std::string *post_body,
                                                  const registration_credential &credential)
{
    if (!reset_handle(rest_, rest_trace_, true))
        return vexid_exception_network;
    CURL *handle = rest_.handle;

    const char *agent =
        settings_.flavour == account_flavour::openid && !settings_.user_agent.empty()
            ? settings_.user_agent.c_str()
            : default_user_agent;
    const std::string verb = method;
    // With digest, libcurl answers the server's challenge within the same transfer, so a 401 that
    // reaches send is one that remained after that.
    bool ok = set(curl_easy_setopt(handle, CURLOPT_USERAGENT, agent)) &&
              set(curl_easy_setopt(handle, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST))) &&
              set(curl_easy_setopt(handle, CURLOPT_USERNAME, "devedaz")) &&
              set(curl_easy_setopt(handle, CURLOPT_PASSWORD, credential.secret.c_str()));
    // Only GET hands its body to the caller. The other verbs still need a write function, as
    // libcurl would otherwise write the body to standard output.
    if (ok && verb == "GET")
        ok = set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_write_to_text));
    else if (ok)
        ok = set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_discard_body));
    // The seek function lets libcurl rewind the body when it has to send it again, as after a
    // digest challenge.
    if (ok && verb == "PUT")
        ok = set(curl_easy_setopt(handle, CURLOPT_READFUNCTION, curl_read_body)) &&
             set(curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, curl_seek_in_buffer));
    if (!ok)
        return vexid_exception_network;

    const vexid_result tls = set_tls(handle);
    if (tls != vexid_success)
        return tls;

    if (verb == "GET") {
        out->clear();
        ok = set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L)) &&
             set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, out));
    } else if (verb == "PUT") {
        // A second attempt from send comes through here too; without this it would start reading
        // where the first one stopped.
        upload_.position = 0;
        ok = set(curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L)) &&
             set(curl_easy_setopt(handle, CURLOPT_READDATA, &upload_)) &&
             set(curl_easy_setopt(handle, CURLOPT_SEEKDATA, &upload_)) &&
             set(curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                                  static_cast<curl_off_t>(upload_.body.size())));
    } else if (verb == "POST") {
        // CURLOPT_POSTFIELDS is not copied by libcurl, so the body is kept in a member until the
        // transfer ends. The explicit size lets it contain zero bytes.
        post_body_ = *post_body;
        ok = set(curl_easy_setopt(handle, CURLOPT_POST, 1L)) &&
             set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(post_body_.size()))) &&
             set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body_.c_str()));
    } else {
        ok = set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE"));
    }
    // Both limits are in seconds, and the second covers the whole transfer including the
    // connection. Other flavours keep libcurl's defaults, which set no overall limit.
    if (ok && settings_.flavour == account_flavour::oauth)
        ok = set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 120L)) &&
             set(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L));
    return ok ? vexid_success : vexid_exception_network;
}

std::vector<std::string>
registration_transport::header_lines(const char *method, std::size_t post_length,
                                     const registration_credential &credential) const
{
    const std::string verb = method;
    // Any value other than 0 and 1 leaves out both the Accept and the Content-Type line.
    const char *format = settings_.body_format == 1   ? "application/json"
                         : settings_.body_format == 0 ? "application/xml"
                                                      : nullptr;
    std::vector<std::string> lines;
    if (format && verb == "GET")
        lines.push_back(std::string("Accept: ") + format);
    if (format && (verb == "PUT" || verb == "POST"))
        lines.push_back(std::string("Content-Type: ") + format);
    // PUT has no such line here because libcurl derives its length from CURLOPT_INFILESIZE_LARGE.
    if (verb == "POST")
        lines.push_back("Content-Length: " + std::to_string(post_length));
    // A name with nothing after the colon makes libcurl leave the header out, so a larger body is
    // not held back waiting for a 100 response.
    lines.push_back("Expect: ");
    lines.push_back("Version: KORV-BRIDGE/1.0");
    lines.push_back("X-Device-ID: " + credential.device_id);
    lines.push_back("X-VEXID-Token: " + credential.token);
    if (settings_.flavour == account_flavour::oauth)
        lines.push_back("Connection: keep-alive");
    return lines;
}

int registration_transport::perform_rest(const char *method, const std::string &url,
                                         const std::vector<std::string> &lines)
{
    CURL *handle = rest_.handle;
    header_list headers;
    if (!headers.build(lines) || !set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list)))
        return no_http_status;
    // The URL goes to the hook, which has to set it; it is not set on the handle here.
    const CURLcode performed = account_perform_hook(handle, url);
    long status = 0;
    // An HTTP error is still CURLE_OK, so a 404 is returned as 404. no_http_status stands for a
    // transfer that gave no usable answer.
    const bool got_status = performed == CURLE_OK &&
                            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    // headers frees its list on return, and the handle must not keep the pointer.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (!got_status) {
        log_error(std::string("curl request failed - ") + method + " " + url);
        return no_http_status;
    }
    return static_cast<int>(status);
}

int registration_transport::sendGet(const std::string &url, std::string &out,
                                    const registration_credential &credential)
{
    if (prepare_rest("GET", &out, nullptr, credential) != vexid_success)
        return no_http_status;
    return perform_rest("GET", url, header_lines("GET", 0, credential));
}

int registration_transport::sendPut(const std::string &url, const std::string &body,
                                    const registration_credential &credential)
{
    // Must come before prepare_rest, which takes the upload size from it.
    upload_.body = body;
    if (prepare_rest("PUT", nullptr, nullptr, credential) != vexid_success)
        return no_http_status;
    return perform_rest("PUT", url, header_lines("PUT", 0, credential));
}

int registration_transport::sendPost(const std::string &url, const std::string &body,
                                     const registration_credential &credential)
{
    if (prepare_rest("POST", nullptr, &body, credential) != vexid_success)
        return no_http_status;
    return perform_rest("POST", url, header_lines("POST", body.size(), credential));
}

int registration_transport::sendDelete(const std::string &url,
                                       const registration_credential &credential)
{
    if (prepare_rest("DELETE", nullptr, nullptr, credential) != vexid_success)
        return no_http_status;
    return perform_rest("DELETE", url, header_lines("DELETE", 0, credential));
}

// Unlike a reset, a new handle also drops the old connections and authentication state. If it
// cannot be made, the next preparation fails.
void registration_transport::replace_rest_handle()
{
    if (rest_.handle)
        curl_easy_cleanup(rest_.handle);
    rest_.handle = curl_easy_init();
}

int registration_transport::send(const std::string &method, const std::string &url,
                                 const std::string &body, std::string &out,
                                 const registration_credential &credential)
{
    const auto attempt = [&](const std::string &target) {
        if (method == "GET")
            return sendGet(target, out, credential);
        if (method == "PUT")
            return sendPut(target, body, credential);
        if (method == "POST")
            return sendPost(target, body, credential);
        return sendDelete(target, credential);
    };
    const int status = attempt(url);
    // Tried once more only: the second answer is returned whatever it is, another 401 or a
    // redirect included.
    if (status == 401) {
        log_error("retry curl request after 401 response - " + method + " " + url);
        replace_rest_handle();
        return attempt(url);
    }
    if (!follows_redirect(status) || !rest_.handle)
        return status;
    char *location = nullptr;
    // REST handles do not follow redirects themselves, so libcurl reports here the absolute URL it
    // would have gone to. Null means that the answer named none.
    if (curl_easy_getinfo(rest_.handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
        return status;
    // The text belongs to the handle, so it is copied before replace_rest_handle frees it.
    const std::string target = location;
    if (!redirect_allowed(url, target)) {
        log_error("not following the 3xx response to " + target +
                  ": only https on the same host and port is followed");
        return status;
    }
    log_info("redirect curl request after 3xx response to " + target);
    replace_rest_handle();
    // The same method and body go to the new target. A further redirect or a 401 from there is
    // returned, not acted on.
    return attempt(target);
}

// Has to precede each performForm, which relies on the options set here. The handle keeps a
// pointer to out, so out must live until that call returns.
vexid_result registration_transport::setupForm(const std::string &form, std::string &out)
{
    // Sign-in bodies carry tokens: their trace shows headers only.
    if (!reset_handle(direct_, form_trace_, false))
        return vexid_exception_network;
    CURL *handle = direct_.handle;
    bool ok = true;
    if (settings_.flavour == account_flavour::openid)
        ok = set(curl_easy_setopt(handle, CURLOPT_USERAGENT,
                                  settings_.user_agent.empty() ? default_user_agent
                                                               : settings_.user_agent.c_str()));
    // Here libcurl follows redirects itself, to https targets only; the origin check in send does
    // not apply.
    ok = ok && set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L)) &&
         set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
         set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_write_to_text)) &&
         set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 120L)) &&
         set(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L));
    if (!ok)
        return vexid_exception_network;
    const vexid_result tls = set_tls(handle);
    if (tls != vexid_success)
        return tls;
    out.clear();
    // The size must be set before the copy, because libcurl then copies that many bytes instead of
    // stopping at a zero byte. As the form is copied, it need not outlive this call.
    ok = set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(form.size()))) &&
         set(curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, form.c_str())) &&
         set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &out));
    return ok ? vexid_success : vexid_exception_network;
}

// With include_headers, the response headers arrive in the out text given to setupForm, ahead of
// the body. An early false leaves status as it was; a failed transfer sets it to 0.
bool registration_transport::performForm(const std::string &url,
                                         const std::vector<std::string> &header_lines,
                                         bool include_headers, long &status)
{
    CURL *handle = direct_.handle;
    if (!handle)
        return false;
    header_list headers;
    if (!headers.build(header_lines) ||
        !set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list)) ||
        !set(curl_easy_setopt(handle, CURLOPT_HEADER, include_headers ? 1L : 0L)))
        return false;
    const CURLcode performed = account_perform_hook(handle, url);
    status = 0;
    const bool got_status = performed == CURLE_OK &&
                            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    return got_status;
}

} // namespace vexid

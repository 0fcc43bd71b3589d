// The HTTP side of an account profile: the registration requests (GET, PUT, POST,
// DELETE with Digest authentication and the bridge's header lines, retried once
// after a 401 and sent on once after a redirect) on the REST handle, and the form
// POSTs of the sign-in on the direct handle. One per profile, used by one thread
// at a time.
#pragma once

#include "account/curl_transfer.h"
#include "account/vexid_result.h"

#include <curl/curl.h>

#include <string>
#include <vector>

namespace vexid {

class OpenIDLogger;

enum class account_flavour
{
    openid,
    oauth,
};

// The REST status of a request that got no HTTP status at all.
constexpr int no_http_status = -100;

struct transport_settings
{
    account_flavour flavour = account_flavour::oauth;
    // 1: JSON header lines; 0: XML header lines; other values: neither.
    int body_format = 0;
    // User-Agent of the OpenID flavour's requests; the OAuth flavour sends a fixed one.
    std::string user_agent;
    // CA bundle; empty: libcurl's own.
    std::string ca_file;
    // Turns certificate and host name checks off.
    bool allow_self_signed = false;
    // Traces the requests into the logger.
    bool verbose_logging = false;
    OpenIDLogger *logger = nullptr;
};

// Who a registration request speaks for.
struct registration_credential
{
    std::string token;     // the "X-VEXID-Token" line
    std::string secret;    // the Digest password of the user "devedaz"
    std::string device_id; // the "X-Device-ID" line
};

class registration_transport
{
public:
    registration_transport();
    ~registration_transport();
    registration_transport(const registration_transport &) = delete;
    registration_transport &operator=(const registration_transport &) = delete;

    void configure(const transport_settings &settings) { settings_ = settings; }
    const transport_settings &settings() const { return settings_; }

    // One request and its follow-ups: a 401 is sent once more on a new handle (a new
    // connection and Digest exchange), a redirect once to an https URL of the same
    // host and port. The final HTTP status, or no_http_status. For GET, out holds
    // the body of the last attempt.
    int send(const std::string &method, const std::string &url, const std::string &body,
             std::string &out, const registration_credential &credential);

    // Single attempts.
    int sendGet(const std::string &url, std::string &out,
                const registration_credential &credential);
    int sendPut(const std::string &url, const std::string &body,
                const registration_credential &credential);
    int sendPost(const std::string &url, const std::string &body,
                 const registration_credential &credential);
    int sendDelete(const std::string &url, const registration_credential &credential);

    // Prepares the direct handle for a form POST whose reply is collected into out
    // (redirects followed on https only, 120 s time-outs, TLS). 0, 4 or 22.
    vexid_result setupForm(const std::string &form, std::string &out);
    // Performs the prepared form POST with these header lines; false when the
    // transfer failed or gave no status. With include_headers the reply's header
    // lines come before its body in the collected text.
    bool performForm(const std::string &url, const std::vector<std::string> &header_lines,
                     bool include_headers, long &status);

    // Whether a request to from may follow a redirect to to: https on the same
    // host and port only, so that no credential leaves for another place.
    static bool redirect_allowed(const std::string &from, const std::string &to);

private:
    struct handle_slot
    {
        CURL *handle = nullptr;
        char errors[CURL_ERROR_SIZE] = {};
    };

    // Resets the handle with what every transfer carries: the trace (bodies only
    // where allowed), the error buffer, no signals and close-on-exec sockets.
    bool reset_handle(handle_slot &slot, trace_target &trace, bool bodies_allowed);
    vexid_result prepare_rest(const char *method, std::string *out, const std::string *post_body,
                              const registration_credential &credential);
    vexid_result set_tls(CURL *handle);
    std::vector<std::string> header_lines(const char *method, std::size_t post_length,
                                          const registration_credential &credential) const;
    int perform_rest(const char *method, const std::string &url,
                     const std::vector<std::string> &lines);
    void replace_rest_handle();
    void log_error(const std::string &text) const;
    void log_info(const std::string &text) const;

    transport_settings settings_;
    handle_slot rest_;
    handle_slot direct_;
    request_body upload_;
    std::string post_body_;
    trace_target rest_trace_;
    trace_target form_trace_;
};

} // namespace vexid

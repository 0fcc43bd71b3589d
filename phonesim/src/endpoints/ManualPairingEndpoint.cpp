/*
 * Checks a multipart form for an id and a certificate and answers with the phone's own certificate
 * as it was given at construction. Nothing the desktop sends is kept.
 */
#include "ManualPairingEndpoint.h"

#include "Exchange.h"
#include "Log.h"
#include "Multipart.h"

#include <map>

namespace phonesim {

ManualPairingEndpoint::ManualPairingEndpoint(std::string phoneCertificatePem)
    : m_phoneCertificatePem(std::move(phoneCertificatePem))
{
}

void ManualPairingEndpoint::handle(Exchange &exchange)
{
    std::string body;
    if (!exchange.readBody(body, 64 * 1024)) {
        exchange.respond(http::status::payload_too_large, "body too large\n", "text/plain");
        return;
    }
    std::map<std::string, std::string> fields;
    // operator[] yields an empty string for an absent field, so missing and empty fields fail
    // alike. The certificate is judged only by its opening PEM line, after percent-decoding.
    if (!parseMultipart(exchange.header("Content-Type"), body, fields) ||
        fields["deviceId"].empty() ||
        Exchange::percentDecode(fields["cert"]).rfind("-----BEGIN CERTIFICATE-----", 0) != 0) {
        logLine("manual pairing: malformed request");
        exchange.respond(http::status::bad_request, "malformed pairing request\n", "text/plain");
        return;
    }
    // The id is the desktop's and may be anything: only its length is logged.
    logLine("manual pairing: desktop certificate received (id of " +
            std::to_string(fields["deviceId"].size()) + " characters)");
    exchange.respond(http::status::ok, m_phoneCertificatePem, "text/plain");
}

} // namespace phonesim

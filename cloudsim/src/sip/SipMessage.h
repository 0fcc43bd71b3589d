// SIP messages as the simulated cloud reads and writes them: the framing on a
// stream, header look-up, the answers it builds and the small text helpers
// the registrar and the proxy share.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

// One parsed SIP message: start line, header lines (folded lines joined,
// compact names made long) and body.
struct SipMessage
{
    std::string startLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string method() const;     // of a request; empty for a response
    std::string requestUri() const; // of a request
    unsigned status() const;        // of a response; 0 for a request
    // The first value of a header (any letter case), empty when absent.
    std::string header(const std::string &name) const;
    std::vector<std::string> all(const std::string &name) const;
    // Drops every header of that name.
    void remove(const std::string &name);
    // The message on the wire, its Content-Length counted again.
    std::string text() const;
};

// Splits one message off the front of buffer: true with the message when a whole
// one is there (consumed), false when more bytes are needed. A message whose
// head or body is larger than the bounds, or that does not parse, sets bad.
bool takeSipMessage(std::string &buffer, SipMessage &message, bool &bad);

// An answer to the request: its Via, From, To (with a tag), Call-ID and CSeq,
// then the extra lines; no body.
std::string sipResponse(const SipMessage &request, unsigned status,
                        const std::vector<std::string> &extra);
std::string phraseOf(unsigned status);

std::string lower(std::string text);
std::string trim(const std::string &text);
// Splits a header value at the commas outside quotes and angle brackets.
std::vector<std::string> splitList(const std::string &value);
// A parameter of a header value after its URI ("expires" of a Contact), or of
// a Via ("branch").
std::string headerParameter(const std::string &value, const std::string &name);

} // namespace cloudsim

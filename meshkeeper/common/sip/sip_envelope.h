// The envelope our call bodies travel in: the SDP offer or answer wrapped, with
// the sender's and the addressee's IPv6 address and the sender's device id, in
// a compact JSON-like document of the type "application/vnd.zel.P2P.v1+json".
//
// The phones expect the SDP's CR LF line ends as they stand inside the "sdp"
// string, so the document is not strict JSON and is read by the small reader
// below rather than a JSON library. The writer refuses any other character that
// could end a string early or be taken for an escape: quotes, backslashes and
// control characters never reach the wire.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {
namespace sip {

extern const char envelope_content_type[]; // "application/vnd.zel.P2P.v1+json"

struct envelope_fields
{
    std::string myipv6;   // the sender's IPv6 address text
    std::string youripv6; // the addressee's IPv6 address text
    std::string devid;    // the sender's device id (the workstation id for us)
};

// The body for an offer (a request: "DiscoveryRequest" with the SDP and the
// three fields) or an answer (a response: "DiscoveryResponse" with the SDP
// only). None, with a reason, when the SDP holds a quote, a backslash or a
// control character other than its CR LF line ends, or a field holds any of
// them.
std::optional<std::string> write_envelope(std::string_view sdp, const envelope_fields &fields,
                                          bool is_response, std::string *error = nullptr);

// What a received body holds: its SDP text (none: the body gives no SDP) and
// the envelope's fields (empty for a plain SDP body or an absent member).
struct received_body
{
    std::optional<std::string> sdp;
    envelope_fields fields;
};

// Takes the SDP out of a received body by its content type: "application/sdp"
// is the SDP itself; our envelope type (either without regard to case) is read
// as the first member of the root object, whatever its name, then "AppData",
// then "eventContent" with its "sdp", "myipv6", "youripv6" and "devid" strings.
// Any other type, a body that does not parse or a path that is missing gives
// no SDP.
received_body read_body(std::string_view content_type, std::string_view body);

// The reader's tree. Members keep their order; a repeated name stays, and
// member() finds the first.
struct json_node
{
    enum kind
    {
        string = 0,
        number = 1,
        object = 2,
        array = 3,
        true_value = 4,
        false_value = 5,
        null_value = 6,
    };
    std::string name; // for members of an object
    kind type = null_value;
    std::string text;   // string value
    int integer = 0;    // number truncated (held within 32 bits), 1 for true
    double value = 0.0; // number value
    std::vector<json_node> children;

    const json_node *item(std::size_t index) const;
    // Exact, case-sensitive name match.
    const json_node *member(std::string_view member_name) const;
};

// Limits of what the reader accepts; a text beyond them is refused.
constexpr std::size_t json_max_text = 65536;
constexpr std::size_t json_max_depth = 32;
constexpr std::size_t json_max_nodes = 4096;

// Parses the value at the start of text (what follows it is not looked at).
// None when the text is not a value, breaks a limit above, or ends early;
// error_offset (when given) then tells where reading stopped. Unescaped control
// characters inside strings are kept; an unterminated string ends at the text's
// end.
std::optional<json_node> parse_json(std::string_view text, std::size_t *error_offset = nullptr);

// A received SDP text checked with the stack's SDP parser: whether it parses
// and whether it has at least one media line; the parser's complaint otherwise.
struct sdp_check
{
    bool parsed = false;
    bool has_media = false;
    std::string error;
};
sdp_check check_sdp(std::string_view sdp);

// The answer to a new offer with the offer's hold carried over: every media
// line the offer holds (its connection address, or else the session's, is
// "0.0.0.0" or "0") is held in the answer's media line of the same place: its
// connection address becomes "0.0.0.0", or, when it has no connection line and
// the answer's session connection is absent or not "0.0.0.0", it gets
// "c=IN IP4 0.0.0.0". Lines end with CR LF, as the answer's do.
std::string answer_holding_as_offered(std::string_view offer, std::string_view answer);

} // namespace sip
} // namespace zel

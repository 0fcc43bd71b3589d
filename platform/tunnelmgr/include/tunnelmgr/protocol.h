// The tunnel manager's protocol: Meshkeeper and the tunnel manager that runs
// inside the tunnel service talk over one Unix stream socket, both ways at once.
//
// A frame is a 32-bit big-endian length (1 to max_frame_bytes) and that many
// bytes of payload:
//   call:  u8 1, u32 request id, u16 method, values
//   reply: u8 2, u32 request id, i32 status, values
// Values follow one another up to the end of the payload, each a tag byte:
//   1 a 32-bit signed integer (4 bytes), 2 a text (u32 length, bytes),
//   3 no text, 4 a list (u32 count, then that many values).
// Numbers are big-endian. Request ids are the caller's own; a reply names the
// call it answers. Either side may call while calls of its own wait, so calls
// nest (the server's RequestWanInvite leads to the client's
// GetLocalWanInformation before it returns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tunnelmgr {

constexpr std::uint32_t max_frame_bytes = 1u << 20;
// Lists inside lists at most this deep, and at most this many values in a
// frame, so that a small frame cannot make a large tree.
constexpr int max_value_depth = 4;
constexpr std::size_t max_values_per_frame = 16384;

// The socket's name in the tunnel service's runtime folder, beside the local
// API's rendezvous file.
constexpr const char *socket_name = "tunnelmgr";

// The tunnel service's runtime folder: $VANTOR_RUNDIR (else /run) and "/burrowd".
std::string runtime_folder();

// Status values of the component runtime; negative means failure.
constexpr std::int32_t s_ok = 0;
constexpr std::int32_t e_notimpl = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t e_fail = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t e_invalidarg = static_cast<std::int32_t>(0x80070057u);
// The other side is gone, or went while the call waited.
constexpr std::int32_t rpc_e_disconnected = static_cast<std::int32_t>(0x80010108u);
// No reply within the caller's deadline.
constexpr std::int32_t rpc_e_timeout = static_cast<std::int32_t>(0x8001011Fu);
inline bool failed(std::int32_t status)
{
    return status < 0;
}

// The server's methods (its interfaces 1 to 3) and the client's callbacks,
// with the account object's methods.
enum class method : std::uint16_t
{
    // ITunnelManagerPluginServer
    get_tunnel_manager_configuration = 1, // -> address text, root certificate PEM
    update_peer_information = 2,          // peers -> (none)
    advise = 3,                           // -> cookie, interface level 1 to 3
    get_local_wan_information = 4,        // call id -> text
    set_remote_wan_information = 5,       // call id, text -> (none)
    notify_wan_invite = 6,                // pin, address, offer -> call id, answer
    notify_wan_closed = 7,                // call id, text -> (none)
    verify_status = 8,                    // -> (none)
                       // ITunnelManagerPluginServer2
    generate_p2p_certificate = 9, // common name -> key PEM, certificate PEM
                                  // ITunnelManagerPluginServer3
    notify_wan_closed_ex = 10,       // call id, reason, SIP status, text -> (none)
    notify_reset_wan_throttles = 11, // addresses joined by "," -> (none)

    // ITunnelManagerClient
    request_wan_invite = 101,                // call id, pin, address -> (none)
    request_vexid_information = 102,         // device -> account handle
    request_stun_turn_information = 103,     // -> STUN server, TURN server
    get_ecoid = 104,                         // -> ecoid
    request_wan_close = 105,                 // call id, reason -> (none)
    notify_wan_connected = 106,              // call id -> (none)
    notify_incoming_connection_failed = 107, // -> (none)
    notify_vttun_ready = 108,                // -> (none)
                              // IVEXIDInformation, on a handle from request_vexid_information
    vexid_get_email = 109,     // handle -> e-mail
    vexid_request_token = 110, // handle, token type, applies-to -> token, second text
    vexid_release = 111,       // handle -> (none)
};

// A peer in update_peer_information: a list of four values, the pin, the
// tunnel address text, the account-pairing certificate PEM and the
// manual-pairing certificate PEM (each certificate a text, or no text when the
// device has none).

// The method's name for log lines; "unknown" for any other number.
const char *method_name(std::uint16_t number);
// Methods the server answers, and the interface level that brings each (1 to 3).
bool is_server_method(std::uint16_t number);
int server_method_level(method which);
// Methods the client answers.
bool is_client_method(std::uint16_t number);

// One value of a call or reply.
struct value
{
    enum class kind : std::uint8_t
    {
        integer = 1,
        text = 2,
        none = 3,
        list = 4
    };

    kind type = kind::none;
    std::int32_t number = 0;
    std::string string;
    std::vector<value> items;

    static value of(std::int32_t number);
    static value of(std::string text);
    static value of(const char *text); // null gives no text
    static value of(std::vector<value> items);
    static value absent();

    bool operator==(const value &other) const;
    bool operator!=(const value &other) const { return !(*this == other); }
};
using values = std::vector<value>;

// Reads the values of a call or reply in order; every read checks the kind.
class value_reader
{
public:
    explicit value_reader(const values &read) : values_(read) {}

    bool integer(std::int32_t &out);
    // A text that must be there.
    bool text(std::string &out);
    // A text or no text: present tells which.
    bool optional_text(std::string &out, bool &present);
    bool list(const values *&out);
    // True when every value was read.
    bool done() const { return next_ == values_.size(); }

private:
    const value *take(value::kind kind);
    const values &values_;
    std::size_t next_ = 0;
};

struct message
{
    enum class kind : std::uint8_t
    {
        call = 1,
        reply = 2
    };

    kind type = kind::call;
    std::uint32_t id = 0;
    std::uint16_t method = 0; // calls
    std::int32_t status = 0;  // replies
    values body;
};

// The whole frame, length first; false when it would be over max_frame_bytes.
bool encode_frame(const message &out, std::string &frame);

enum class parse_result
{
    incomplete, // wait for more bytes
    error,      // close the connection
    frame       // a message, and the bytes it took
};

// Parses the first frame of what is buffered. The length is checked before
// anything else, so a frame over the limit is an error as soon as its first
// four bytes are in.
parse_result parse_frame(const char *data, std::size_t size, message &out, std::size_t &consumed,
                         std::string &error);

} // namespace tunnelmgr

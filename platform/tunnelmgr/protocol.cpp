/*
 * Turns messages into length-prefixed frames and back, and tells which side a method belongs to.
 * encode_frame writes the kind, the id and the method number or status, then the body's values,
 * and puts the payload's length in front. parse_frame checks that length and reads the payload
 * through payload_reader, which limits nesting and the number of values. The receiver then takes
 * the body apart with value_reader, in the order the sender wrote it. put_value and read_value
 * describe the same format and have to change together.
 */
#include "tunnelmgr/protocol.h"

#include <cstdlib>

namespace tunnelmgr {

namespace {

struct method_entry
{
    method which;
    const char *name;
    int level; // the server interface that brings it; 0 for the client's
};

// Ties a number to its name and its side: for a method without an entry here, method_name gives
// "unknown", and is_server_method and is_client_method are both false.
const method_entry methods[] = {
    {method::get_tunnel_manager_configuration, "GetTunnelManagerConfiguration", 1},
    {method::update_peer_information, "UpdatePeerInformation", 1},
    {method::advise, "Advise", 1},
    {method::get_local_wan_information, "GetLocalWanInformation", 1},
    {method::set_remote_wan_information, "SetRemoteWanInformation", 1},
    {method::notify_wan_invite, "NotifyWanInvite", 1},
    {method::notify_wan_closed, "NotifyWanClosed", 1},
    {method::verify_status, "VerifyStatus", 1},
    {method::generate_p2p_certificate, "GenerateP2PCertificate", 2},
    {method::notify_wan_closed_ex, "NotifyWanClosedEx", 3},
    {method::notify_reset_wan_throttles, "NotifyResetWanThrottles", 3},
    {method::request_wan_invite, "RequestWanInvite", 0},
    {method::request_vexid_information, "RequestVEXIDInformation", 0},
    {method::request_stun_turn_information, "RequestStunTurnInformation", 0},
    {method::get_ecoid, "get_Ecoid", 0},
    {method::request_wan_close, "RequestWanClose", 0},
    {method::notify_wan_connected, "NotifyWanConnected", 0},
    {method::notify_incoming_connection_failed, "NotifyIncomingConnectionFailed", 0},
    {method::notify_vttun_ready, "NotifyVTTunReady", 0},
    {method::vexid_get_email, "get_Email", 0},
    {method::vexid_request_token, "RequestToken", 0},
    {method::vexid_release, "Release", 0},
};

const method_entry *find_method(std::uint16_t number)
{
    for (const auto &entry : methods)
        if (static_cast<std::uint16_t>(entry.which) == number)
            return &entry;
    return nullptr;
}

// Writes the high byte first, whatever the machine's own order: 258 becomes 00 00 01 02.
// payload_reader::u32 is the reverse.
void put_u32(std::string &out, std::uint32_t number)
{
    out.push_back(static_cast<char>(number >> 24));
    out.push_back(static_cast<char>(number >> 16));
    out.push_back(static_cast<char>(number >> 8));
    out.push_back(static_cast<char>(number));
}

// Appends the tag, then what that kind needs: the text "ab" takes 7 bytes (tag, length 2 in four
// bytes, two characters), an absent value just its tag. A list writes its count and calls this
// again for its items.
void put_value(std::string &out, const value &item)
{
    out.push_back(static_cast<char>(item.type));
    switch (item.type) {
    case value::kind::integer:
        put_u32(out, static_cast<std::uint32_t>(item.number));
        break;
    case value::kind::text:
        put_u32(out, static_cast<std::uint32_t>(item.string.size()));
        out += item.string;
        break;
    case value::kind::none:
        break;
    case value::kind::list:
        put_u32(out, static_cast<std::uint32_t>(item.items.size()));
        for (const auto &inner : item.items)
            put_value(out, inner);
        break;
    }
}

// Reads big-endian numbers and values from a payload; every read is checked
// against what is left.
class payload_reader
{
public:
    payload_reader(const unsigned char *data, std::size_t size) : data_(data), left_(size) {}

    // Like u16 and u32, moves on after a successful read only; on false, out and the position are
    // unchanged.
    bool u8(std::uint8_t &out)
    {
        if (left_ < 1)
            return false;
        out = *data_;
        advance(1);
        return true;
    }
    bool u16(std::uint16_t &out)
    {
        if (left_ < 2)
            return false;
        out = static_cast<std::uint16_t>(data_[0] << 8 | data_[1]);
        advance(2);
        return true;
    }
    bool u32(std::uint32_t &out)
    {
        if (left_ < 4)
            return false;
        out = static_cast<std::uint32_t>(data_[0]) << 24 |
              static_cast<std::uint32_t>(data_[1]) << 16 |
              static_cast<std::uint32_t>(data_[2]) << 8 | data_[3];
        advance(4);
        return true;
    }
    // The body has no count in front: what is left of the payload is read as values until nothing
    // remains, so a partial value at the end fails the whole body.
    bool values_to_end(values &out, std::string &error)
    {
        while (left_ > 0) {
            value item;
            if (!read_value(item, 0, error))
                return false;
            out.push_back(std::move(item));
        }
        return true;
    }

private:
    // Unchecked, so callers compare count with left_ first; left_ is unsigned and would wrap round
    // to a huge number.
    void advance(std::size_t count)
    {
        data_ += count;
        left_ -= count;
    }

    bool read_value(value &out, int depth, std::string &error)
    {
        // Counts nested values too, over the whole payload: a list of three integers uses up four.
        // This caps the memory that a frame full of one-byte values can claim.
        if (++count_ > max_values_per_frame) {
            error = "more than " + std::to_string(max_values_per_frame) + " values";
            return false;
        }
        std::uint8_t tag = 0;
        std::uint32_t length = 0;
        if (!u8(tag)) {
            error = "truncated value";
            return false;
        }
        switch (static_cast<value::kind>(tag)) {
        case value::kind::integer:
            if (!u32(length)) {
                error = "truncated integer";
                return false;
            }
            out = value::of(static_cast<std::int32_t>(length));
            return true;
        case value::kind::text:
            if (!u32(length) || length > left_) {
                error = "text longer than its frame";
                return false;
            }
            out = value::of(std::string(reinterpret_cast<const char *>(data_), length));
            advance(length);
            return true;
        case value::kind::none:
            out = value::absent();
            return true;
        case value::kind::list:
            // Every value takes at least one byte: a count beyond what is left
            // is a lie, and is refused before anything is reserved for it.
            if (!u32(length) || length > left_) {
                error = "list longer than its frame";
                return false;
            }
            // A list directly in the body is at depth 0. Were max_value_depth 4, lists at depths 0
            // to 2 would pass and one at depth 3 would be refused (3 + 1 >= 4). This keeps the
            // recursion, and the stack it needs, within a fixed bound.
            if (depth + 1 >= max_value_depth) {
                error = "lists nested too deep";
                return false;
            }
            out = value::of(std::vector<value>());
            out.items.reserve(length);
            for (std::uint32_t i = 0; i < length; ++i) {
                value inner;
                if (!read_value(inner, depth + 1, error))
                    return false;
                out.items.push_back(std::move(inner));
            }
            return true;
        }
        error = "unknown value tag " + std::to_string(tag);
        return false;
    }

    const unsigned char *data_;
    std::size_t left_;
    std::size_t count_ = 0;
};

} // namespace

// An unset or empty variable falls back to /run. Trailing slashes go before the name is added:
// "/tmp/x//" gives "/tmp/x/burrowd".
std::string runtime_folder()
{
    const char *runtime = std::getenv("VANTOR_RUNDIR");
    std::string base = (runtime && *runtime) ? runtime : "/run";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/burrowd";
}

const char *method_name(std::uint16_t number)
{
    const method_entry *entry = find_method(number);
    return entry ? entry->name : "unknown";
}

bool is_server_method(std::uint16_t number)
{
    const method_entry *entry = find_method(number);
    return entry && entry->level > 0;
}

// 0 stands both for a client's method and for one without an entry; is_client_method tells the two
// apart.
int server_method_level(method which)
{
    const method_entry *entry = find_method(static_cast<std::uint16_t>(which));
    return entry ? entry->level : 0;
}

bool is_client_method(std::uint16_t number)
{
    const method_entry *entry = find_method(number);
    return entry && entry->level == 0;
}

value value::of(std::int32_t number)
{
    value out;
    out.type = kind::integer;
    out.number = number;
    return out;
}

value value::of(std::string text)
{
    value out;
    out.type = kind::text;
    out.string = std::move(text);
    return out;
}

// Takes a null pointer as an absent value, since a std::string must not be built from null.
value value::of(const char *text)
{
    return text ? of(std::string(text)) : absent();
}

value value::of(std::vector<value> items)
{
    value out;
    out.type = kind::list;
    out.items = std::move(items);
    return out;
}

value value::absent()
{
    return value();
}

bool value::operator==(const value &other) const
{
    return type == other.type && number == other.number && string == other.string &&
           items == other.items;
}

// Steps forward only when the next value has the kind asked for, so after a failed take the same
// value can be tried as another kind.
const value *value_reader::take(value::kind kind)
{
    if (next_ >= values_.size() || values_[next_].type != kind)
        return nullptr;
    return &values_[next_++];
}

bool value_reader::integer(std::int32_t &out)
{
    const value *item = take(value::kind::integer);
    if (item)
        out = item->number;
    return item != nullptr;
}

bool value_reader::text(std::string &out)
{
    const value *item = take(value::kind::text);
    if (item)
        out = item->string;
    return item != nullptr;
}

// Tries an absent value first, then a text. Absent gives true with present false and out cleared,
// a text gives true with present true; another kind, or no value left, gives false.
bool value_reader::optional_text(std::string &out, bool &present)
{
    if (take(value::kind::none)) {
        out.clear();
        present = false;
        return true;
    }
    present = text(out);
    return present;
}

bool value_reader::list(const values *&out)
{
    const value *item = take(value::kind::list);
    if (item)
        out = &item->items;
    return item != nullptr;
}

// frame is written only on success. The limit is tested after each value, so an oversized body
// stops early instead of being built whole.
bool encode_frame(const message &out, std::string &frame)
{
    std::string payload;
    payload.push_back(static_cast<char>(out.type));
    put_u32(payload, out.id);
    if (out.type == message::kind::call) {
        payload.push_back(static_cast<char>(out.method >> 8));
        payload.push_back(static_cast<char>(out.method));
    } else {
        put_u32(payload, static_cast<std::uint32_t>(out.status));
    }
    for (const auto &item : out.body) {
        put_value(payload, item);
        if (payload.size() > max_frame_bytes)
            return false;
    }
    frame.clear();
    frame.reserve(4 + payload.size());
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return true;
}

// Gives incomplete while bytes are missing, so the caller can try again once it has more. out and
// consumed are set only for a whole frame. A call without arguments has length 7 (kind 1, id 4,
// method 2), so consumed is 11 and the next frame starts there.
parse_result parse_frame(const char *data, std::size_t size, message &out, std::size_t &consumed,
                         std::string &error)
{
    if (size < 4)
        return parse_result::incomplete;
    std::uint32_t length = 0;
    payload_reader header(reinterpret_cast<const unsigned char *>(data), 4);
    header.u32(length);
    // Tested before waiting for the payload, so a wrong length is reported at once and the caller
    // need not collect bytes for it.
    if (length == 0 || length > max_frame_bytes) {
        error = "frame length " + std::to_string(length) + " outside 1 to " +
                std::to_string(max_frame_bytes);
        return parse_result::error;
    }
    if (size - 4 < length)
        return parse_result::incomplete;
    // Ends at this frame's length, not at size, so values cannot run over into the next frame in
    // the buffer.
    payload_reader payload(reinterpret_cast<const unsigned char *>(data) + 4, length);
    std::uint8_t kind = 0;
    message parsed;
    if (!payload.u8(kind) || !payload.u32(parsed.id)) {
        error = "truncated frame header";
        return parse_result::error;
    }
    if (kind == static_cast<std::uint8_t>(message::kind::call)) {
        parsed.type = message::kind::call;
        if (!payload.u16(parsed.method)) {
            error = "truncated call";
            return parse_result::error;
        }
    } else if (kind == static_cast<std::uint8_t>(message::kind::reply)) {
        parsed.type = message::kind::reply;
        std::uint32_t status = 0;
        if (!payload.u32(status)) {
            error = "truncated reply";
            return parse_result::error;
        }
        parsed.status = static_cast<std::int32_t>(status);
    } else {
        error = "unknown frame kind " + std::to_string(kind);
        return parse_result::error;
    }
    if (!payload.values_to_end(parsed.body, error))
        return parse_result::error;
    out = std::move(parsed);
    consumed = 4 + length;
    return parse_result::frame;
}

} // namespace tunnelmgr

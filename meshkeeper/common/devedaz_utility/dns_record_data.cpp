/*
 * Builds DNS record data in a growable buffer and reads names, SRV, AAAA and TXT data back from
 * received bytes. For names, the readers wrap the input in a read-only byte_buffer, whose limits
 * bound each step of read_name. The buffer keeps start_ <= position_ <= limit_; each put function
 * first asks ensure for room and then advances position_. TXT data is walked directly by two
 * functions, one lenient and one strict.
 */
#include "devedaz_utility/dns_record_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zel {
namespace devedaz_utility {

namespace {
constexpr std::size_t initial_capacity = 512;
constexpr std::size_t growth_step = 64;
constexpr std::size_t largest_capacity = 65535;
constexpr int max_pointer_depth = 5;
} // namespace

// The block comes from malloc because ensure enlarges it with realloc. If allocation fails the
// pointers stay null, and ensure then refuses every write.
byte_buffer::byte_buffer()
{
    start_ = static_cast<std::uint8_t *>(std::malloc(initial_capacity));
    if (!start_)
        return;
    limit_ = start_ + initial_capacity;
    position_ = start_;
    capacity_ = initial_capacity;
    owned_ = true;
}

// limit_ and position_ are computed from start_, so start_ must stay declared before them. The
// const_cast only lets both kinds of buffer share one pointer type; read_only_ makes ensure refuse
// writes.
byte_buffer::byte_buffer(const std::uint8_t *data, std::uint16_t length)
    : start_(const_cast<std::uint8_t *>(data)), limit_(start_ + length), position_(start_),
      capacity_(length), owned_(false), read_only_(true)
{
}

byte_buffer::~byte_buffer()
{
    free();
}

// The std:: prefix below is needed because this method hides the library function. Afterwards the
// buffer is empty and refuses writes, and a second call does nothing harmful.
void byte_buffer::free()
{
    if (owned_)
        std::free(start_);
    start_ = limit_ = position_ = nullptr;
    capacity_ = 0;
    owned_ = false;
    read_only_ = false;
}

// Makes room for length more bytes or returns false with the buffer unchanged. A write of 64 bytes
// or more succeeds only if it fits the present room; with 510 of 512 bytes used, a write of 5
// grows the buffer to 576.
bool byte_buffer::ensure(std::size_t length)
{
    if (read_only_ || !start_)
        return false;
    const std::size_t room = static_cast<std::size_t>(limit_ - position_);
    if (length <= room)
        return true;
    // One growth step of 64 bytes (less when the 16-bit capacity runs out).
    if (length >= growth_step)
        return false;
    std::size_t new_capacity = capacity_ + growth_step;
    if (new_capacity > largest_capacity)
        new_capacity = largest_capacity;
    // This stops only a buffer already at 65535. The last step, from 65472, still adds 63 bytes,
    // the largest length that gets here.
    if (size() + length > new_capacity)
        return false;
    const std::size_t used = size();
    auto *grown = static_cast<std::uint8_t *>(std::realloc(start_, new_capacity));
    if (!grown)
        return false;
    // realloc may move the block, so position_ is rebuilt from its offset, and pointers taken
    // earlier from data() no longer hold.
    start_ = grown;
    position_ = start_ + used;
    limit_ = start_ + new_capacity;
    capacity_ = static_cast<std::uint16_t>(new_capacity);
    return true;
}

bool byte_buffer::put_u8(std::uint8_t value)
{
    if (!ensure(1))
        return false;
    *position_++ = value;
    return true;
}

bool byte_buffer::put_u16(std::uint16_t value)
{
    if (!ensure(2))
        return false;
    *position_++ = static_cast<std::uint8_t>(value >> 8);
    *position_++ = static_cast<std::uint8_t>(value & 0xFF);
    return true;
}

bool byte_buffer::put_bytes(const void *bytes, std::uint16_t length)
{
    if (!ensure(length))
        return false;
    // With length 0 bytes may be null, which memcpy does not allow.
    if (length)
        std::memcpy(position_, bytes, length);
    position_ += length;
    return true;
}

// Writes each label behind its length byte and ends with a zero: "a.bc" becomes 1 'a' 2 'b' 'c' 0
// and returns 6. An empty name is the single zero byte, and a trailing dot adds no label. If a
// later label fails, those before it stay in the buffer.
int byte_buffer::put_dns_name(const std::string &name)
{
    if (read_only_)
        return -1;
    std::vector<std::string> labels;
    std::size_t total = 0;
    std::string::size_type start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        labels.push_back(name.substr(start, dot - start));
        // Counts label characters only, without dots or length bytes.
        total += dot - start;
        if (total > 255)
            return -1;
        start = dot + 1;
    }
    int written = 0;
    for (const std::string &label : labels) {
        // A length byte holds at most 63 in a valid name; longer labels would be
        // read back as a compression pointer.
        if (label.size() > 63)
            return -1;
        if (!put_u8(static_cast<std::uint8_t>(label.size())) ||
            !put_bytes(label.data(), static_cast<std::uint16_t>(label.size())))
            return -1;
        written += 1 + static_cast<int>(label.size());
    }
    if (!put_u8(0))
        return -1;
    return written + 1;
}

// Appends the labels found at the given address to out, joined by dots, so out should start empty.
// depth counts the compression pointers followed so far. position_ moves only at depth 0 and so
// ends just past the name as stored, not where a pointer led.
bool read_name(byte_buffer &buffer, std::string &out, const std::uint8_t *at, int depth)
{
    while (true) {
        if (at >= buffer.limit_)
            return false;
        const std::uint8_t b = *at;
        if (b == 0) {
            if (depth == 0)
                buffer.position_ = const_cast<std::uint8_t *>(at + 1);
            return true;
        }
        if ((b & 0xC0) == 0xC0) {
            // Five jumps are followed and a sixth fails, which ends pointers that form a loop.
            if (depth >= max_pointer_depth || at + 1 >= buffer.limit_)
                return false;
            // The low 14 bits are an offset from the start of the buffer: C0 0C means byte 12. An
            // offset past the end is caught by the first check of the next call.
            const std::size_t offset = (static_cast<std::size_t>(b & 0x3F) << 8) | at[1];
            if (depth == 0)
                buffer.position_ = const_cast<std::uint8_t *>(at + 2);
            return read_name(buffer, out, buffer.start_ + offset, depth + 1);
        }
        if (at + 1 + b > buffer.limit_)
            return false;
        if (!out.empty())
            out += '.';
        out.append(reinterpret_cast<const char *>(at + 1), b);
        at += 1 + b;
        if (depth == 0)
            buffer.position_ = const_cast<std::uint8_t *>(at);
    }
}

bool dns_read_name(std::string &out, const std::uint8_t *data, std::uint16_t length)
{
    byte_buffer buffer(data, length);
    return read_name(buffer, out, data, 0);
}

bool dns_read_srv_record(srv_record &out, const std::uint8_t *data, std::uint16_t length)
{
    // Six bytes of numbers and at least one byte of name, a lone zero for the root.
    if (!data || length < 7)
        return false;
    out.priority = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    out.weight = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    out.port = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
    byte_buffer buffer(data, length);
    return read_name(buffer, out.target, data + 6, 0);
}

bool dns_read_aaaa_record(std::uint8_t out[16], const std::uint8_t *data, std::uint16_t length)
{
    if (!data || length != 16)
        return false;
    std::memcpy(out, data, 16);
    return true;
}

// Splits at the first '=', so a value may contain more of them. A string without '=' gives its key
// an empty value, one without a key is skipped, and a repeated key keeps its last value. The
// result is true for any input.
bool parse_dns_txt_record(txt_map &out, const std::uint8_t *data, std::uint16_t length)
{
    std::size_t pos = 0;
    while (data && pos < length) {
        std::size_t n = data[pos++];
        if (n == 0)
            continue;
        // A string that claims more bytes than remain is cut at the end of the data.
        if (pos + n > length)
            n = length - pos;
        const std::string entry(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        const auto eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        if (key.empty())
            continue;
        std::vector<std::uint8_t> value;
        if (eq != std::string::npos)
            value.assign(entry.begin() + static_cast<std::ptrdiff_t>(eq) + 1, entry.end());
        out[key] = value;
    }
    return true;
}

bool dns_txt_record_is_well_formed(const std::uint8_t *data, std::size_t length)
{
    std::size_t pos = 0;
    while (pos < length) {
        const std::size_t n = data[pos++];
        // Comparing with the bytes that remain avoids forming a position past the end.
        if (n > length - pos)
            return false;
        const std::uint8_t *entry = data + pos;
        pos += n;
        if (n == 0)
            continue;
        // '=' in first place means an empty key, and a result at the end means there is none; both
        // are refused.
        const std::uint8_t *equals = std::find(entry, entry + n, '=');
        if (equals == entry || equals == entry + n)
            return false;
    }
    return true;
}

} // namespace devedaz_utility
} // namespace zel

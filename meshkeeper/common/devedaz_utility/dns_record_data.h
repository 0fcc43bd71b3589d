// Writing and reading the wire form of DNS record data: names, SRV, AAAA and TXT.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zel {
namespace devedaz_utility {

// A growable byte buffer that builds record data, or wraps received data
// read-only. Multi-byte values are written high byte first.
class byte_buffer
{
public:
    byte_buffer(); // 512 owned bytes
    // Wraps data read-only without owning it.
    byte_buffer(const std::uint8_t *data, std::uint16_t length);
    ~byte_buffer();

    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;

    void free();
    std::size_t size() const { return static_cast<std::size_t>(position_ - start_); }
    void rewind() { position_ = start_; }
    const std::uint8_t *data() const { return start_; }
    std::uint16_t capacity() const { return capacity_; }

    bool put_u8(std::uint8_t value);
    bool put_u16(std::uint16_t value);
    bool put_bytes(const void *bytes, std::uint16_t length);
    // Bytes written, or -1 on failure.
    int put_dns_name(const std::string &name);

private:
    friend bool read_name(byte_buffer &, std::string &, const std::uint8_t *, int);
    bool ensure(std::size_t length);

    std::uint8_t *start_ = nullptr;
    std::uint8_t *limit_ = nullptr;
    std::uint8_t *position_ = nullptr;
    std::uint16_t capacity_ = 0;
    bool owned_ = false;
    bool read_only_ = false;
};

struct srv_record
{
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
};

using txt_map = std::map<std::string, std::vector<std::uint8_t>>;

bool dns_read_name(std::string &out, const std::uint8_t *data, std::uint16_t length);
bool dns_read_srv_record(srv_record &out, const std::uint8_t *data, std::uint16_t length);
bool dns_read_aaaa_record(std::uint8_t out[16], const std::uint8_t *data, std::uint16_t length);
bool parse_dns_txt_record(txt_map &out, const std::uint8_t *data, std::uint16_t length);
// Whether TXT record data is whole strings only, each either empty or a
// non-empty key, an equals sign and the value; parse_dns_txt_record takes
// anything, cutting or dropping what is not.
bool dns_txt_record_is_well_formed(const std::uint8_t *data, std::size_t length);

} // namespace devedaz_utility
} // namespace zel

/*
 * Builds the tunnel's messages byte by byte and takes them apart again. The Put functions append,
 * so the order of calls in a builder is the order of fields on the wire. Message puts the type and
 * length before a payload, and MessageSplitter undoes this on the receiving side. The remaining
 * functions derive a certificate's address and convert addresses, hex text and times.
 */
#include "TunnelWire.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>

namespace phonesim::tunnel {

// The caller must make sure that two bytes are there; GetU32 needs four.
uint16_t GetU16(const uint8_t *bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t GetU32(const uint8_t *bytes)
{
    return (uint32_t(GetU16(bytes)) << 16) | GetU16(bytes + 2);
}

void PutU16(Bytes &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void PutU32(Bytes &out, uint32_t value)
{
    PutU16(out, static_cast<uint16_t>(value >> 16));
    PutU16(out, static_cast<uint16_t>(value));
}

// Always 16 bytes: kind 2, type 2, count 8, interval 4. Unlike a control message it has no length
// field.
Bytes PingFrame(uint64_t count, uint32_t intervalMs)
{
    Bytes ping;
    PutU16(ping, kKindControl);
    PutU16(ping, kPing);
    PutU32(ping, static_cast<uint32_t>(count >> 32));
    PutU32(ping, static_cast<uint32_t>(count));
    PutU32(ping, intervalMs);
    return ping;
}

// The length counts the payload without the 4 bytes before it. It has 16 bits, so payload must not
// exceed 65535 bytes.
Bytes Message(uint16_t type, const Bytes &payload)
{
    Bytes out;
    PutU16(out, type);
    PutU16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Hello(uint32_t constant, bool response)
{
    Bytes payload;
    PutU32(payload, constant);
    PutU16(payload, 1);
    PutU16(payload, 0);
    return Message(response ? kHelloResponse : kHelloRequest, payload);
}

Bytes AddressMessage(bool response, const Address &address, uint16_t port, uint16_t flags)
{
    Bytes payload(address.begin(), address.end());
    PutU16(payload, port);
    PutU16(payload, flags);
    return Message(response ? kAddressResponse : kAddressRequest, payload);
}

void MessageSplitter::Append(const uint8_t *data, size_t length)
{
    buffer_.insert(buffer_.end(), data, data + length);
}

// One Append can complete several messages, so call this until it returns false. An unfinished
// message stays buffered: with 00 05 00 02 aa there are 5 of the 6 bytes needed, and out is left
// alone.
bool MessageSplitter::Next(Received &out)
{
    if (buffer_.size() < 4)
        return false;
    const size_t length = GetU16(buffer_.data() + 2);
    if (buffer_.size() < 4 + length)
        return false;
    out.type = GetU16(buffer_.data());
    out.payload.assign(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<ptrdiff_t>(length));
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<ptrdiff_t>(length));
    return true;
}

Address AddressOfCertificate(const uint8_t chosen[5], const Bytes &certificateDer)
{
    Address address{};
    // Five chosen bytes and a 20-byte SHA-1, which the first digest writes straight into its
    // place.
    uint8_t block[25];
    unsigned length = 0;
    if (EVP_Digest(certificateDer.data(), certificateDer.size(), block + 5, &length, EVP_sha1(),
                   nullptr) != 1)
        return address;
    std::memcpy(block, chosen, 5);
    // Must come before the second digest, which covers the byte as it appears in the address: 0xff
    // becomes 0x3f in both.
    block[0] &= 0x3f;
    uint8_t hash[EVP_MAX_MD_SIZE];
    if (EVP_Digest(block, sizeof block, hash, &length, EVP_sha1(), nullptr) != 1)
        return address;
    address[0] = 0xfd;
    std::memcpy(address.data() + 1, block, 5);
    std::memcpy(address.data() + 6, hash + 10, 10);
    return address;
}

std::string FormatAddress(const Address &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

uint64_t FileTimeSeconds(uint64_t unixSeconds)
{
    // The 134774 days from 1601 to 1970, times 86400 seconds.
    return unixSeconds + 11644473600ull;
}

bool FromHex(const std::string &text, Bytes &out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both characters are checked because stoi alone would also take a sign or a space, as in
        // "+a". After a false return out may hold the bytes before the bad pair.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

} // namespace phonesim::tunnel

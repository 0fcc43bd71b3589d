/*
 * Converts endpoints, STUN Binding messages, connectivity descriptions and path datagrams to bytes
 * or text and back. No call keeps state for the next one, so each result depends on the arguments
 * alone. The small big-endian readers and writers carry the STUN code, and the word, port and hex
 * helpers carry the description parser. Addresses from sockets and from text are brought to one
 * form, with IPv4-mapped IPv6 stored as plain IPv4, so that endpoints from either source compare
 * equal. The public parsers clear their output first and may leave it partly filled when they
 * return false, so a caller should use it only after true.
 */
#include "WanWire.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <sstream>

namespace tetherkit::wan {

namespace {

// The prefix ::ffff:0:0/96. ToDualStack writes it, while FromSockaddr and FromText strip it.
constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr size_t kStunHeader = 20;
// Counted per line, after a trailing carriage return is removed.
constexpr size_t kMaxDescriptionLine = 256;

// Shifting writes the high byte first whatever the host's byte order: 0x2112 becomes 21 12.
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

// Reads two bytes unchecked, so the caller must have tested the length.
uint16_t GetU16(const uint8_t *data)
{
    return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

// The upper half is widened before the shift. A uint16_t would be promoted to signed int, and
// shifting 0x8000 or more by 16 would overflow it.
uint32_t GetU32(const uint8_t *data)
{
    return static_cast<uint32_t>(GetU16(data)) << 16 | GetU16(data + 2);
}

// The XOR pad of an address: the magic cookie, then the transaction id.
std::array<uint8_t, 16> XorPad(const TransactionId &transaction)
{
    // 4 cookie bytes and 12 transaction bytes make 16. An IPv4 address uses only the cookie part,
    // an IPv6 address uses all of it.
    std::array<uint8_t, 16> pad{};
    pad[0] = kStunMagicCookie >> 24;
    pad[1] = (kStunMagicCookie >> 16) & 0xff;
    pad[2] = (kStunMagicCookie >> 8) & 0xff;
    pad[3] = kStunMagicCookie & 0xff;
    std::memcpy(pad.data() + 4, transaction.data(), transaction.size());
    return pad;
}

bool ParseXorMapped(const uint8_t *value, size_t length, const TransactionId &transaction,
                    Endpoint &out)
{
    // The family byte and the port lie in these first four bytes, so this test must come before
    // they are read.
    if (length < 4)
        return false;
    const uint8_t family = value[1];
    // Size 0 marks an unknown family. The value must then be exactly 8 bytes long for IPv4 or 20
    // for IPv6.
    const size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
    if (size == 0 || length != 4 + size)
        return false;
    const auto pad = XorPad(transaction);
    out = Endpoint{};
    out.v6 = family == 2;
    // The port is XORed with the cookie's upper half, 0x2112: port 3478 (0x0D96) travels as
    // 0x2C84, and the same XOR brings it back.
    out.port = static_cast<uint16_t>(GetU16(value + 2) ^ (kStunMagicCookie >> 16));
    for (size_t i = 0; i < size; ++i)
        out.address[i] = value[4 + i] ^ pad[i];
    return out.port != 0;
}

// True for empty text, so the caller checks the length itself. The cast matters because isxdigit
// is undefined for negative char values.
bool IsHex(const std::string &text)
{
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool ParsePort(const std::string &text, uint16_t &port)
{
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
    // test. Leading zeros pass: "00080" is 80.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Splits at any run of whitespace, so repeated or trailing spaces yield no empty words.
std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// "a=candidate:<foundation> <component> UDP <priority> <address> <port> typ host|srflx"
bool ParseCandidate(const std::string &value, Candidate &out)
{
    const auto words = Words(value);
    // Exactly eight words: a candidate with further fields after its type, such as raddr and
    // rport, is refused. The foundation and the priority are not examined.
    if (words.size() != 8 || words[1] != "1" || words[2] != "UDP" || words[6] != "typ")
        return false;
    if (words[7] == "host")
        out.type = CandidateType::Host;
    else if (words[7] == "srflx")
        out.type = CandidateType::Reflexive;
    else if (words[7] == "relay")
        out.type = CandidateType::Relayed;
    else
        return false;
    uint16_t port = 0;
    // ParsePort must run first, since FromText takes the port it stores; && guarantees that order.
    return ParsePort(words[5], port) && Endpoint::FromText(words[4], port, out.endpoint);
}

} // namespace

// Two lower-case digits for each byte, high half first: 0xE1 gives "e1". ParseDescription reads
// the token back from this form, in either case.
std::string HexText(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

std::string Endpoint::AddressText() const
{
    // INET6_ADDRSTRLEN holds the longest text of either family with its terminator. For IPv4,
    // inet_ntop reads just the first four bytes.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
    return text;
}

std::string Endpoint::Text() const
{
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    const std::string host = AddressText();
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

socklen_t Endpoint::ToDualStack(sockaddr_storage &out) const
{
    // Clearing everything leaves flow information and scope id at 0; Endpoint has no fields for
    // them.
    std::memset(&out, 0, sizeof out);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (v6) {
        std::memcpy(&in6->sin6_addr, address.data(), 16);
    } else {
        std::memcpy(&in6->sin6_addr, kV4Mapped, 12);
        std::memcpy(reinterpret_cast<uint8_t *>(&in6->sin6_addr) + 12, address.data(), 4);
    }
    return sizeof(sockaddr_in6);
}

bool Endpoint::FromSockaddr(const sockaddr *address, socklen_t length, Endpoint &out)
{
    out = Endpoint{};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        std::memcpy(out.address.data(), &in->sin_addr, 4);
        out.port = ntohs(in->sin_port);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&in6->sin6_addr);
        // A dual-stack socket reports IPv4 peers in mapped form. Only four bytes are copied, and
        // the other twelve stay zero from the reset, which operator== relies on because it
        // compares all sixteen.
        if (std::memcmp(bytes, kV4Mapped, 12) == 0) {
            std::memcpy(out.address.data(), bytes + 12, 4);
        } else {
            out.v6 = true;
            std::memcpy(out.address.data(), bytes, 16);
        }
        out.port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

bool Endpoint::FromText(const std::string &text, uint16_t port, Endpoint &out)
{
    out = Endpoint{};
    out.port = port;
    // IPv4 is tried first; text that is not dotted IPv4 falls through to IPv6. Host names fail
    // both, since inet_pton resolves nothing.
    if (inet_pton(AF_INET, text.c_str(), out.address.data()) == 1)
        return port != 0;
    out.v6 = true;
    if (inet_pton(AF_INET6, text.c_str(), out.address.data()) != 1)
        return false;
    if (std::memcmp(out.address.data(), kV4Mapped, 12) == 0) {
        std::memmove(out.address.data(), out.address.data() + 12, 4);
        std::memset(out.address.data() + 4, 0, 12);
        out.v6 = false;
    }
    return port != 0;
}

Bytes StunBindingRequest(const TransactionId &transaction)
{
    Bytes out;
    PutU16(out, kStunBindingRequest);
    // The length field leaves out the 20-byte header, so a request without attributes says 0.
    PutU16(out, 0);
    PutU32(out, kStunMagicCookie);
    out.insert(out.end(), transaction.begin(), transaction.end());
    return out;
}

Bytes StunBindingSuccess(const TransactionId &transaction, const Endpoint &mapped)
{
    const size_t size = mapped.v6 ? 16 : 4;
    Bytes out;
    PutU16(out, kStunBindingSuccess);
    // Attribute header, then reserved byte, family and port, then the address: 12 for IPv4, 24 for
    // IPv6. Both are multiples of four, so no padding is needed.
    PutU16(out, static_cast<uint16_t>(4 + 4 + size));
    PutU32(out, kStunMagicCookie);
    out.insert(out.end(), transaction.begin(), transaction.end());
    PutU16(out, kStunXorMappedAddress);
    PutU16(out, static_cast<uint16_t>(4 + size));
    out.push_back(0);
    out.push_back(mapped.v6 ? 2 : 1);
    PutU16(out, static_cast<uint16_t>(mapped.port ^ (kStunMagicCookie >> 16)));
    const auto pad = XorPad(transaction);
    for (size_t i = 0; i < size; ++i)
        out.push_back(mapped.address[i] ^ pad[i]);
    return out;
}

bool LooksLikeStun(const uint8_t *data, size_t length)
{
    // The length test comes first and guards the reads. Path datagrams begin with 0xE1 to 0xE3,
    // whose top two bits are set, so they never match here.
    return length >= kStunHeader && (data[0] & 0xc0) == 0 && GetU32(data + 4) == kStunMagicCookie;
}

bool ParseStun(const uint8_t *data, size_t length, StunMessage &out, std::string &error)
{
    out = StunMessage{};
    if (!data || length < kStunHeader) {
        error = "shorter than a STUN header";
        return false;
    }
    if ((data[0] & 0xc0) != 0 || GetU32(data + 4) != kStunMagicCookie) {
        error = "no STUN magic cookie";
        return false;
    }
    const size_t body = GetU16(data + 2);
    // The body must fill the datagram exactly; trailing bytes are refused as well as missing ones.
    if (body % 4 != 0 || body != length - kStunHeader) {
        error = "STUN length does not match the datagram";
        return false;
    }
    out.type = GetU16(data);
    // Needed before the attributes are walked, because decoding an IPv6 address XORs with the
    // transaction id.
    std::memcpy(out.transaction.data(), data + 8, out.transaction.size());
    size_t at = kStunHeader;
    while (at < length) {
        if (length - at < 4) {
            error = "truncated STUN attribute header";
            return false;
        }
        const uint16_t type = GetU16(data + at);
        const size_t size = GetU16(data + at + 2);
        // Attributes are padded to four bytes, but their size field is not: a size of 5 occupies
        // 8.
        const size_t padded = (size + 3) & ~size_t(3);
        // The header test above keeps this subtraction from wrapping below zero.
        if (padded > length - at - 4) {
            error = "STUN attribute runs past the message";
            return false;
        }
        const uint8_t *value = data + at + 4;
        // Gets the unpadded size, which ParseXorMapped compares exactly. If the attribute is
        // repeated, the last one stays in mapped.
        if (type == kStunXorMappedAddress) {
            if (!ParseXorMapped(value, size, out.transaction, out.mapped)) {
                error = "malformed XOR-MAPPED-ADDRESS";
                return false;
            }
            out.hasMapped = true;
        } else if (type < 0x8000) {
            // Recorded rather than refused: the parse still succeeds and the caller decides. Types
            // from 0x8000 up are optional to understand and are skipped.
            out.unknownRequired.push_back(type);
        }
        at += 4 + padded;
    }
    return true;
}

std::string FormatDescription(const Description &description)
{
    // The first candidate supplies the address and port of the o=, c= and m= lines. Without
    // candidates placeholders stand there, and ParseDescription would refuse the text.
    const Endpoint *first =
        description.candidates.empty() ? nullptr : &description.candidates.front().endpoint;
    const std::string family = first && first->v6 ? "IP6" : "IP4";
    std::string text = "v=0\r\n";
    // The mask keeps the session number within 31 bits: a token starting ff ff ff ff gives
    // 2147483647.
    text += "o=- " + std::to_string(GetU32(description.token.data()) & 0x7fffffff) + " 1 IN " +
            family + " " + (first ? first->AddressText() : "0.0.0.0") + "\r\n";
    text += "s=-\r\n";
    text += "c=IN " + family + " " + (first ? first->AddressText() : "0.0.0.0") + "\r\n";
    text += "t=0 0\r\n";
    text += "m=application " + std::to_string(first ? first->port : 9) + " UDP/DTLS tunnel\r\n";
    text += "a=check-token:" + HexText(description.token.data(), description.token.size()) + "\r\n";
    int foundation = 1;
    // A priority is the type preference times 2^24, plus 65535 times 256, plus 255. For a host,
    // 126 gives 2130706431. Candidates of one type therefore share the same priority.
    for (const Candidate &candidate : description.candidates) {
        // Priorities as ICE gives them: type preference 126, 100 or 0, component 1.
        const char *priority = candidate.type == CandidateType::Host        ? "2130706431 "
                               : candidate.type == CandidateType::Reflexive ? "1694498815 "
                                                                            : "16777215 ";
        const char *type = candidate.type == CandidateType::Host        ? "host"
                           : candidate.type == CandidateType::Reflexive ? "srflx"
                                                                        : "relay";
        text += "a=candidate:" + std::to_string(foundation++) + " 1 UDP " + priority +
                candidate.endpoint.AddressText() + " " + std::to_string(candidate.endpoint.port) +
                " typ " + type + "\r\n";
    }
    return text;
}

bool ParseDescription(const std::string &text, Description &out, std::string &error)
{
    out = Description{};
    if (text.size() > kMaxDescriptionLength) {
        error = "description longer than " + std::to_string(kMaxDescriptionLength) + " characters";
        return false;
    }
    bool version = false, token = false;
    int media = 0;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still read; start then passes the end of the text and
        // the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are skipped after being counted, so line numbers in errors match the text.
        if (line.empty())
            continue;
        if (line.size() > kMaxDescriptionLine) {
            error = "line " + std::to_string(number) + " is too long";
            return false;
        }
        for (const char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                error = "control character on line " + std::to_string(number);
                return false;
            }
        }
        if (line.size() < 2 || line[1] != '=' ||
            !std::islower(static_cast<unsigned char>(line[0]))) {
            error = "line " + std::to_string(number) + " is not <type>=<value>";
            return false;
        }
        const char type = line[0];
        const std::string value = line.substr(2);
        // The first line that is not blank must be v=0. Later lines of kinds not handled below,
        // such as o=, s=, c= and t=, are passed over.
        if (!version) {
            if (type != 'v' || value != "0") {
                error = "does not begin with v=0";
                return false;
            }
            version = true;
            continue;
        }
        if (type == 'm') {
            const auto words = Words(value);
            uint16_t port = 0;
            if (++media > 1) {
                error = "more than one m= line";
                return false;
            }
            // The port is checked but not kept; the usable endpoints come from the candidate
            // lines.
            if (words.size() < 3 || words[0] != "application" || !ParsePort(words[1], port) ||
                words[2] != "UDP/DTLS") {
                error = "m= line is not a UDP/DTLS application";
                return false;
            }
        } else if (type == 'a' && value.rfind("check-token:", 0) == 0) {
            const std::string hex = value.substr(12);
            // The digits are checked before std::stoul sees them, since it throws on text that is
            // no number and accepts signs and leading spaces.
            if (token || hex.size() != 32 || !IsHex(hex)) {
                error = "check token is not 32 hex digits, or repeated";
                return false;
            }
            for (size_t i = 0; i < 16; ++i)
                out.token[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            token = true;
        } else if (type == 'a' && value.rfind("candidate:", 0) == 0) {
            if (media == 0) {
                error = "candidate before the m= line";
                return false;
            }
            Candidate candidate;
            if (!ParseCandidate(value.substr(10), candidate)) {
                error = "malformed candidate on line " + std::to_string(number);
                return false;
            }
            // One candidate too many rejects the whole description instead of being dropped.
            if (out.candidates.size() >= kMaxCandidates) {
                error = "more than " + std::to_string(kMaxCandidates) + " candidates";
                return false;
            }
            out.candidates.push_back(candidate);
        }
    }
    if (!version || media != 1 || !token || out.candidates.empty()) {
        // Names the first thing missing, in the order version, m= line, token, candidate.
        error = !version     ? "empty description"
                : media != 1 ? "no m= line"
                : !token     ? "no check token"
                             : "no candidate";
        return false;
    }
    return true;
}

// Always 29 bytes: kind 1, token 16, transaction 12. ParsePacket refuses a check of another
// length.
Bytes CheckPacket(PacketKind kind, const Token &receiver, const TransactionId &transaction)
{
    Bytes out;
    out.reserve(kCheckLength);
    out.push_back(static_cast<uint8_t>(kind));
    out.insert(out.end(), receiver.begin(), receiver.end());
    out.insert(out.end(), transaction.begin(), transaction.end());
    return out;
}

Bytes DataHeader(const Token &receiver)
{
    Bytes out;
    out.push_back(static_cast<uint8_t>(PacketKind::Data));
    out.insert(out.end(), receiver.begin(), receiver.end());
    return out;
}

bool ParsePacket(const uint8_t *data, size_t length, Packet &out)
{
    out = Packet{};
    // Kind and token take 17 bytes, so both can be read once this passes.
    if (!data || length < kPacketHeader)
        return false;
    const uint8_t kind = data[0];
    // The token is only copied out; comparing it with the expected one is left to the caller.
    std::memcpy(out.token.data(), data + 1, out.token.size());
    if (kind == static_cast<uint8_t>(PacketKind::CheckRequest) ||
        kind == static_cast<uint8_t>(PacketKind::CheckResponse)) {
        if (length != kCheckLength)
            return false;
        out.kind = static_cast<PacketKind>(kind);
        std::memcpy(out.transaction.data(), data + kPacketHeader, out.transaction.size());
        return true;
    }
    // A data datagram needs at least one payload byte and may carry up to 65490 (65507 less 17).
    if (kind == static_cast<uint8_t>(PacketKind::Data) && length > kPacketHeader &&
        length - kPacketHeader <= kMaxDataLength) {
        out.kind = PacketKind::Data;
        // Points into the caller's buffer, so the packet must not be used after that buffer is
        // reused or freed.
        out.data = data + kPacketHeader;
        out.length = length - kPacketHeader;
        return true;
    }
    return false;
}

} // namespace tetherkit::wan

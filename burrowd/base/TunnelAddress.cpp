/*
 * Makes and checks tunnel addresses that carry a hash tail tied to a certificate, and turns
 * addresses, digests and registrations into names and texts. DeriveTunnelAddress and
 * AddressMatchesCertificate both go through CertificateTail and so apply the same rule.
 * MakeTunnelHostName and ParseTunnelHostName undo each other for addresses that start with 0xfd.
 * The process-wide values are plain variables without a lock, so they must be set before other
 * threads read them.
 */
#include "TunnelAddress.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace burrowd {

namespace {

// Without the tunnel engine the own address is the prefix itself, fd00::, whose host
// name is 30 zeros: the own service, its address record and the own-address checks
// then agree.
Ipv6Address g_ownAddress{0xfd};
uint16_t g_tunnelPort = 0;
SelfCertificateValue g_selfCertificate;

// Bytes 10 to 19 of SHA-1 over the five address bytes and the digest: the part of a
// tunnel address that ties it to a certificate.
bool CertificateTail(const uint8_t addressBytes[5], const uint8_t digest[20], uint8_t tail[10])
{
    uint8_t block[25];
    std::memcpy(block, addressBytes, 5);
    std::memcpy(block + 5, digest, 20);
    uint8_t hash[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The tail is written only after a full 20-byte hash, so a failure leaves it as it was.
    if (EVP_Digest(block, sizeof block, hash, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        return false;
    std::memcpy(tail, hash + 10, 10);
    return true;
}

// Gives -1 for a character that is no hex digit, which keeps it apart from the digit 0.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void AppendUpperHex(std::string &out, const uint8_t *bytes, size_t count)
{
    char text[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", bytes[i]);
        out += text;
    }
}

} // namespace

const Ipv6Address &OwnTunnelAddress()
{
    return g_ownAddress;
}

void SetOwnTunnelAddress(const Ipv6Address &address)
{
    g_ownAddress = address;
}

const SelfCertificateValue &SelfCertificate()
{
    return g_selfCertificate;
}

void SetSelfCertificate(const SelfCertificateValue &value)
{
    g_selfCertificate = value;
}

Ipv6Address DeriveTunnelAddress(const uint8_t chosen[5], const CertificateDigest &digest)
{
    Ipv6Address address{};
    address[0] = 0xfd;
    std::memcpy(address.data() + 1, chosen, 5);
    // Masked before hashing, because the check hashes the address bytes as they stand. A first
    // chosen byte of 0xff becomes 0x3f.
    address[1] &= 0x3f;
    CertificateTail(address.data() + 1, digest.data(), address.data() + 6);
    return address;
}

bool AddressMatchesCertificate(const Ipv6Address &address, const uint8_t digest[20])
{
    uint8_t tail[10];
    return CertificateTail(address.data() + 1, digest, tail) &&
           std::memcmp(tail, address.data() + 6, sizeof tail) == 0;
}

uint16_t TunnelPort()
{
    return g_tunnelPort;
}

void SetTunnelPort(uint16_t port)
{
    g_tunnelPort = port;
}

bool MakeServiceInstanceName(const std::string &name, const std::string &guid,
                             const uint8_t random[8], std::string &out)
{
    // 29 characters, two underscores and 32 hex digits make 63, the longest label DNS allows.
    if (name.size() > 29)
        return false;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool hashed = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                        EVP_DigestUpdate(context, random, 8) == 1 &&
                        EVP_DigestUpdate(context, guid.data(), guid.size()) == 1 &&
                        EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 20;
    // Reached on success and failure alike; a null context is accepted.
    EVP_MD_CTX_free(context);
    if (!hashed)
        return false;
    std::string text = name + "_";
    AppendUpperHex(text, random, 8);
    text += "_";
    AppendUpperHex(text, digest + 12, 8);
    // Assigned only here, so a failed hash leaves out unchanged too.
    out = text;
    return true;
}

std::string FormatDigestHex(const uint8_t digest[20])
{
    std::string text;
    AppendUpperHex(text, digest, 20);
    return text;
}

// Byte 0 is left out because parsing puts 0xfd back. fd00::1 gives 29 zeros and a 1.
std::string MakeTunnelHostName(const Ipv6Address &address)
{
    std::string text;
    char pair[3];
    for (size_t i = 1; i < 16; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", address[i]);
        text += pair;
    }
    return text;
}

bool ParseTunnelHostName(const std::string &text, Ipv6Address &address)
{
    if (text.size() != 30)
        return false;
    // Filled as a local copy, so a bad digit halfway through leaves the caller's address alone.
    Ipv6Address parsed{};
    parsed[0] = 0xfd;
    for (size_t i = 0; i < 15; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed[i + 1] = static_cast<uint8_t>(high * 16 + low);
    }
    address = parsed;
    return true;
}

std::string Ipv6Text(const uint8_t *address)
{
    // The zeroed buffer is what makes a null address come back as an empty text.
    char text[INET6_ADDRSTRLEN] = {};
    if (address)
        inet_ntop(AF_INET6, address, text, sizeof text);
    return text;
}

std::string Ipv4Text(uint32_t address)
{
    const in_addr value{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

} // namespace burrowd

/*
 * Turns a certificate and a few phone properties into DNS records in wire form, appended to the
 * caller's list as bridge entries. phoneEntries takes the certificate's fingerprint first, because
 * both the host name and the default address derive from it. It then gathers the services and
 * checks the address before it emits anything, so a failed call leaves the list untouched. The
 * pointer records lead to a service instance, its SRV record leads to the host name, and the
 * address record sits under that same name. The helpers share no state.
 */
#include "BridgePhones.h"

#include "Crypto.h"

#include <boost/property_tree/ptree.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>

namespace cloudsim {

namespace {

const char defaultDomain[] = "korv-bridge.vantor.invalid";

// The SHA-1 fingerprint of a PEM certificate; empty when it does not parse.
std::string fingerprint(const std::string &pem)
{
    // The memory BIO reads straight from the string's buffer without copying it, so pem must
    // outlive it. Both OpenSSL objects are released by their deleters on every return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    if (!bio)
        return {};
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(certificate.get(), EVP_sha1(), digest, &length) != 1)
        return {};
    return std::string(reinterpret_cast<const char *>(digest), length);
}

// Each byte becomes a label of its own: a fingerprint starting 0x0F 0xA1 gives a name starting
// "0F.A1.". The bytes are read as unsigned so that the shift yields an index from 0 to 15.
std::string certificateName(const std::string &fingerprint, const std::string &domain)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string name;
    for (const unsigned char byte : fingerprint) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
        name += '.';
    }
    return name + "cert." + domain;
}

// Fills 16 bytes: the unique local prefix at 0, the five fixed bytes at 1 to 5 and ten digest
// bytes at 6 to 15. The same certificate therefore gives the same address each time.
std::string tunnelAddress(const std::string &fingerprint)
{
    std::string address(16, '\0');
    const unsigned char chosen[5] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    address[0] = char(0xfd);
    std::memcpy(&address[1], chosen, 5);
    const std::string block = address.substr(1, 5) + fingerprint;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(block.data()), block.size(), digest);
    std::memcpy(&address[6], digest + 10, 10);
    return address;
}

// Encodes a dotted name as DNS does on the wire, without compression: a length byte before each
// label and a zero byte at the end. "ab.c" becomes 2, a, b, 1, c, 0.
std::string labels(const std::string &name)
{
    std::string out;
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out += char(dot - start);
        out += name.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// Two bytes in network order: 8080 is 0x1F90 and gives 0x1F, 0x90.
std::string u16(unsigned value)
{
    return std::string{char(value >> 8), char(value & 0xff)};
}

std::string txtData(const std::map<std::string, std::string> &txt)
{
    // A TXT record must hold at least one string, so no pairs are written as a single string of
    // length zero.
    if (txt.empty())
        return std::string(1, '\0');
    std::string out;
    for (const auto &pair : txt) {
        // The length byte covers key, equals sign and value: "os=14" is 2 + 2 + 1 = 5. The map
        // keeps the pairs sorted by key, whatever their order in the seed.
        out += char(pair.first.size() + pair.second.size() + 1);
        out += pair.first + "=" + pair.second;
    }
    return out;
}

struct Service
{
    std::string name;
    std::string protocol = "tcp";
    unsigned port = 0;
    std::map<std::string, std::string> txt;
};

} // namespace

bool phoneEntries(const std::string &id, const std::string &certificatePem,
                  const boost::property_tree::ptree &phone, std::vector<BridgeEntry> &out,
                  std::string &error)
{
    const std::string print = fingerprint(certificatePem);
    // A SHA-1 digest has 20 bytes, and a certificate that is missing or does not parse gives an
    // empty one.
    if (print.size() != 20) {
        error = "a seeded phone needs a certificate";
        return false;
    }
    const std::string domain = phone.get("domain", defaultDomain);
    const std::string host = certificateName(print, domain);

    Service friendly;
    friendly.name = "friendly";
    // Properties the seed leaves out get no TXT pair. The protocol and port of this service stay
    // at the defaults, tcp and 0.
    for (const char *key : {"fname", "os", "hwid"})
        if (const auto value = phone.get_optional<std::string>(key))
            friendly.txt[key] = *value;
    std::vector<Service> services{friendly};
    if (const auto own = phone.get_child_optional("service")) {
        Service service;
        service.name = own->get("name", "");
        service.protocol = own->get("protocol", "tcp");
        service.port = own->get("port", 0u);
        if (service.name.empty() || service.port > 0xffff) {
            error = "a seeded phone's service needs a name and a port";
            return false;
        }
        if (const auto txt = own->get_child_optional("txt"))
            for (const auto &pair : *txt)
                service.txt[pair.first] = pair.second.data();
        services.push_back(service);
    }

    std::string address = tunnelAddress(print);
    if (const auto text = phone.get_optional<std::string>("address")) {
        // inet_pton writes exactly 16 bytes for IPv6, which is the size tunnelAddress returns, so
        // the derived address is overwritten in place.
        if (inet_pton(AF_INET6, text->c_str(), &address[0]) != 1) {
            error = "a seeded phone's address is no IPv6 address";
            return false;
        }
    }

    // The id is taken from the list's size before the entry is added. Starting from an empty list,
    // a phone with its own service gets r0 to r3 for "friendly", r4 to r7 for its own and r8 for
    // the address.
    const auto entry = [&](const std::string &name, std::uint16_t type, const std::string &data) {
        BridgeEntry e;
        e.id = id + "-r" + std::to_string(out.size());
        e.name = name;
        e.leaseTime = 86400;
        e.recordClass = 1;
        e.recordType = type;
        e.data = base64url(data);
        out.push_back(e);
    };
    for (const Service &service : services) {
        const std::string instance = id + "-" + service.name;
        const std::string owner = instance + "._kp2p._" + service.protocol + "." + domain;
        entry("_kp2p._" + service.protocol + "." + domain, 12, labels(owner));
        entry("_" + service.name + "._sub._kp2p._" + service.protocol + "." + domain, 12,
              labels(owner));
        // An SRV record holds priority, weight, port and target, in that order; priority and
        // weight are both 0.
        entry(owner, 33, u16(0) + u16(0) + u16(service.port) + labels(host));
        entry(owner, 16, txtData(service.txt));
    }
    entry(host, 28, address);
    return true;
}

} // namespace cloudsim

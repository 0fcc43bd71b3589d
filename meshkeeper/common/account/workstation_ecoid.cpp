/*
 * Derives a repeatable workstation id by hashing fixed text and the input, so equal input gives an
 * equal id.
 */
#include "account/workstation_ecoid.h"

#include <openssl/sha.h>

#include <cstdio>

std::string make_workstation_ecoid(const std::string &input)
{
    const std::string message = std::string("ZEL Devedaz Software") + "GUID" + input;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest);
    std::string id = "01";
    // Half of the 32-byte digest is used.
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        id += hex;
    }
    return id;
}

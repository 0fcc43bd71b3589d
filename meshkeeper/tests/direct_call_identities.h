// The certificates of a phone that calls the SIP manager's listener straight,
// without the registrar: one test authority signs a single identity, which
// the listener ("<config>/sip/agent.pem") and the phone's own stack
// ("<config>/phone/agent.pem") both present; the phone trusts the authority
// ("<config>/phone/cafile.pem").
#pragma once

#include "Certificates.h"

#include <sys/stat.h>

#include <string>

// The authority's certificate PEM; empty when a file could not be written.
inline std::string write_direct_call_identities(const std::string &config)
{
    const auto authority = phonesim::generateCertificateAuthority("Phone test CA");
    const auto identity =
        phonesim::generateSignedBy(authority, "127.0.0.1", {"localhost", "127.0.0.1"});
    for (const auto &path : {config + "/sip/", config + "/phone/"}) {
        ::mkdir(path.c_str(), 0700);
        if (!phonesim::writeTextFile(path + "agent.pem",
                                     identity.privateKeyPem + identity.certificatePem, true))
            return {};
    }
    if (!phonesim::writeTextFile(config + "/phone/cafile.pem", authority.certificatePem, false))
        return {};
    return authority.certificatePem;
}

// Certificate stores and the CA bundle handed to the HTTPS and SIP clients.
//
// A store is a folder of PEM files named by SHA-1 thumbprint under
// <user data folder>/Meshkeeper/CertificateStores/<name> (folders 0700, files
// 0600). The store "ROOT" is the system CA bundle, read-only: the file named by
// $VANTOR_ROOT_CA_BUNDLE, else /etc/ssl/certs/ca-certificates.crt.
#pragma once

#include "crossplatform/certificates/x509_certificate.h"

#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace certificate {

class certificate_store
{
public:
    virtual ~certificate_store() = default;
    virtual int open(const std::string &store_name) = 0; // 0 opened, 1 failed
    virtual int close() = 0;                             // 1 when an open store was closed
    // 0 added, 1 failed, 2 store not open
    virtual int add_certificate(const std::shared_ptr<X509Certificate> &certificate) = 0;
    virtual std::shared_ptr<X509Certificate>
    find_certificate(const std::vector<unsigned char> &fingerprint) = 0;
    // 0 removed, 1 failed, 2 store not open, 3 not found
    virtual int remove_certificate(const std::vector<unsigned char> &fingerprint) = 0;
    virtual int remove_certificate(const std::shared_ptr<X509Certificate> &certificate) = 0;
    virtual std::vector<std::shared_ptr<X509Certificate>> get_certificates() = 0;
};

std::shared_ptr<certificate_store> create_certificate_store();
void delete_system_certificate_store(const std::string &store_name);

// Every ROOT certificate as "<issuer display name>\n=================\n<PEM>",
// entries separated by an empty line. 0 success, 1 no store or no certificate.
int list_root_certificates(std::string &text);

// The CA bundle path, computed once per process: "cacert.pem" in the
// configuration folder, holding the ROOT certificates and the distributed ones
// (the "cacert.pem" next to the executable) whose issuer is not among them; the
// distributed file itself when that cannot be made.
std::string export_system_root_certificates();

// The uncached work of export_system_root_certificates with its two files named.
std::string export_root_certificates_to(const std::string &distributed_file,
                                        const std::string &bundle_file);

} // namespace certificate
} // namespace zel

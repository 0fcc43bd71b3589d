/*
 * Makes TLS material without files or a network: a ClientHello caught in memory and self-signed
 * P-256 identities. TransportRecorder collects a transport's callbacks under its lock and wakes
 * WaitFor after each.
 */
#include "TlsTestSupport.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace burrowd::test {

std::string ClientHelloBytes()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *session = SSL_new(context);
    // The session owns both memory BIOs and frees them with itself. SSL_connect leaves its hello
    // in the write BIO and stops, as the read BIO is empty.
    SSL_set_bio(session, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_connect(session); // wants to read the answer
    char *data = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(session), &data);
    std::string hello(data, static_cast<size_t>(size > 0 ? size : 0));
    SSL_free(session);
    SSL_CTX_free(context);
    return hello;
}

TestIdentity MakeEcIdentity(const std::string &commonName)
{
    TestIdentity identity;
    identity.key.reset(EVP_EC_gen("P-256"));
    identity.certificate.reset(X509_new());
    X509 *certificate = identity.certificate.get();
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, so the serial fits 8 bytes as a positive number: 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // Starting an hour back tolerates clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, identity.key.get());
    // Signing comes last because the signature covers the fields set above.
    X509_sign(certificate, identity.key.get(), EVP_sha256());
    return identity;
}

void TransportRecorder::OnData(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(lock);
    // Pieces are joined, so their boundaries are lost.
    data.append(reinterpret_cast<const char *>(bytes), length);
    changed.notify_all();
}

void TransportRecorder::OnClosed()
{
    std::lock_guard<std::mutex> guard(lock);
    ++closed;
    changed.notify_all();
}

void TransportRecorder::OnConnected()
{
    std::lock_guard<std::mutex> guard(lock);
    ++connected;
    changed.notify_all();
}

} // namespace burrowd::test

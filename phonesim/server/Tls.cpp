#include "Tls.h"

#include "Log.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace phonesim {

namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<X509> readCertificate(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return nullptr;
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert ? std::shared_ptr<X509>(cert, X509_free) : nullptr;
}

} // namespace

bool configureServerContext(ssl::context &context, const KeyPair &identity,
                            const std::string &desktopCertificatePem, std::string &error)
{
    boost::system::error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::single_dh_use,
                        ec);
    // Every connection makes a full handshake, so that a client's certificate is
    // checked each time. A client that offers to resume a session gets a new one;
    // OpenSSL would otherwise fail such a handshake while it asks for certificates.
    SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context.native_handle(), 0);
    context.use_certificate_chain(boost::asio::buffer(identity.certificatePem), ec);
    if (!ec)
        context.use_private_key(boost::asio::buffer(identity.privateKeyPem), ssl::context::pem, ec);
    if (ec) {
        error = "unusable phone certificate or key: " + ec.message();
        return false;
    }

    if (desktopCertificatePem.empty()) {
        context.set_verify_mode(ssl::verify_peer, ec);
        context.set_verify_callback([](bool, ssl::verify_context &) { return true; }, ec);
        return !ec;
    }

    std::shared_ptr<X509> pinned = readCertificate(desktopCertificatePem);
    if (!pinned) {
        error = "unreadable desktop certificate";
        return false;
    }
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
    // Only the presented certificate itself counts; what it chains to does not.
    context.set_verify_callback(
        [pinned](bool, ssl::verify_context &verify) {
            X509_STORE_CTX *store = verify.native_handle();
            if (X509_STORE_CTX_get_error_depth(store) != 0)
                return true;
            X509 *presented = X509_STORE_CTX_get_current_cert(store);
            const bool match = presented && X509_cmp(presented, pinned.get()) == 0;
            if (!match)
                logLine("client certificate is not the desktop's: refused");
            return match;
        },
        ec);
    return !ec;
}

} // namespace phonesim

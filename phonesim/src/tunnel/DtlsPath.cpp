/*
 * Runs a DTLS session on top of callbacks instead of a socket, and sets up the TLS and DTLS
 * contexts of the tunnel. Received puts one datagram into a memory BIO, advances the handshake and
 * then delivers decrypted records; whatever OpenSSL writes leaves through a custom BIO that calls
 * the send function. The user reads state() after each call and drives retransmission through
 * Timeout and OnTimeout. Both contexts accept a peer only by comparing its certificate with one
 * trusted certificate.
 */
#include "DtlsPath.h"

#include "Log.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace phonesim::tunnel {

namespace {

// Of the tunnel's suites, those with ECDSA certificates and ephemeral keys.
constexpr const char *kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA";

// Handshake messages are cut to fit this; records of tunnel frames are not.
constexpr long kLinkMtu = 1400;

// The slot in which a context carries its trusted certificate, reserved once per process so that
// setting and checking use the same index.
int TrustedIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Trusted is the desktop's certificate itself, nothing signed by it.
int VerifyTrusted(int, X509_STORE_CTX *store)
{
    auto *session =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *trusted =
        static_cast<X509 *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(session), TrustedIndex()));
    // OpenSSL's own verdict, the unnamed first argument, does not count here, since a self-signed
    // certificate has no authority to pass it with. Depth 0 is the peer's own certificate;
    // anything above it is refused.
    return trusted && X509_STORE_CTX_get_error_depth(store) == 0 &&
           X509_cmp(X509_STORE_CTX_get_current_cert(store), trusted) == 0;
}

// The write side: every write of the session is one datagram.
int WriteDatagram(BIO *bio, const char *data, int length)
{
    auto *send = static_cast<DtlsPath::Output *>(BIO_get_data(bio));
    (*send)(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(length));
    // Reports the datagram as sent whatever became of it; a lost handshake message is made good by
    // retransmission.
    return length;
}

// OpenSSL flushes after writing a flight and takes a failed flush for a failed write, so that
// request must succeed. Other requests answer 0, as unsupported.
long ControlDatagram(BIO *, int request, long, void *)
{
    return request == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *DatagramOutMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "phonesim datagram out");
        BIO_meth_set_write(made, WriteDatagram);
        BIO_meth_set_ctrl(made, ControlDatagram);
        BIO_meth_set_create(made, [](BIO *bio) {
            // OpenSSL refuses writes on a BIO that is not marked as initialised.
            BIO_set_init(bio, 1);
            return 1;
        });
        return made;
    }();
    return method;
}

// Empties the thread's error queue as well as reading it: entries left behind would mislead a
// later SSL_get_error.
std::string OpenSslErrors()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? line : std::string("; ") + line;
    }
    return text;
}

} // namespace

bool ConfigureTunnelContext(SSL_CTX *context, bool datagram, const std::string &certificatePem,
                            const std::string &privateKeyPem, X509 *trusted)
{
    const int version = datagram ? DTLS1_2_VERSION : TLS1_2_VERSION;
    BIO *certificateBio = BIO_new_mem_buf(certificatePem.data(), int(certificatePem.size()));
    BIO *keyBio = BIO_new_mem_buf(privateKeyPem.data(), int(privateKeyPem.size()));
    X509 *certificate =
        certificateBio ? PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    // The chain stops at the first refusal, and its leading tests catch a null context and
    // unreadable PEM text. The context takes its own references to certificate and key, so both
    // are freed below in either case; trusted is stored as a bare pointer.
    const bool done = context && certificate && key &&
                      SSL_CTX_set_min_proto_version(context, version) == 1 &&
                      SSL_CTX_set_max_proto_version(context, version) == 1 &&
                      SSL_CTX_set_cipher_list(context, kCipherList) == 1 &&
                      SSL_CTX_use_certificate(context, certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1 &&
                      SSL_CTX_set_ex_data(context, TrustedIndex(), trusted) == 1;
    if (done)
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           VerifyTrusted);
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    return done;
}

// Prepares the session without sending anything; the first flight waits for Start.
DtlsPath::DtlsPath(SSL_CTX *context, bool client, Output send, Output deliver)
    : send_(std::move(send)), deliver_(std::move(deliver))
{
    session_ = SSL_new(context);
    incoming_ = BIO_new(BIO_s_mem());
    BIO *outgoing = BIO_new(DatagramOutMethod());
    if (!session_ || !incoming_ || !outgoing) {
        BIO_free(incoming_);
        BIO_free(outgoing);
        incoming_ = nullptr;
        Fail("set-up");
        return;
    }
    // An empty read means "nothing yet", not the end of the stream.
    BIO_set_mem_eof_return(incoming_, -1);
    // The BIO keeps the address of the member, so the object must stay where it is while the
    // session lives.
    BIO_set_data(outgoing, &send_);
    // From here the session owns both BIOs, and SSL_free releases them.
    SSL_set_bio(session_, incoming_, outgoing);
    // The custom BIO cannot answer an MTU query, so the size is given instead.
    SSL_set_options(session_, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(session_, kLinkMtu);
    if (client)
        SSL_set_connect_state(session_);
    else
        SSL_set_accept_state(session_);
}

DtlsPath::~DtlsPath()
{
    SSL_free(session_);
}

void DtlsPath::Start()
{
    if (state_ == State::Handshaking)
        Step();
}

void DtlsPath::Received(const uint8_t *data, size_t length)
{
    if (state_ != State::Handshaking && state_ != State::Established)
        return;
    BIO_write(incoming_, data, static_cast<int>(length));
    // Two separate tests: the datagram that completes the handshake may carry records too, and
    // they are read at once.
    if (state_ == State::Handshaking)
        Step();
    if (state_ == State::Established)
        ReadRecords();
    // Whatever the session did not take belongs to no later datagram.
    (void)BIO_reset(incoming_);
}

bool DtlsPath::Write(const uint8_t *data, size_t length)
{
    if (state_ != State::Established || length == 0)
        return false;
    // Success means the whole frame went into one record; an empty one was refused above, as
    // SSL_write does not define it.
    return SSL_write(session_, data, static_cast<int>(length)) == static_cast<int>(length);
}

std::optional<std::chrono::milliseconds> DtlsPath::Timeout() const
{
    timeval left{};
    if (state_ != State::Handshaking || DTLSv1_get_timeout(session_, &left) != 1)
        return std::nullopt;
    // One second and 250000 microseconds become 1250 ms; a fraction of a millisecond is cut off.
    return std::chrono::milliseconds(left.tv_sec * 1000 + left.tv_usec / 1000);
}

void DtlsPath::OnTimeout()
{
    // A negative result means retransmission failed; 0 means the timer had not run out yet, which
    // is harmless.
    if (state_ == State::Handshaking && DTLSv1_handle_timeout(session_) < 0)
        Fail("retransmission");
}

void DtlsPath::Step()
{
    const int result = SSL_do_handshake(session_);
    if (result == 1) {
        state_ = State::Established;
        return;
    }
    // Wanting more input is the normal end of a step: the next datagram continues it.
    const int error = SSL_get_error(session_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        Fail("handshake");
}

void DtlsPath::ReadRecords()
{
    // A record holds at most 16384 bytes of plaintext, so each read returns a whole one.
    uint8_t plain[16384];
    for (;;) {
        const int length = SSL_read(session_, plain, sizeof plain);
        if (length > 0) {
            deliver_(plain, static_cast<size_t>(length));
            continue;
        }
        const int error = SSL_get_error(session_, length);
        if (error == SSL_ERROR_ZERO_RETURN) {
            state_ = State::Closed;
            logLine("tunnel: the desktop ended the DTLS session");
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            Fail("read");
        }
        return;
    }
}

void DtlsPath::Fail(const char *where)
{
    state_ = State::Failed;
    logLine(std::string("tunnel: DTLS ") + where + " failed: " + OpenSslErrors());
}

} // namespace phonesim::tunnel

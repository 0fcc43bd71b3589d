#pragma once

// One DTLS 1.2 session over a datagram path that its user owns: the user hands in every
// datagram that arrived and sends every datagram the session writes, one per write, and
// calls OnTimeout when the retransmission timer it was asked for runs out. It never
// blocks and is used from one thread.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace phonesim::tunnel {

class DtlsPath
{
public:
    using Output = std::function<void(const uint8_t *data, size_t length)>;

    enum class State
    {
        Handshaking,
        Established,
        Failed, // the handshake failed or the peer was not the trusted one
        Closed  // the peer ended the session
    };

    // The context names the method, the certificates and the verification.
    DtlsPath(SSL_CTX *context, bool client, Output send, Output deliver);
    ~DtlsPath();
    DtlsPath(const DtlsPath &) = delete;
    DtlsPath &operator=(const DtlsPath &) = delete;

    // The client writes its first flight here.
    void Start();
    // A datagram from the peer: handshake messages, or records whose plaintext goes to
    // the deliver function one record at a time.
    void Received(const uint8_t *data, size_t length);
    // Encrypts one record. False when the session is not established or OpenSSL refused.
    bool Write(const uint8_t *data, size_t length);
    // When the handshake wants the retransmission timer, how long it runs.
    std::optional<std::chrono::milliseconds> Timeout() const;
    void OnTimeout();

    State state() const { return state_; }

private:
    void Step();
    void ReadRecords();
    void Fail(const char *where);

    SSL *session_ = nullptr;
    BIO *incoming_ = nullptr; // owned by the session
    Output send_;
    Output deliver_;
    State state_ = State::Handshaking;
};

// Sets a TLS context (DTLS when datagram) to version 1.2 only and the tunnel's ECDSA
// suites, to present the given certificate and to let in exactly the trusted one, which
// the caller keeps alive as long as the context. False when OpenSSL refused a step.
bool ConfigureTunnelContext(SSL_CTX *context, bool datagram, const std::string &certificatePem,
                            const std::string &privateKeyPem, X509 *trusted);

} // namespace phonesim::tunnel

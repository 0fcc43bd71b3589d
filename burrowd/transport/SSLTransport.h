#pragma once

// TLS or DTLS over another transport: the inner transport carries the ciphertext, the
// (D)TLS connection turns it into the plaintext the upper callbacks get. The handshake
// runs on a thread of its own once the inner transport connects; the upper side hears
// OnConnected only after a handshake whose peer certificate verified.

#include "GenericTransport.h"
#include "SSLConn.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace burrowd {

// The desktop's certificate and key, and the one peer certificate trusted (none: every
// trusted certificate of the process).
struct SslIdentity
{
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    X509 *trustedPeer = nullptr;
};

// Told when a handshake failed (client: this side began it), to report connection
// progress for the peer and an accepted connection's failure to tetherkit.
using HandshakeFailureObserver = std::function<void(GenericTransport *transport, bool client)>;

class SSLTransport : public GenericTransport, private TransportCallbacks
{
public:
    // Takes the inner transport. headerSize: bytes sent before each tunnel frame (4 on
    // a control connection).
    SSLTransport(GenericTransport *inner, const SslIdentity &identity, bool datagram, bool client,
                 size_t headerSize, const std::string &name);
    ~SSLTransport() override;

    // False when the connection could not be set up (the transport then only closes).
    bool IsReady() const { return ready_; }
    // The peer certificate that the handshake verified (a new reference), or none.
    X509 *PeerCertificate();
    static void SetHandshakeFailureObserver(HandshakeFailureObserver observer);
    // Set before Start: a peer that sends nothing within this time fails the handshake
    // (0: only the handshake's own limit holds).
    void SetFirstDataDeadline(uint32_t ms) { firstDataMs_ = ms; }

    void Start() override;
    void SetCallbacks(TransportCallbacks *callbacks) override;
    bool SendBatch(PacketBatch *batch) override;
    bool SendPacket(uint8_t *record) override;
    bool Send(const uint8_t *data, size_t length) override;
    void Close() override { inner_->Close(); }
    // Ends the connection once what was queued to send has gone out.
    void CloseAfterSending() { conn_->Close(); }
    std::string Name() const override { return name_; }
    bool LocalAddress(sockaddr_storage &address) const override
    {
        return inner_->LocalAddress(address);
    }
    bool RemoteAddress(sockaddr_storage &address) const override
    {
        return inner_->RemoteAddress(address);
    }
    int Preference() const override
    {
        return datagram_ ? inner_->Preference() / 2 : inner_->Preference() / 10;
    }
    void SetDisplayName(const std::string &name) override;

private:
    void OnData(const uint8_t *data, size_t length) override;
    void OnClosed() override;
    void OnConnected() override;
    static int OnPlaintext(SSLConn *, const uint8_t *data, int length, void *self);
    static int OnCiphertext(SSLConn *, const uint8_t *data, int length, void *self);
    static bool OnCiphertextMany(SSLConn *, const iovec *pieces, size_t count, void *self);
    void ConnectThread();
    void CloseOnce();

    std::unique_ptr<GenericTransport> inner_;
    // The connection's worker sends through the inner transport, whose threads feed the
    // connection: the gate lets the destructor end the feeding, then the connection,
    // then the inner transport.
    ActivityGate innerGate_;
    std::unique_ptr<SSLConn> conn_;
    bool ready_ = false;
    bool datagram_;
    bool client_;
    size_t headerSize_;
    uint32_t firstDataMs_ = 0;
    std::string name_;
    std::string displayName_;
    std::mutex callbacksLock_;
    TransportCallbacks *callbacks_ = nullptr;
    std::atomic<int> closeCount_{0};
    std::mutex threadLock_;
    std::condition_variable threadEnded_;
    bool threadRunning_ = false;
};

} // namespace burrowd

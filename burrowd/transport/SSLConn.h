#pragma once

// One TLS or DTLS session that owns no socket. Ciphertext the transport received is
// pushed in; ciphertext OpenSSL produces leaves through the send callback (a write BIO
// of our own), decrypted data through the receive callback. Every operation on the
// session runs on the connection's worker thread, fed by a queue of work items; the
// transport's threads only queue work, and one of them waits for the handshake.
//
// Both ends must present an EC certificate that the trust store verifies: one trusted
// peer certificate, or every trusted peer certificate of the process. The protocol is
// pinned to TLS 1.2 or DTLS 1.2, so that the ECDSA cipher list below decides the suite.

#include "ActivityGate.h"
#include "CommonTimer.h"

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace burrowd {

class SSLConn
{
public:
    // Decrypted data: returns the bytes it took (0 or less: none). Called once with
    // (none, 0) when the connection has ended.
    using ReceiveCallback = int (*)(SSLConn *, const uint8_t *data, int length, void *user);
    // Ciphertext to send: returns the bytes sent, 0 or less on failure.
    using SendCallback = int (*)(SSLConn *, const uint8_t *data, int length, void *user);
    // Several datagrams of ciphertext to send, in order: true when all were sent.
    using SendManyCallback = bool (*)(SSLConn *, const iovec *pieces, size_t count, void *user);

    static constexpr const char *kCipherList =
        "ECDH-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDH-ECDSA-AES256-SHA384:"
        "ECDHE-ECDSA-AES256-SHA384:ECDH-ECDSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA";
    static constexpr uint32_t kHandshakeTimeoutMs = 120000;
    static constexpr uint32_t kFirstRetransmitMs = 1000;
    static constexpr uint32_t kDefaultRetransmitMs = 5000;
    static constexpr int kInitialPlaintextBuffer = 10240;

    enum VerifyResult
    {
        kPeerVerified = 0,
        kNoPeerCertificate = 1,
        kPeerNotVerified = 2,
        kGateClosed = 3
    };

    SSLConn();
    virtual ~SSLConn();
    SSLConn(const SSLConn &) = delete;
    SSLConn &operator=(const SSLConn &) = delete;

    // Set before Init. The connection takes its own references.
    void SetCallbacks(ReceiveCallback receive, SendCallback send, void *user);
    // A datagram connection then sends the ciphertext of the work it took at once
    // through this, instead of each datagram through the send callback.
    void SetSendManyCallback(SendManyCallback sendMany);
    void SetOwnCertificate(X509 *certificate);
    void SetPrivateKey(EVP_PKEY *key);
    void SetTrustedPeerCertificate(X509 *certificate); // none: every trusted certificate

    // False when the key does not match the certificate or OpenSSL refuses the set-up.
    bool Init(bool client, bool datagram);
    // Blocks until the handshake succeeded (true), the connection closed or the time
    // limit passed (false). With firstDataMs, a peer that sent nothing at all within
    // that time fails at once (a phone speaks first within milliseconds).
    bool Handshake(uint32_t timeoutMs = kHandshakeTimeoutMs, uint32_t firstDataMs = 0);
    void PushReceived(const uint8_t *data, size_t length);
    size_t SendPlain(const uint8_t *data, size_t length);
    // A piece of plaintext: SendPlainMany queues several with one wake-up of the worker.
    struct Piece
    {
        const uint8_t *data;
        size_t length;
    };
    // False when the connection takes nothing more (its gate is closed).
    bool SendPlainMany(const Piece *pieces, size_t count);
    void Close();
    // The peer certificate (a new reference, when peer is given) and the session's
    // own chain, or none.
    STACK_OF(X509) * GetPeerCertificates(X509 **peer);
    int VerifyPeer();

    bool IsEstablished() const { return established_.load() > 0; }
    bool IsStopping() const { return stopping_.load(); }
    ActivityGate &Gate() { return gate_; }

private:
    enum WorkType : uint32_t
    {
        kReceived = 0,
        kPlaintext = 1,
        kClose = 2,
        kStartHandshake = 3,
        kRetransmitTimer = 4
    };
    struct WorkItem
    {
        WorkType type;
        std::vector<uint8_t> data;
    };

    static unsigned WorkerEntry(void *self);
    static void RetransmitTimerCallback(void *self);
    static BIO_METHOD *CipherOutMethod();
    static int CipherOutWrite(BIO *bio, const char *data, int length);
    static int CipherOutRead(BIO *bio, char *data, int length);
    static long CipherOutCtrl(BIO *bio, int request, long number, void *pointer);
    static int CipherOutCreate(BIO *bio);

    int OnCipherOut(const uint8_t *data, int length);
    bool FlushGathered();
    void Queue(WorkType type, const uint8_t *data, size_t length);
    void QueueMany(WorkType type, const Piece *pieces, size_t count);
    void WorkerLoop();
    bool TakeWork(std::deque<WorkItem> &work);
    bool Process(const WorkItem &item);
    bool OnStart();
    bool OnReceive(const WorkItem &item);
    bool OnTransmit(const WorkItem &item);
    bool OnRetransmitTimer();
    void ArmRetransmitTimer();
    void HandshakeSucceeded();
    void TraceSslFailure(int error, const char *step);
    void FinishClose();
    void SignalHandshakeDone();
    bool DeliverPlaintext();

    bool handshakeStarted_ = false;
    std::atomic<bool> retransmitting_{false};
    std::atomic<int> established_{0};
    std::mutex doneLock_;
    std::condition_variable doneEvent_;
    bool handshakeDone_ = false;
    bool receivedAny_ = false; // under doneLock_
    bool client_ = false;
    std::atomic<int> closeCount_{0};
    bool datagram_ = false;
    ReceiveCallback receive_ = nullptr;
    SendCallback send_ = nullptr;
    SendManyCallback sendMany_ = nullptr;
    void *user_ = nullptr;
    // Datagrams of ciphertext held back while the worker runs through its work.
    static constexpr size_t kMaxGathered = 64;
    bool gathering_ = false;
    std::vector<uint8_t> gathered_;
    std::vector<size_t> gatheredEnds_;
    std::vector<uint8_t> plaintext_;
    int plaintextUsed_ = 0;

    std::mutex queueLock_;
    std::condition_variable queueEvent_;
    std::atomic<bool> stopping_{false}; // set under queueLock_
    std::deque<WorkItem> queue_;
    // Buffers of finished work items, reused so that queueing a packet allocates nothing.
    std::vector<std::vector<uint8_t>> spareBuffers_;
    static constexpr size_t kMaxSpareBuffers = 256;
    static constexpr size_t kMaxSpareBufferBytes = 16384;
    bool workerEnded_ = false;
    std::condition_variable workerEndedEvent_;

    SSL_CTX *context_ = nullptr;
    SSL *session_ = nullptr;
    X509 *ownCertificate_ = nullptr;
    X509 *trustedPeer_ = nullptr;
    EVP_PKEY *privateKey_ = nullptr;
    CommonTimer retransmitTimer_;
    ActivityGate gate_;
};

// Traces and empties the calling thread's OpenSSL error queue.
void DumpOpenSslErrors();

} // namespace burrowd

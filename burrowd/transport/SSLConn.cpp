#include "SSLConn.h"

#include "Socket.h"
#include "TransportTraces.h"
#include "TrustedCertificates.h"
#include "WorkerPool.h"

#include <openssl/err.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace burrowd {

namespace {

const char *ErrorName(int error)
{
    return error == SSL_ERROR_SSL ? "SSL_ERROR_SSL" : "SSL_ERROR_SYSCALL";
}

} // namespace

void DumpOpenSslErrors()
{
    const char *file = nullptr;
    const char *data = nullptr;
    int line = 0;
    int flags = 0;
    for (;;) {
        const unsigned long error = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
        if (error == 0)
            break;
        char text[121];
        ERR_error_string_n(error, text, sizeof text);
        TraceWriteLarge(traces::kSslErrorQueue, TraceThreadId(), text, line, file ? file : "",
                        (flags & ERR_TXT_STRING) && data ? data : "");
    }
}

// The write side: every piece of ciphertext OpenSSL produces goes to the send callback
// at once. Nothing can be read from it, and it answers no query, so OpenSSL sees no
// pending data and no datagram MTU and uses its defaults.
BIO_METHOD *SSLConn::CipherOutMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cipher out");
        BIO_meth_set_write(made, CipherOutWrite);
        BIO_meth_set_read(made, CipherOutRead);
        BIO_meth_set_ctrl(made, CipherOutCtrl);
        BIO_meth_set_create(made, CipherOutCreate);
        return made;
    }();
    return method;
}

int SSLConn::CipherOutCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int SSLConn::CipherOutWrite(BIO *bio, const char *data, int length)
{
    auto *self = static_cast<SSLConn *>(BIO_get_data(bio));
    if (!self || length <= 0)
        return 0;
    const int result = self->OnCipherOut(reinterpret_cast<const uint8_t *>(data), length);
    return result > 0 ? result : -1;
}

int SSLConn::CipherOutRead(BIO *, char *, int)
{
    return -1;
}

long SSLConn::CipherOutCtrl(BIO *, int request, long, void *)
{
    return request == BIO_CTRL_FLUSH ? 1 : 0;
}

int SSLConn::OnCipherOut(const uint8_t *data, int length)
{
    if (gathering_) {
        gathered_.insert(gathered_.end(), data, data + length);
        gatheredEnds_.push_back(gathered_.size());
        if (gatheredEnds_.size() == kMaxGathered && !FlushGathered())
            return -1;
        return length;
    }
    if (!send_) {
        TraceWrite(traces::kSslNoSendCallback, TraceThreadId(), length);
        return -1;
    }
    return send_(this, data, length, user_);
}

bool SSLConn::FlushGathered()
{
    if (gatheredEnds_.empty())
        return true;
    iovec pieces[kMaxGathered];
    size_t start = 0;
    for (size_t i = 0; i < gatheredEnds_.size(); ++i) {
        pieces[i] = {gathered_.data() + start, gatheredEnds_[i] - start};
        start = gatheredEnds_[i];
    }
    const bool sent = sendMany_(this, pieces, gatheredEnds_.size(), user_);
    gathered_.clear();
    gatheredEnds_.clear();
    return sent;
}

SSLConn::SSLConn() : retransmitTimer_(RetransmitTimerCallback, this)
{
    if (!StartThread(WorkerEntry, this)) {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopping_ = true;
        workerEnded_ = true;
    }
}

SSLConn::~SSLConn()
{
    TraceWrite(traces::kSslStopping, TraceThreadId(), 0u);
    {
        std::unique_lock<std::mutex> guard(queueLock_);
        stopping_ = true;
        queueEvent_.notify_all();
        workerEndedEvent_.wait(guard, [this] { return workerEnded_; });
    }
    // A Handshake still waiting learns at once that nothing will come.
    SignalHandshakeDone();
    TraceWrite(traces::kSslStopping, TraceThreadId(), 1u);
    gate_.Close();
    retransmitTimer_.Cancel();
    if (session_)
        SSL_free(session_);
    if (context_)
        SSL_CTX_free(context_);
    X509_free(ownCertificate_);
    X509_free(trustedPeer_);
    EVP_PKEY_free(privateKey_);
}

void SSLConn::SetCallbacks(ReceiveCallback receive, SendCallback send, void *user)
{
    receive_ = receive;
    send_ = send;
    user_ = user;
}

void SSLConn::SetSendManyCallback(SendManyCallback sendMany)
{
    sendMany_ = sendMany;
}

void SSLConn::SetOwnCertificate(X509 *certificate)
{
    X509_free(ownCertificate_);
    ownCertificate_ = certificate;
    if (certificate)
        X509_up_ref(certificate);
}

void SSLConn::SetPrivateKey(EVP_PKEY *key)
{
    EVP_PKEY_free(privateKey_);
    privateKey_ = key;
    if (key)
        EVP_PKEY_up_ref(key);
}

void SSLConn::SetTrustedPeerCertificate(X509 *certificate)
{
    X509_free(trustedPeer_);
    trustedPeer_ = certificate;
    if (certificate)
        X509_up_ref(certificate);
}

bool SSLConn::Init(bool client, bool datagram)
{
    ActivityGate::Scope scope(gate_);
    if (!scope || context_)
        return false;
    client_ = client;
    datagram_ = datagram;
    const SSL_METHOD *method = datagram ? (client ? DTLS_client_method() : DTLS_server_method())
                                        : (client ? TLS_client_method() : TLS_server_method());
    context_ = SSL_CTX_new(method);
    if (!context_) {
        TraceWriteLarge(traces::kSslInitFailed, TraceThreadId(), "SSL_CTX_new");
        DumpOpenSslErrors();
        return false;
    }
    // One version only: a newer one would choose its suites regardless of the list.
    const int version = datagram ? DTLS1_2_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(context_, version);
    SSL_CTX_set_max_proto_version(context_, version);
    if (SSL_CTX_set_cipher_list(context_, kCipherList) != 1) {
        TraceWriteLarge(traces::kSslInitFailed, TraceThreadId(), "SSL_CTX_set_cipher_list");
        DumpOpenSslErrors();
        return false;
    }
    SSL_CTX_set_read_ahead(context_, 1);

    X509_STORE *store = SSL_CTX_get_cert_store(context_);
    // A peer is trusted when its certificate is one of the store's. Without this,
    // OpenSSL looks for an issuer by subject name, and two trusted phones whose
    // certificates share a name would fail each other's verification at random.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    if (trustedPeer_) {
        const CertificateDigest digest = CertificateDigestOf(trustedPeer_);
        TraceWriteLarge(traces::kTrustedCertificate, TraceThreadId(),
                        CertificateSubjectText(trustedPeer_), FormatDigestHex(digest.data()));
        X509_STORE_add_cert(store, trustedPeer_);
    } else {
        AddTrustedCertificatesToStore(store);
    }
    SSL_CTX_set_verify(context_,
                       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       nullptr);

    session_ = SSL_new(context_);
    if (!session_ || !ownCertificate_ || !privateKey_ ||
        SSL_use_certificate(session_, ownCertificate_) != 1 ||
        SSL_use_PrivateKey(session_, privateKey_) != 1 || SSL_check_private_key(session_) != 1) {
        TraceWriteLarge(traces::kSslInitFailed, TraceThreadId(), "certificate and key");
        DumpOpenSslErrors();
        return false;
    }
    plaintext_.resize(kInitialPlaintextBuffer);
    if (datagram) {
        gathered_.reserve(kMaxGathered * 2048);
        gatheredEnds_.reserve(kMaxGathered);
    }
    plaintextUsed_ = 0;

    BIO *write = BIO_new(CipherOutMethod());
    BIO *read = BIO_new(BIO_s_mem());
    if (!write || !read) {
        BIO_free(write);
        BIO_free(read);
        TraceWriteLarge(traces::kSslInitFailed, TraceThreadId(), "BIO_new");
        return false;
    }
    BIO_set_data(write, this);
    SSL_set_bio(session_, read, write);
    return true;
}

void SSLConn::SignalHandshakeDone()
{
    std::lock_guard<std::mutex> guard(doneLock_);
    handshakeDone_ = true;
    doneEvent_.notify_all();
}

bool SSLConn::Handshake(uint32_t timeoutMs, uint32_t firstDataMs)
{
    ActivityGate::Scope scope(gate_);
    if (!scope || !session_)
        return false;
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(doneLock_);
        handshakeDone_ = false;
    }
    Queue(kStartHandshake, nullptr, 0);
    // A connection that already stopped would never signal.
    if (IsStopping())
        return false;
    if (datagram_) {
        retransmitting_.store(true);
        retransmitTimer_.Start(kFirstRetransmitMs);
    }
    bool signalled;
    {
        std::unique_lock<std::mutex> guard(doneLock_);
        bool spoke = true;
        if (firstDataMs > 0 && firstDataMs < timeoutMs)
            spoke = doneEvent_.wait_for(guard, std::chrono::milliseconds(firstDataMs),
                                        [this] { return handshakeDone_ || receivedAny_; });
        if (!spoke) {
            signalled = false;
            TraceWrite(traces::kSslNoFirstData, TraceThreadId(), firstDataMs);
        } else {
            signalled = doneEvent_.wait_until(guard, start + std::chrono::milliseconds(timeoutMs),
                                              [this] { return handshakeDone_; });
            if (!signalled)
                TraceWrite(traces::kSslHandshakeTimeout, TraceThreadId(), timeoutMs);
        }
    }
    if (datagram_) {
        retransmitting_.store(false);
        retransmitTimer_.Cancel();
    }
    const bool result = established_.load() > 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    TraceWrite(traces::kSslHandshakeResult, TraceThreadId(), result,
               static_cast<uint32_t>(ms.count()));
    return result;
}

void SSLConn::PushReceived(const uint8_t *data, size_t length)
{
    ActivityGate::Scope scope(gate_);
    if (!scope)
        return;
    Queue(kReceived, data, length);
    std::lock_guard<std::mutex> guard(doneLock_);
    if (!receivedAny_) {
        receivedAny_ = true;
        doneEvent_.notify_all();
    }
}

size_t SSLConn::SendPlain(const uint8_t *data, size_t length)
{
    ActivityGate::Scope scope(gate_);
    if (!scope)
        return 0;
    Queue(kPlaintext, data, length);
    return length;
}

bool SSLConn::SendPlainMany(const Piece *pieces, size_t count)
{
    ActivityGate::Scope scope(gate_);
    if (!scope)
        return false;
    QueueMany(kPlaintext, pieces, count);
    return true;
}

void SSLConn::Close()
{
    ActivityGate::Scope scope(gate_);
    if (scope)
        Queue(kClose, nullptr, 0);
}

STACK_OF(X509) * SSLConn::GetPeerCertificates(X509 **peer)
{
    ActivityGate::Scope scope(gate_);
    if (peer)
        *peer = nullptr;
    if (!scope || !session_)
        return nullptr;
    if (peer)
        *peer = SSL_get1_peer_certificate(session_);
    return SSL_get_peer_cert_chain(session_);
}

int SSLConn::VerifyPeer()
{
    ActivityGate::Scope scope(gate_);
    if (!scope)
        return kGateClosed;
    if (!session_ || !SSL_get0_peer_certificate(session_))
        return kNoPeerCertificate;
    const long result = SSL_get_verify_result(session_);
    if (result != X509_V_OK) {
        TraceWriteLarge(traces::kSslVerifyFailed, TraceThreadId(), static_cast<uint32_t>(result),
                        X509_verify_cert_error_string(result));
        return kPeerNotVerified;
    }
    return kPeerVerified;
}

void SSLConn::RetransmitTimerCallback(void *self)
{
    static_cast<SSLConn *>(self)->Queue(kRetransmitTimer, nullptr, 0);
}

void SSLConn::Queue(WorkType type, const uint8_t *data, size_t length)
{
    const Piece piece{data, length};
    QueueMany(type, &piece, 1);
}

void SSLConn::QueueMany(WorkType type, const Piece *pieces, size_t count)
{
    std::lock_guard<std::mutex> guard(queueLock_);
    if (stopping_)
        return;
    for (size_t i = 0; i < count; ++i) {
        queue_.push_back(WorkItem{type, {}});
        std::vector<uint8_t> &data = queue_.back().data;
        if (!spareBuffers_.empty()) {
            data.swap(spareBuffers_.back());
            spareBuffers_.pop_back();
        }
        if (pieces[i].data && pieces[i].length)
            data.assign(pieces[i].data, pieces[i].data + pieces[i].length);
        else
            data.clear();
    }
    queueEvent_.notify_all();
}

unsigned SSLConn::WorkerEntry(void *self)
{
    static_cast<SSLConn *>(self)->WorkerLoop();
    return 0;
}

bool SSLConn::TakeWork(std::deque<WorkItem> &work)
{
    // Once established, everything queued goes in order, all at once.
    if (established_.load() > 0) {
        work.swap(queue_);
        return !work.empty();
    }
    // Before that, plaintext waits, in order, until the handshake has succeeded.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->type != kPlaintext) {
            work.push_back(std::move(*it));
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

bool SSLConn::Process(const WorkItem &item)
{
    switch (item.type) {
    case kReceived:
        return OnReceive(item);
    case kPlaintext:
        return OnTransmit(item);
    case kStartHandshake:
        return OnStart();
    case kRetransmitTimer:
        return OnRetransmitTimer();
    case kClose:
    default:
        return false;
    }
}

void SSLConn::WorkerLoop()
{
    SetThreadName("SSL Worker");
    std::deque<WorkItem> work;
    std::unique_lock<std::mutex> guard(queueLock_);
    for (;;) {
        queueEvent_.wait(guard, [&] { return stopping_ || TakeWork(work); });
        if (stopping_)
            break;
        guard.unlock();
        bool result = true;
        size_t done = 0;
        gathering_ = datagram_ && sendMany_;
        while (done < work.size() && result && !stopping_.load())
            result = Process(work[done++]);
        gathering_ = false;
        result = FlushGathered() && result;
        guard.lock();
        if (!result)
            stopping_ = true;
        // What a stop left undone goes back in front, to be discarded below.
        queue_.insert(queue_.begin(), std::make_move_iterator(work.begin() + done),
                      std::make_move_iterator(work.end()));
        for (size_t i = 0; i < done && spareBuffers_.size() < kMaxSpareBuffers; ++i)
            if (work[i].data.capacity() && work[i].data.capacity() <= kMaxSpareBufferBytes)
                spareBuffers_.push_back(std::move(work[i].data));
        work.clear();
        if (!result) {
            guard.unlock();
            FinishClose();
            guard.lock();
        }
    }
    for (const WorkItem &left : queue_) {
        const char *kind = left.type == kReceived ? "RX" : left.type == kPlaintext ? "TX" : "OTHER";
        TraceWriteLarge(traces::kSslDiscarded, TraceThreadId(), kind,
                        static_cast<uint32_t>(left.data.size()));
    }
    queue_.clear();
    workerEnded_ = true;
    workerEndedEvent_.notify_all();
}

void SSLConn::HandshakeSucceeded()
{
    TraceWrite(traces::kSslHandshakeStep, TraceThreadId(), 1u, established_.load() + 1);
    established_.fetch_add(1);
    SignalHandshakeDone();
}

void SSLConn::TraceSslFailure(int error, const char *step)
{

    if (ERR_peek_error() != 0) {
        TraceWriteLarge(traces::kSslError, TraceThreadId(), step, static_cast<uint32_t>(error),
                        ErrorName(error));
        DumpOpenSslErrors();
    } else {
        const int code = errno;
        TraceWriteLarge(traces::kSslError, TraceThreadId(), step, static_cast<uint32_t>(code),
                        FormatSystemError(code));
    }
}

bool SSLConn::OnStart()
{
    handshakeStarted_ = true;
    TraceWrite(traces::kSslHandshakeStart, TraceThreadId(), client_, datagram_);
    const int r = client_ ? SSL_connect(session_) : SSL_accept(session_);
    const int error = r >= 1 ? SSL_ERROR_NONE : SSL_get_error(session_, r);
    const char *step = client_ ? "SSL_connect" : "SSL_accept";
    switch (error) {
    case SSL_ERROR_NONE:
        HandshakeSucceeded();
        return true;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return true;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
        TraceSslFailure(error, step);
        return false;
    default:
        TraceWriteLarge(traces::kSslUnexpected, TraceThreadId(), step,
                        static_cast<uint32_t>(error));
        return false;
    }
}

// Hands the buffered plaintext to the receive callback; false when it took nothing.
bool SSLConn::DeliverPlaintext()
{
    if (!receive_)
        return false;
    const int taken = receive_(this, plaintext_.data(), plaintextUsed_, user_);
    if (taken <= 0)
        return false;
    if (taken >= plaintextUsed_) {
        plaintextUsed_ = 0;
    } else {
        std::memmove(plaintext_.data(), plaintext_.data() + taken, plaintextUsed_ - taken);
        plaintextUsed_ -= taken;
    }
    return true;
}

bool SSLConn::OnReceive(const WorkItem &item)
{
    if (item.data.empty()) {
        TraceWrite(traces::kSslNoItemData, TraceThreadId(), static_cast<uint32_t>(item.type));
        return false;
    }
    size_t offset = 0;
    while (offset < item.data.size()) {
        const int written = BIO_write(SSL_get_rbio(session_), item.data.data() + offset,
                                      static_cast<int>(item.data.size() - offset));
        if (written > 0)
            offset += static_cast<size_t>(written);
        if (!handshakeStarted_) {
            // Kept in the read BIO for when the handshake starts.
            if (written <= 0)
                return true;
            continue;
        }
        for (;;) {
            if (plaintextUsed_ == static_cast<int>(plaintext_.size()))
                plaintext_.resize(plaintext_.size() * 2);
            int r;
            if (established_.load() > 0) {
                r = SSL_read(session_, plaintext_.data() + plaintextUsed_,
                             static_cast<int>(plaintext_.size()) - plaintextUsed_);
                if (r >= 1) {
                    plaintextUsed_ += r;
                    if (!DeliverPlaintext())
                        break;
                    continue;
                }
            } else {
                r = client_ ? SSL_connect(session_) : SSL_accept(session_);
                if (r >= 1) {
                    HandshakeSucceeded();
                    continue;
                }
            }
            const int error = SSL_get_error(session_, r);
            if (error == SSL_ERROR_WANT_READ)
                break;
            if (error == SSL_ERROR_WANT_WRITE) {
                TraceWriteValue(traces::kSslWantWrite, TraceThreadId());
                break;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                TraceWriteValue(traces::kSslPeerClosed, TraceThreadId());
                return false;
            }
            if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) {
                TraceSslFailure(error, established_.load() > 0 ? "SSL_read" : "handshake");
                return false;
            }
            TraceWriteLarge(traces::kSslUnexpected, TraceThreadId(), "SSL_read",
                            static_cast<uint32_t>(error));
            return false;
        }
        if (written <= 0)
            return false;
    }
    return true;
}

bool SSLConn::OnTransmit(const WorkItem &item)
{
    if (item.data.empty()) {
        TraceWrite(traces::kSslNoItemData, TraceThreadId(), static_cast<uint32_t>(item.type));
        return false;
    }
    size_t offset = 0;
    while (offset < item.data.size()) {
        const int r = SSL_write(session_, item.data.data() + offset,
                                static_cast<int>(item.data.size() - offset));
        if (r > 0) {
            offset += static_cast<size_t>(r);
            continue;
        }
        const int error = SSL_get_error(session_, r);
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL)
            TraceSslFailure(error, "SSL_write");
        else
            TraceWriteLarge(traces::kSslUnexpected, TraceThreadId(), "SSL_write",
                            static_cast<uint32_t>(error));
        return false;
    }
    return true;
}

bool SSLConn::OnRetransmitTimer()
{
    // The timer runs only while a handshake is waited for.
    if (!retransmitting_.load() || established_.load() > 0)
        return true;
    const int r = DTLSv1_handle_timeout(session_);
    if (r == -1) {
        TraceWriteLarge(traces::kSslUnexpected, TraceThreadId(), "DTLSv1_handle_timeout",
                        0xffffffffu);
        return false;
    }
    ArmRetransmitTimer();
    return true;
}

void SSLConn::ArmRetransmitTimer()
{
    timeval timeout{};
    uint32_t ms = kDefaultRetransmitMs;
    if (DTLSv1_get_timeout(session_, &timeout) == 1)
        ms = static_cast<uint32_t>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    TraceWrite(traces::kSslRetransmit, TraceThreadId(), 1u, ms);
    retransmitTimer_.Start(ms);
}

void SSLConn::FinishClose()
{
    if (closeCount_.fetch_add(1) != 0)
        return;
    while (plaintextUsed_ > 0 && DeliverPlaintext()) {
    }
    SignalHandshakeDone();
    if (receive_)
        receive_(this, nullptr, 0, user_);
}

} // namespace burrowd

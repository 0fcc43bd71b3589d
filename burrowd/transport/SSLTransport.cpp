/*
 * Puts TLS or DTLS between an inner transport and the callbacks above it. Received bytes go from
 * OnData into the SSLConn and come back decrypted through OnPlaintext; Send, SendPacket and
 * SendBatch queue plaintext there, and the ciphertext leaves through OnCiphertext or
 * OnCiphertextMany to the inner transport. When the inner transport connects, a separate thread
 * runs the handshake, and the upper layer hears OnConnected only after the peer is verified. Upper
 * callbacks run under callbacksLock_, so they must not call SetCallbacks or otherwise take that
 * lock again on the same thread.
 */
#include "SSLTransport.h"

#include "TransportTraces.h"
#include "WorkerPool.h"

#include <algorithm>

namespace burrowd {

namespace {

// Held while the observer runs as well as while it is replaced, so an observer must not set
// another one from inside its own call.
std::mutex g_observerLock;
HandshakeFailureObserver &Observer()
{
    // Never deleted, so a connect thread still running during process exit does not meet a
    // destroyed object.
    static auto *observer = new HandshakeFailureObserver;
    return *observer;
}

} // namespace

void SSLTransport::SetHandshakeFailureObserver(HandshakeFailureObserver observer)
{
    std::lock_guard<std::mutex> guard(g_observerLock);
    Observer() = std::move(observer);
}

SSLTransport::SSLTransport(GenericTransport *inner, const SslIdentity &identity, bool datagram,
                           bool client, size_t headerSize, const std::string &name)
    : inner_(inner), conn_(std::make_unique<SSLConn>()), datagram_(datagram), client_(client),
      headerSize_(headerSize), name_(name)
{
    // All of these must be set before Init, which reads the identity and fixes the mode.
    conn_->SetCallbacks(OnPlaintext, OnCiphertext, this);
    conn_->SetSendManyCallback(OnCiphertextMany);
    conn_->SetOwnCertificate(identity.certificate);
    conn_->SetPrivateKey(identity.key);
    conn_->SetTrustedPeerCertificate(identity.trustedPeer);
    inner_->SetCallbacks(this);
    inner_->SetDisplayName(name_);
    ready_ = conn_->Init(client, datagram);
    if (!ready_)
        TraceWriteLarge(traces::kSslNoIdentity, TraceThreadId(), name_);
}

SSLTransport::~SSLTransport()
{
    {
        // Taking the lock waits out an upper callback in progress; after that none can start, so
        // the upper layer gets no OnClosed from the teardown below.
        std::lock_guard<std::mutex> guard(callbacksLock_);
        callbacks_ = nullptr;
    }
    // The handshake wait ends once the connection closes.
    conn_->Close();
    {
        // The connect thread uses this object until its last statement, so nothing may be
        // destroyed before it has ended.
        std::unique_lock<std::mutex> guard(threadLock_);
        threadEnded_.wait(guard, [this] { return !threadRunning_; });
    }
    // Later calls from the inner transport now return at the gate. The connection goes before
    // inner_, because its send callbacks use inner_.
    innerGate_.Close();
    conn_.reset();
    inner_.reset();
}

void SSLTransport::SetCallbacks(TransportCallbacks *callbacks)
{
    std::lock_guard<std::mutex> guard(callbacksLock_);
    callbacks_ = callbacks;
}

void SSLTransport::SetDisplayName(const std::string &name)
{
    displayName_ = name;
    inner_->SetDisplayName(name);
}

void SSLTransport::Start()
{
    inner_->Start();
}

X509 *SSLTransport::PeerCertificate()
{
    // Null until the handshake is done and the peer verifies; otherwise the caller owns the
    // returned reference.
    if (!conn_->IsEstablished() || conn_->VerifyPeer() != SSLConn::kPeerVerified)
        return nullptr;
    X509 *peer = nullptr;
    conn_->GetPeerCertificates(&peer);
    return peer;
}

void SSLTransport::OnConnected()
{
    ActivityGate::Scope scope(innerGate_);
    if (!scope)
        return;
    {
        // Set before the thread exists: set later, the destructor could see false and not wait for
        // a thread that was just starting.
        std::lock_guard<std::mutex> guard(threadLock_);
        threadRunning_ = true;
    }
    if (!ready_ || !StartThread([this] { ConnectThread(); })) {
        TraceWriteLarge(traces::kSslTransportNoThread, TraceThreadId(), name_);
        {
            std::lock_guard<std::mutex> guard(threadLock_);
            threadRunning_ = false;
            threadEnded_.notify_all();
        }
        CloseOnce();
    }
}

void SSLTransport::ConnectThread()
{
    SetThreadName("SSL Connect Thread");
    const bool handshake = conn_->Handshake(SSLConn::kHandshakeTimeoutMs, firstDataMs_);
    // After a failed handshake there is nothing to verify, so the trace shows 1.
    const int verified = handshake ? conn_->VerifyPeer() : SSLConn::kNoPeerCertificate;
    TraceWriteLarge(traces::kSslConnectResult, TraceThreadId(), name_, handshake, verified);
    if (handshake && verified == SSLConn::kPeerVerified) {
        std::lock_guard<std::mutex> guard(callbacksLock_);
        if (callbacks_)
            callbacks_->OnConnected();
    } else {
        {
            std::lock_guard<std::mutex> guard(g_observerLock);
            if (Observer())
                Observer()(this, client_);
        }
        inner_->Close();
        CloseOnce();
    }
    // Notifying under the lock keeps the destructor in its wait until this thread has finished
    // with the condition variable.
    std::lock_guard<std::mutex> guard(threadLock_);
    threadRunning_ = false;
    threadEnded_.notify_all();
}

void SSLTransport::CloseOnce()
{
    // fetch_add returns the old count, so the first caller sees 0 and reports; a failed handshake
    // followed by the connection's own end sees 1 and returns.
    if (closeCount_.fetch_add(1) != 0)
        return;
    std::lock_guard<std::mutex> guard(callbacksLock_);
    if (callbacks_)
        callbacks_->OnClosed();
}

void SSLTransport::OnData(const uint8_t *data, size_t length)
{
    ActivityGate::Scope scope(innerGate_);
    if (scope)
        conn_->PushReceived(data, length);
}

void SSLTransport::OnClosed()
{
    ActivityGate::Scope scope(innerGate_);
    // The upper layer is not told here; it hears of the end when the connection calls OnPlaintext
    // without data.
    if (scope)
        conn_->Close();
}

int SSLTransport::OnPlaintext(SSLConn *, const uint8_t *data, int length, void *raw)
{
    auto *self = static_cast<SSLTransport *>(raw);
    if (!data) {
        self->CloseOnce();
        return 0;
    }
    std::lock_guard<std::mutex> guard(self->callbacksLock_);
    if (self->callbacks_)
        self->callbacks_->OnData(data, static_cast<size_t>(length));
    // Without callbacks the data is dropped but still counted as taken.
    return length;
}

int SSLTransport::OnCiphertext(SSLConn *, const uint8_t *data, int length, void *raw)
{
    auto *self = static_cast<SSLTransport *>(raw);
    if (length <= 0)
        return 0;
    return self->inner_->Send(data, static_cast<size_t>(length)) ? length : -1;
}

bool SSLTransport::OnCiphertextMany(SSLConn *, const iovec *pieces, size_t count, void *raw)
{
    return static_cast<SSLTransport *>(raw)->inner_->SendMany(pieces, count);
}

bool SSLTransport::Send(const uint8_t *data, size_t length)
{
    // True means that all bytes were queued, not that they were sent.
    return conn_->SendPlain(data, length) == length;
}

bool SSLTransport::SendPacket(uint8_t *record)
{
    // The headerSize_ bytes in front of the frame must already be filled in: with a 4-byte header
    // and a 1400-byte frame, 1404 bytes go out, starting 4 before the frame.
    const uint8_t *start = RecordTunnelFrame(record) - headerSize_;
    return Send(start, RecordTunnelFrameLength(record) + headerSize_);
}

bool SSLTransport::SendBatch(PacketBatch *batch)
{
    if (conn_->IsStopping()) {
        // On a stopping connection, a batch of only empty frames still counts as success.
        for (uint32_t i = 0; i < batch->count; ++i)
            if (RecordTunnelFrameLength(batch->records[i]) != 0)
                return false;
        return true;
    }
    // Queued in groups, each with one wake-up of the connection's worker.
    SSLConn::Piece pieces[64];
    // A batch of 150 goes out as 64, 64 and 22. When a later group is refused, the earlier ones
    // stay queued, so false does not mean that nothing was taken.
    for (uint32_t first = 0; first < batch->count; first += 64) {
        const uint32_t count = std::min<uint32_t>(64, batch->count - first);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *record = batch->records[first + i];
            pieces[i] = {RecordTunnelFrame(record) - headerSize_,
                         RecordTunnelFrameLength(record) + headerSize_};
        }
        if (!conn_->SendPlainMany(pieces, count))
            return false;
    }
    return true;
}

} // namespace burrowd

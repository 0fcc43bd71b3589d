/*
 * Carries one UDP path and the DTLS session on it, from the exchanged descriptions to tunnel
 * frames. Answer(), or Offer() followed by Accept(), opens the path in a PathEngine, whose
 * callbacks post their work to a single io thread. There PathUp() creates the DTLS session,
 * Received() feeds it datagrams, Progress() follows its state and HandleFrame() takes what it
 * delivers. Callers learn the outcome from the events, which are kept under a lock and can be
 * waited for.
 */
#include "PhoneWan.h"

#include "DtlsPath.h"
#include "Log.h"
#include "PathEngine.h"
#include "TunnelWire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace phonesim::wan {

namespace asio = boost::asio;
using namespace tetherkit::wan;
using tunnel::DtlsPath;

namespace {

// Bounds the memory a long call can use; later frames still reach onFrame but are not stored.
constexpr size_t kFramesKept = 256;

} // namespace

// Members are initialised in the order declared, so io has to stay ahead of the timers built on
// it.
struct PhoneWan::Impl
{
    explicit Impl(PhoneWanSettings s) : settings(std::move(s)), dtlsTimer(io), pingTimer(io) {}

    PhoneWanSettings settings;
    asio::io_context io;
    asio::steady_timer dtlsTimer;
    asio::steady_timer pingTimer;
    std::thread thread;
    // This and the certificate are raw OpenSSL pointers, released in PhoneWan's destructor.
    SSL_CTX *context = nullptr;
    X509 *trusted = nullptr;
    std::unique_ptr<PathEngine> engine;
    // 0 means that no path is open.
    uint64_t path = 0;
    // Has to be set before the checks start, because PathUp() passes it to the DTLS session.
    bool client = false;
    std::unique_ptr<DtlsPath> dtls; // on the io thread only
    uint64_t pings = 0;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    PhoneWanEvents events;

    // The change runs with the lock held, so it must not call Events(), Live() or anything else
    // that takes it.
    template <typename Change> void Record(Change change)
    {
        std::lock_guard<std::mutex> guard(lock);
        change(events);
        changed.notify_all();
    }

    bool Prepare(std::string &error);
    uint64_t OpenPath(Description &local, std::string &error);
    void PathUp();
    void Received(const Bytes &datagram);
    void Progress();
    void HandleFrame(const uint8_t *frame, size_t length);
    void SchedulePing();
};

bool PhoneWan::Impl::Prepare(std::string &error)
{
    if (context)
        return true;
    BIO *bio = BIO_new_mem_buf(settings.deskCertificatePem.data(),
                               int(settings.deskCertificatePem.size()));
    trusted = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    // The BIO only reads the settings' text in place; the parsed certificate does not depend on
    // it.
    BIO_free(bio);
    context = SSL_CTX_new(DTLS_method());
    if (!trusted || !context ||
        !tunnel::ConfigureTunnelContext(context, true, settings.certificatePem,
                                        settings.privateKeyPem, trusted)) {
        error = !trusted ? "the desktop's certificate is unreadable" : "the DTLS set-up failed";
        return false;
    }
    PathEngine::Events handlers;
    handlers.connected = [this](uint64_t, const Endpoint &peer, bool relayed) {
        logLine("wan: the path to the desktop at " + peer.Text() + " works" +
                (relayed ? " (relayed)" : ""));
        // Recorded before PathUp() is posted, so whoever sees pathUp can already rely on relayed.
        Record([relayed](PhoneWanEvents &e) { e.relayed = relayed; });
        asio::post(io, [this] { PathUp(); });
    };
    handlers.failed = [this](uint64_t, const std::string &reason) {
        logLine("wan: checks failed: " + reason);
        Record([](PhoneWanEvents &e) { e.checksFailed = true; });
    };
    handlers.data = [this](uint64_t, const uint8_t *data, size_t length) {
        // The bytes are copied because the posted work may run after the callback has returned.
        asio::post(io, [this, datagram = Bytes(data, data + length)] { Received(datagram); });
    };
    handlers.log = [](const std::string &line) { logLine("wan: " + line); };
    PathEngine::Settings timing;
    timing.checkDeadline = settings.checkDeadline;
    engine = std::make_unique<PathEngine>(handlers, timing);
    thread = std::thread([this] {
        // Without the guard run() would return as soon as nothing was queued, and later posts
        // would never be carried out.
        auto work = asio::make_work_guard(io);
        io.run();
    });
    return true;
}

// Returns 0 on failure. Close() does not clear the path, so an end that has had one cannot open
// another.
uint64_t PhoneWan::Impl::OpenPath(Description &local, std::string &error)
{
    if (!Prepare(error))
        return 0;
    if (path) {
        error = "the phone's WAN end already has a path";
        return 0;
    }
    path = engine->Open(settings.stunServer,
                        {settings.relayServer, settings.relayUsername, settings.relayPassword},
                        local, error);
    return path;
}

void PhoneWan::Impl::PathUp()
{
    Record([](PhoneWanEvents &e) { e.pathUp = true; });
    const uint64_t id = path;
    PathEngine *paths = engine.get();
    dtls = std::make_unique<DtlsPath>(
        context, client,
        [paths, id](const uint8_t *data, size_t length) { paths->Send(id, data, length); },
        [this](const uint8_t *data, size_t length) { HandleFrame(data, length); });
    // Starting may leave a handshake timeout to wait for, which Progress() then arms.
    dtls->Start();
    Progress();
}

void PhoneWan::Impl::Received(const Bytes &datagram)
{
    // Datagrams that come before the session exists are dropped; DTLS repeats lost handshake
    // messages.
    if (!dtls || datagram.empty())
        return;
    dtls->Received(datagram.data(), datagram.size());
    Progress();
}

// Has to follow each step that can change the session's state: the start, a datagram, a timeout.
// It runs on the io thread.
void PhoneWan::Impl::Progress()
{
    dtlsTimer.cancel();
    switch (dtls->state()) {
    case DtlsPath::State::Established: {
        // True only on the change to established. Progress() also runs for every later datagram,
        // and arming the ping timer each time would keep putting the ping off.
        bool first = false;
        Record([&](PhoneWanEvents &e) {
            first = !e.dtlsUp;
            e.dtlsUp = true;
        });
        if (first)
            SchedulePing();
        return;
    }
    case DtlsPath::State::Failed:
        Record([](PhoneWanEvents &e) { e.dtlsFailed = true; });
        return;
    case DtlsPath::State::Closed:
        Record([](PhoneWanEvents &e) { e.closed = true; });
        return;
    case DtlsPath::State::Handshaking:
        break;
    }
    const auto timeout = dtls->Timeout();
    if (!timeout)
        return;
    dtlsTimer.expires_after(*timeout);
    // Cancelling cannot recall a handler that is already queued, so the session is compared as
    // well: one that was closed or replaced meanwhile must not get this timeout.
    dtlsTimer.async_wait([this, current = dtls.get()](boost::system::error_code error) {
        if (error || current != dtls.get())
            return;
        dtls->OnTimeout();
        Progress();
    });
}

void PhoneWan::Impl::HandleFrame(const uint8_t *frame, size_t length)
{
    // The first two 16-bit fields tell a ping answer. A frame under 4 bytes cannot be one and is
    // kept like the rest.
    if (length >= 4 && tunnel::GetU16(frame) == tunnel::kKindControl &&
        tunnel::GetU16(frame + 2) == tunnel::kPingAnswer) {
        Record([](PhoneWanEvents &e) { ++e.pingAnswers; });
        return;
    }
    Record([&](PhoneWanEvents &e) {
        if (e.frames.size() < kFramesKept)
            e.frames.emplace_back(frame, frame + length);
    });
    // Called outside the lock, so the callback may use Events() or SendFrame(). It runs on the io
    // thread and holds up the session while it works.
    if (settings.onFrame)
        settings.onFrame(frame, length);
}

// Each ping arms the next: at 1000 ms, pings 1, 2 and 3 go out about 1, 2 and 3 seconds after the
// session is up. The chain ends once the session is gone or no longer established.
void PhoneWan::Impl::SchedulePing()
{
    if (settings.pingIntervalMs == 0)
        return;
    pingTimer.expires_after(std::chrono::milliseconds(settings.pingIntervalMs));
    pingTimer.async_wait([this](boost::system::error_code error) {
        if (error || !dtls || dtls->state() != DtlsPath::State::Established)
            return;
        const Bytes ping = tunnel::PingFrame(++pings, settings.pingIntervalMs);
        dtls->Write(ping.data(), ping.size());
        SchedulePing();
    });
}

PhoneWan::PhoneWan(PhoneWanSettings settings) : impl_(std::make_unique<Impl>(std::move(settings)))
{
}

// The session goes first, on its own thread, since it sends through a raw pointer to the engine
// and uses the context. io outlives the engine, so a late callback can still post, but nothing
// runs after stop(). Must not run on the io thread, which it joins.
PhoneWan::~PhoneWan()
{
    Impl &impl = *impl_;
    if (impl.thread.joinable()) {
        asio::post(impl.io, [&impl] {
            impl.dtlsTimer.cancel();
            impl.pingTimer.cancel();
            impl.dtls.reset();
            impl.io.stop();
        });
        impl.thread.join();
    }
    impl.engine.reset();
    // Both free functions accept null, as in an end that never opened a path.
    SSL_CTX_free(impl.context);
    X509_free(impl.trusted);
}

std::string PhoneWan::Answer(const std::string &offer, std::string &error)
{
    Description remote, local;
    // Parsed before anything is opened, so a bad offer uses up no path.
    if (!ParseDescription(offer, remote, error)) {
        logLine("wan: refusing the desktop's offer: " + error);
        return std::string();
    }
    impl_->client = false;
    const uint64_t path = impl_->OpenPath(local, error);
    if (!path)
        return std::string();
    // With ignoreChecks the desktop still gets an answer, but the engine is never started on it.
    if (!impl_->settings.ignoreChecks)
        impl_->engine->Start(path, remote);
    return FormatDescription(local);
}

std::string PhoneWan::Offer(std::string &error)
{
    Description local;
    impl_->client = true;
    return impl_->OpenPath(local, error) ? FormatDescription(local) : std::string();
}

bool PhoneWan::Accept(const std::string &answer, std::string &error)
{
    Description remote;
    if (!impl_->path) {
        error = "no offer was made";
        return false;
    }
    if (!ParseDescription(answer, remote, error)) {
        logLine("wan: refusing the desktop's answer: " + error);
        return false;
    }
    return impl_->settings.ignoreChecks || impl_->engine->Start(impl_->path, remote);
}

// Dropped silently when no path was ever opened. A failed write is only logged, as the caller has
// returned by then.
void PhoneWan::SendFrame(Bytes frame)
{
    if (!impl_->thread.joinable())
        return;
    asio::post(impl_->io, [impl = impl_.get(), frame = std::move(frame)] {
        if (!impl->dtls || !impl->dtls->Write(frame.data(), frame.size()))
            logLine("wan: a frame could not be sent");
    });
}

// Returns before the work is done; WaitFor() on closed tells when it is.
void PhoneWan::Close()
{
    Impl &impl = *impl_;
    if (!impl.thread.joinable())
        return;
    asio::post(impl.io, [&impl] {
        // Dropped while the path is still open, so that the session can send its last datagrams.
        impl.dtls.reset();
        impl.pingTimer.cancel();
        impl.dtlsTimer.cancel();
        if (impl.path)
            impl.engine->Close(impl.path);
        impl.Record([](PhoneWanEvents &e) { e.closed = true; });
    });
}

bool PhoneWan::Live() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // dtlsUp stays set after the end, so closed has to be checked too.
    return impl_->events.dtlsUp && !impl_->events.closed;
}

PhoneWanEvents PhoneWan::Events() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A copy, including the stored frames, which stays as it is while the call goes on.
    return impl_->events;
}

bool PhoneWan::WaitFor(const std::function<bool(const PhoneWanEvents &)> &predicate,
                       std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> guard(impl_->lock);
    // The predicate is tried at once and after every recorded change, with the lock held, so it
    // must use only its argument. The result is false if it still fails at the deadline.
    return impl_->changed.wait_for(guard, deadline, [&] { return predicate(impl_->events); });
}

} // namespace phonesim::wan

/*
 * Accepts local connections on one thread and serves them through channels whose callbacks lead
 * back here. accept_loop hands a connection to accept_one, which reads the peer's uid and starts
 * the channel; its calls then reach on_call, which decodes the arguments and asks the backend in
 * that uid's name. mutex_ guards the session list, the sessions' flags and pins, and stopping_,
 * and is released before waiting for a channel to end, because on_closed takes it too. An ended
 * channel marks its session and wakes the accept thread, which removes it. After stop the server
 * can be started again.
 */
#include "tunnelmgr/server.h"

#include "tunnelmgr/certificates.h"
#include "tunnelmgr/socket.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunnelmgr {

namespace {

// A peer's certificate from its PEM text, as DER; empty when it is not one.
std::vector<unsigned char> certificate_der(const std::string &pem)
{
    // Reads the first certificate in the text and ignores what follows. i2d_X509 allocates the
    // buffer because bytes starts as null, hence OPENSSL_free. The free functions accept null, so
    // success and failure share one path. Clearing the error queue keeps a bad PEM from showing up
    // in a later OpenSSL call on this thread.
    std::vector<unsigned char> der;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    unsigned char *bytes = nullptr;
    const int length = certificate ? i2d_X509(certificate, &bytes) : -1;
    if (length > 0)
        der.assign(bytes, bytes + length);
    OPENSSL_free(bytes);
    X509_free(certificate);
    ERR_clear_error();
    return der;
}

} // namespace

// peer is set before the session enters the list and does not change afterwards, so on_call reads
// it without the mutex.
struct server::session
{
    ucred peer{};
    std::shared_ptr<channel> link;
    bool advised = false; // guarded by the server's mutex
    bool closed = false;  // the same
    // The latest peer list: tunnel address -> pin. The same.
    std::vector<std::pair<std::array<unsigned char, 16>, std::string>> pins;
};

server::server(server_backend &backend) : backend_(backend) {}

// The accept thread and the channel callbacks use this object, so they have to end before its
// members go.
server::~server()
{
    stop();
}

bool server::running() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return accept_thread_.joinable() && !stopping_;
}

bool server::start(const std::string &folder)
{
    // Held to the end: accept_loop begins by taking this mutex, so the new thread waits until
    // accept_thread_ is set. A start while that thread exists returns true and ignores folder.
    std::lock_guard<std::mutex> hold(mutex_);
    if (accept_thread_.joinable())
        return true;
    std::string error;
    listener_ = listen_socket(folder, error);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener_ < 0 || wake_fd_ < 0) {
        backend_.log("tunnel manager: " +
                     (listener_ < 0 ? error : "cannot make a wake-up descriptor"));
        if (listener_ >= 0)
            close(listener_);
        if (wake_fd_ >= 0)
            close(wake_fd_);
        listener_ = wake_fd_ = -1;
        return false;
    }
    stopping_ = false;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

// The order matters. The accept thread ends first, so no session is added once the list is
// emptied; then the channels end; the descriptors close last, since on_closed still writes to
// wake_fd_. Neither wait holds the mutex, which accept_loop and on_closed need in order to finish.
// Not to be called on the accept thread, which cannot join itself.
void server::stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!accept_thread_.joinable())
            return;
        stopping_ = true;
    }
    wake();
    accept_thread_.join();
    std::list<std::shared_ptr<session>> ending;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ending.swap(sessions_);
    }
    for (const auto &client : ending)
        client->link->shutdown_and_wait();
    ending.clear();
    close(listener_);
    close(wake_fd_);
    listener_ = wake_fd_ = -1;
}

// Adds to the eventfd's counter: several wakes before the next read merge into one, and a wake
// sent before poll begins still ends that poll.
void server::wake()
{
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

void server::accept_loop()
{
    bool resting = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_)
                return;
        }
        // on_closed sets closed before it wakes this thread, so a session that ends after this
        // pass leaves the counter above zero, and poll returns at once for another round.
        reap_closed();
        pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                         {listener_, static_cast<short>(resting ? 0 : POLLIN), 0}};
        // Out of descriptors a waiting connection cannot be taken: rest a
        // little instead of waking at once again.
        if (poll(fds, 2, resting ? 100 : -1) < 0 && errno != EINTR)
            return;
        resting = false;
        if (fds[0].revents & POLLIN) {
            // Reading sets the counter back to zero; without it the next poll would return at
            // once, over and over.
            std::uint64_t count;
            (void)!read(wake_fd_, &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                accept_one(fd);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                resting = true;
            }
        }
    }
}

// Takes over fd: it is closed here or handed to the channel. The kernel recorded the credentials
// when the peer connected, so a later change of its uid does not change whom the session acts for.
void server::accept_one(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        close(fd);
        return;
    }
    auto client = std::make_shared<session>();
    client->peer = peer;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Connections that ended count no more, even before they are reaped.
        std::size_t open = 0, of_user = 0;
        for (const auto &other : sessions_) {
            if (!other->link->is_open())
                continue;
            ++open;
            of_user += other->peer.uid == peer.uid ? 1 : 0;
        }
        // With 8 open connections of one uid a ninth is refused (8 >= 8), however few there are in
        // all. log runs with mutex_ held here, as in start, so it must not call a server method
        // that takes it.
        if (open >= max_connections || of_user >= max_connections_per_user) {
            backend_.log("tunnel manager: refusing another connection of uid " +
                         std::to_string(peer.uid));
            close(fd);
            return;
        }
        sessions_.push_back(client);
    }
    // Weak, because the session owns the channel and the channel holds these callbacks: a shared
    // pointer would make a ring that keeps both alive.
    const std::weak_ptr<session> weak = client;
    channel::options settings;
    settings.name = "tunnel manager client " + std::to_string(peer.pid) + " (uid " +
                    std::to_string(peer.uid) + ")";
    settings.accepts = is_server_method;
    settings.on_call = [this, weak](std::uint16_t method, const values &arguments) {
        const auto held = weak.lock();
        return held ? on_call(*held, method, arguments) : channel::answer::failure();
    };
    settings.on_closed = [this, weak] {
        if (const auto held = weak.lock()) {
            std::lock_guard<std::mutex> hold(mutex_);
            held->closed = true;
        }
        wake();
    };
    settings.log = [this](const std::string &text) { backend_.log(text); };
    // The session is in the list before its channel runs, so on_closed finds it.
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex because other threads read link under it. An Advise that arrives at once
    // waits for the same mutex, so a session marked advised has its link, as advised_link and
    // notify_vttun_ready rely on.
    client->link = channel::start(fd, std::move(settings));
    // A channel that could not start (logged) is reaped as one that ended.
    if (!client->link->is_open())
        client->closed = true;
}

void server::reap_closed()
{
    std::list<std::shared_ptr<session>> ended;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto entry = sessions_.begin(); entry != sessions_.end();) {
            // Taken before the splice, which moves entry into the other list, where its successor
            // is no longer the next session.
            const auto next = std::next(entry);
            if ((*entry)->closed)
                ended.splice(ended.end(), sessions_, entry);
            entry = next;
        }
    }
    for (const auto &client : ended)
        client->link->shutdown_and_wait();
}

// Posts from copied links once the mutex is released; the shared pointers keep a channel alive in
// the loop even if its session is reaped meanwhile.
void server::notify_vttun_ready()
{
    std::vector<std::shared_ptr<channel>> advised;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto &client : sessions_)
            if (client->advised && !client->closed)
                advised.push_back(client->link);
    }
    for (const auto &link : advised)
        link->post(static_cast<std::uint16_t>(method::notify_vttun_ready), {});
}

// Compares the 16 address bytes, so "::1" and "0:0:0:0:0:0:0:1" find the same entry. The search
// starts at the connection accepted last and goes on to older ones of uid when that one has no
// such address. pin is left alone on false.
bool server::pin_for(uid_t uid, const std::string &address, std::string &pin) const
{
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
        return false;
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto entry = sessions_.rbegin(); entry != sessions_.rend(); ++entry) {
        if ((*entry)->peer.uid != uid || (*entry)->closed)
            continue;
        for (const auto &known : (*entry)->pins) {
            if (known.first == bytes) {
                pin = known.second;
                return true;
            }
        }
    }
    return false;
}

// accept_one adds at the end, so the search from the back picks, among uid's advised connections,
// the one accepted last.
std::shared_ptr<channel> server::advised_link(uid_t uid) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto entry = sessions_.rbegin(); entry != sessions_.rend(); ++entry)
        if ((*entry)->peer.uid == uid && (*entry)->advised && !(*entry)->closed)
            return (*entry)->link;
    return nullptr;
}

// Waits without the mutex, so calls that need it are still served meanwhile.
channel::result server::call_user(uid_t uid, method which, values arguments,
                                  std::chrono::milliseconds deadline)
{
    const auto link = advised_link(uid);
    if (!link)
        return {};
    return link->call(static_cast<std::uint16_t>(which), std::move(arguments), deadline);
}

// True means that an advised client was found, not that it has received the call.
bool server::post_user(uid_t uid, method which, values arguments)
{
    const auto link = advised_link(uid);
    if (link)
        link->post(static_cast<std::uint16_t>(which), std::move(arguments));
    return link != nullptr;
}

// Arguments are read in wire order and done() is asked before anything is acted on, so a missing
// or mistyped argument is answered as malformed and changes nothing. An absent optional text
// reaches the backend as an empty one, since present is not passed on.
channel::answer server::on_call(session &client, std::uint16_t number, const values &arguments)
{
    value_reader in(arguments);
    std::int32_t call_id = 0;
    std::string text;
    bool present = false;
    const uid_t uid = client.peer.uid;
    // A WAN method's status, with outputs when it succeeded.
    const auto wan_answer = [](std::int32_t status, values outputs = {}) {
        return failed(status) ? channel::answer::failure(status)
                              : channel::answer::ok(std::move(outputs));
    };
    switch (static_cast<method>(number)) {
    case method::get_tunnel_manager_configuration: {
        if (!in.done())
            return channel::answer::malformed();
        const std::string root = backend_.root_certificate_pem();
        if (root.empty()) {
            backend_.log("tunnel manager: no root certificate to give");
            return channel::answer::failure();
        }
        return channel::answer::ok({value::of(backend_.tunnel_address_text()), value::of(root)});
    }
    case method::update_peer_information:
        return update_peer_information(client, arguments);
    case method::advise: {
        if (!in.done())
            return channel::answer::malformed();
        // The cookie counter is shared by the connections, hence the lock: the first Advise gets
        // 1, the next 2, whichever client sends it.
        std::lock_guard<std::mutex> hold(mutex_);
        client.advised = true;
        return channel::answer::ok({value::of(next_cookie_++), value::of(interface_level)});
    }
    case method::verify_status:
        return in.done() ? channel::answer::ok() : channel::answer::malformed();
    case method::generate_p2p_certificate: {
        if (!in.text(text) || !in.done())
            return channel::answer::malformed();
        std::string key, certificate;
        if (!generate_key_and_certificate(text, key, certificate))
            return channel::answer::failure(e_invalidarg);
        auto answer = channel::answer::ok({value::of(std::move(key)), value::of(certificate)});
        OPENSSL_cleanse(key.data(), key.size());
        return answer;
    }
    case method::get_local_wan_information: {
        if (!in.integer(call_id) || !in.done())
            return channel::answer::malformed();
        // A statement of its own: as an argument beside value::of(text) it could run after text
        // was read, since C++ leaves that order open. The same holds for made and answer in
        // NotifyWanInvite.
        const std::int32_t status = backend_.get_local_wan_information(uid, call_id, text);
        return wan_answer(status, {value::of(text)});
    }
    case method::set_remote_wan_information:
        if (!in.integer(call_id) || !in.optional_text(text, present) || !in.done())
            return channel::answer::malformed();
        return wan_answer(backend_.set_remote_wan_information(uid, call_id, text));
    case method::notify_wan_invite: {
        std::string pin, address, offer;
        bool has[3] = {false, false, false};
        if (!in.optional_text(pin, has[0]) || !in.optional_text(address, has[1]) ||
            !in.optional_text(offer, has[2]) || !in.done())
            return channel::answer::malformed();
        std::int32_t made = 0;
        std::string answer;
        const std::int32_t status =
            backend_.notify_wan_invite(uid, pin, address, offer, made, answer);
        return wan_answer(status, {value::of(made), value::of(answer)});
    }
    case method::notify_wan_closed:
        if (!in.integer(call_id) || !in.optional_text(text, present) || !in.done())
            return channel::answer::malformed();
        // This form carries no reason or SIP status, so the backend gets 0 for both;
        // NotifyWanClosedEx passes them on.
        return wan_answer(backend_.notify_wan_closed(uid, call_id, 0, 0, text));
    case method::notify_wan_closed_ex: {
        std::int32_t reason = 0, status = 0;
        if (!in.integer(call_id) || !in.integer(reason) || !in.integer(status) ||
            !in.optional_text(text, present) || !in.done())
            return channel::answer::malformed();
        return wan_answer(backend_.notify_wan_closed(uid, call_id, reason, status, text));
    }
    case method::notify_reset_wan_throttles:
        if (!in.optional_text(text, present) || !in.done())
            return channel::answer::malformed();
        return wan_answer(backend_.reset_wan_throttles(uid, text));
    default:
        return channel::answer::malformed();
    }
}

// Collects the whole list in locals first, so a malformed entry leaves trust and pins as they
// were. The new list replaces the old one instead of adding to it. Pins belong to this connection,
// the trust to its uid. Two peers with IPv6 addresses and one certificate each, one of them not
// PEM, give two pins but one trusted certificate.
channel::answer server::update_peer_information(session &client, const values &arguments)
{
    value_reader in(arguments);
    const values *peers = nullptr;
    if (!in.list(peers) || !in.done())
        return channel::answer::malformed();
    std::vector<std::vector<unsigned char>> trusted;
    std::vector<std::pair<std::array<unsigned char, 16>, std::string>> pins;
    for (const value &peer : *peers) {
        if (peer.type != value::kind::list)
            return channel::answer::malformed();
        value_reader fields(peer.items);
        std::string pin, address, certificates[2];
        bool present[2] = {false, false};
        if (!fields.text(pin) || !fields.text(address) ||
            !fields.optional_text(certificates[0], present[0]) ||
            !fields.optional_text(certificates[1], present[1]) || !fields.done())
            return channel::answer::malformed();
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1)
            pins.emplace_back(bytes, pin);
        for (int which = 0; which < 2; ++which) {
            if (!present[which])
                continue;
            auto der = certificate_der(certificates[which]);
            if (der.empty()) {
                backend_.log("tunnel manager: a certificate of a peer of uid " +
                             std::to_string(client.peer.uid) + " is not PEM; left out");
                continue;
            }
            trusted.push_back(std::move(der));
        }
    }
    {
        // Released before the backend is called, so writing the trust does not hold up the accept
        // thread.
        std::lock_guard<std::mutex> hold(mutex_);
        client.pins = std::move(pins);
    }
    if (!backend_.replace_trusted_certificates(client.peer.uid, trusted))
        return channel::answer::failure();
    return channel::answer::ok();
}

} // namespace tunnelmgr

/*
 * Attaches a record to each TLS connection that OpenSSL creates on an adopted thread and follows
 * it through OpenSSL's callbacks until it is freed. Verification compares a server's certificate
 * with names noted beforehand; after the handshake, an alert, a failed read or the free itself
 * reports the lost server once. A periodic sweep shuts down inbound connections that wrote nothing
 * after their handshake. The shared state has no lock, so the hooks, expect and sweep belong on
 * one thread, adopted before the library makes its contexts there.
 */
#include "sip/sip_tls_guard.h"

#include "logging/logging.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

namespace zel {
namespace sip {

namespace {

logging::logger_type &guard_logger()
{
    static logging::logger_type logger = logging::make_logger("sip_stack");
    return logger;
}

// Strips the brackets of an IPv6 literal, since inet_pton takes the bare address: "[2001:db8::1]"
// becomes "2001:db8::1". "[]" becomes empty, which carries skips.
std::string unbracketed(const std::string &name)
{
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        return name.substr(1, name.size() - 2);
    return name;
}

bool is_address(const std::string &name)
{
    unsigned char bytes[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

bool carries(X509 *certificate, const std::vector<std::string> &names)
{
    for (const auto &entry : names) {
        const std::string name = unbracketed(entry);
        if (name.empty())
            continue;
        // Both checks return 1 for a match, 0 for none and a negative value on error, so comparing
        // with 1 turns an error into a refusal. The flag lets "*.example.com" match but not
        // "sip*.example.com".
        if (is_address(name) ? X509_check_ip_asc(certificate, name.c_str(), 0) == 1
                             : X509_check_host(certificate, name.data(), name.size(),
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1)
            return true;
    }
    return false;
}

// "ADDRESS:PORT" of a socket's other end (local: its own end); empty when unknown.
std::string end_of(int fd, bool local)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto *raw = reinterpret_cast<sockaddr *>(&address);
    if (fd < 0 || (local ? ::getsockname(fd, raw, &length) : ::getpeername(fd, raw, &length)) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // Brackets keep the address's own colons apart from the port's, as in
        // "[2001:db8::1]:5061"; port_of looks for the last colon and reads 5061 here, or 0 from an
        // empty text.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return std::string();
}

unsigned port_of(const std::string &end)
{
    const auto colon = end.rfind(':');
    return colon == std::string::npos ? 0
                                      : static_cast<unsigned>(std::stoul(end.substr(colon + 1)));
}

} // namespace

// One TLS connection of the library, from its creation to its end.
struct connection_record
{
    // Weak, because the library may free a connection after the guard is gone; lock() then fails
    // and no report is made.
    std::weak_ptr<tls_guard::state> guard;
    SSL *ssl = nullptr;
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
    bool handshake_done = false;
    std::uint64_t written_at_handshake = 0;
    // Settled: a stranger's connection closed, or one that has answered.
    bool settled = false;
    // A connection we opened: its server, known from the handshake on.
    std::string server;
    bool lost = false;
};

struct tls_guard::state
{
    settings values;
    reports to;
    // The hosts requests went to, by the peer they were sent to.
    std::map<std::string, std::set<std::string>> hosts;
    std::set<connection_record *> connections;

    std::vector<std::string> names_for(const std::string &peer) const
    {
        // Configured names replace the noted hosts instead of adding to them. An unknown peer
        // yields an empty list, which no certificate can satisfy, so the connection is refused.
        if (!values.expected_names.empty())
            return values.expected_names;
        const auto found = hosts.find(peer);
        return found == hosts.end()
                   ? std::vector<std::string>()
                   : std::vector<std::string>(found->second.begin(), found->second.end());
    }
};

namespace {

thread_local std::shared_ptr<tls_guard::state> thread_guard;
int connection_index = -1;

connection_record *record_of(const SSL *ssl)
{
    return static_cast<connection_record *>(SSL_get_ex_data(ssl, connection_index));
}

// The library's connections to servers: the chain and dates as OpenSSL checks
// them, then the names. A refusal ends the handshake with an alert.
int verify_connection(X509_STORE_CTX *store, void *)
{
    SSL *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    int ok = X509_verify_cert(store);
    connection_record *record = ssl != nullptr ? record_of(ssl) : nullptr;
    auto guard = record != nullptr ? record->guard.lock() : nullptr;
    if (!guard || SSL_is_server(ssl))
        return ok;
    const std::string peer = end_of(SSL_get_fd(ssl), false);
    const auto names = guard->names_for(peer);
    // Names are compared only after the chain has passed, so a chain error keeps its own code as
    // the reason.
    if (ok == 1 && !carries(X509_STORE_CTX_get0_cert(store), names)) {
        bool addresses = !names.empty();
        for (const auto &name : names)
            addresses = addresses && is_address(unbracketed(name));
        X509_STORE_CTX_set_error(store, addresses ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                  : X509_V_ERR_HOSTNAME_MISMATCH);
        ok = 0;
    }
    const char *result = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    std::string expected;
    for (const auto &name : names)
        expected += (expected.empty() ? "" : ", ") + name;
    MK_LOG(guard_logger(), ok == 1 ? logging::info : logging::error)
        << "TLS cert verification result of " << peer << " : " << (ok == 1 ? "OK" : result)
        << " (expected " << (expected.empty() ? "no name" : expected) << ")";
    if (ok != 1) {
        // The library asks for no check of its own: make the failure end the handshake.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
        if (guard->to.refused)
            guard->to.refused(peer, std::string("server certificate refused: ") + result);
    }
    return ok;
}

// Inbound connections and those whose handshake never finished have an empty server and stay
// silent. The flag is set before the callback because an alert, a failed read and the free can all
// see the same end.
void report_lost(connection_record *record)
{
    if (record->server.empty() || record->lost)
        return;
    record->lost = true;
    MK_LOG(guard_logger(), logging::warning)
        << "SIP TLS transport is disconnected from [" << record->server << "]";
    if (auto guard = record->guard.lock())
        if (guard->to.lost)
            guard->to.lost(record->server);
}

// Reads of a connection to a server: an end of stream or an error (not a
// read that would block) is the connection's end, seen as the library sees it.
long on_server_read(BIO *bio, int operation, const char *, std::size_t, int, long, int result,
                    std::size_t *)
{
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result <= 0 && !BIO_should_retry(bio))
        if (auto *record = reinterpret_cast<connection_record *>(BIO_get_callback_arg(bio)))
            report_lost(record);
    return result;
}

void on_info(const SSL *ssl, int where, int)
{
    connection_record *record = record_of(ssl);
    if (record == nullptr)
        return;
    // A server closing its end says so first (close_notify).
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT) {
        // The mask above joins the alert and read bits, so both must be set: an alert we send does
        // not count, while one received does, whatever its level.
        report_lost(record);
        return;
    }
    // OpenSSL can signal this again, for instance after a renegotiation; moving the mark then
    // would hide an answer already written from sweep.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || record->handshake_done)
        return;
    record->handshake_done = true;
    record->written_at_handshake = BIO_number_written(SSL_get_wbio(ssl));
    if (SSL_is_server(ssl))
        return;
    record->server = end_of(SSL_get_fd(ssl), false);
    MK_LOG(guard_logger(), logging::info)
        << "SIP TLS transport is connected to [" << record->server << "]";
    BIO *reads = SSL_get_rbio(ssl);
    BIO_set_callback_arg(reads, reinterpret_cast<char *>(record));
    BIO_set_callback_ex(reads, &on_server_read);
}

void on_new_context(void *parent, void *, CRYPTO_EX_DATA *, int, long, void *)
{
    // Runs for each new SSL_CTX in the process. The choice is fixed here, so a context made before
    // adopt_thread() does not get this check.
    if (thread_guard && thread_guard->values.verify_servers)
        SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX *>(parent), &verify_connection,
                                         nullptr);
}

void on_new_connection(void *parent, void *, CRYPTO_EX_DATA *data, int index, long, void *)
{
    if (!thread_guard)
        return;
    auto *ssl = static_cast<SSL *>(parent);
    auto *record = new connection_record;
    record->guard = thread_guard;
    record->ssl = ssl;
    // The ex-data slot owns the record from here on; on_free_connection gets it back when the SSL
    // is freed.
    CRYPTO_set_ex_data(data, index, record);
    thread_guard->connections.insert(record);
    SSL_set_info_callback(ssl, &on_info);
    // What our listener writes after its handshake is an answer: no session tickets.
    SSL_set_num_tickets(ssl, 0);
}

void on_free_connection(void *, void *pointer, CRYPTO_EX_DATA *, int, long, void *)
{
    auto *record = static_cast<connection_record *>(pointer);
    if (record == nullptr)
        return;
    // A connection the library gave up without reading its end.
    report_lost(record);
    // The record leaves the set before the delete, so sweep cannot reach a freed one.
    if (auto guard = record->guard.lock())
        guard->connections.erase(record);
    delete record;
}

void install_hooks()
{
    // The hooks are process-wide, whatever the number of guards. A second registration would make
    // another record for each connection.
    static std::once_flag once;
    std::call_once(once, [] {
        SSL_CTX_get_ex_new_index(0, nullptr, &on_new_context, nullptr, nullptr);
        connection_index =
            SSL_get_ex_new_index(0, nullptr, &on_new_connection, nullptr, &on_free_connection);
    });
}

} // namespace

tls_guard::tls_guard(settings values, reports to) : state_(std::make_shared<state>())
{
    state_->values = std::move(values);
    state_->to = std::move(to);
    install_hooks();
}

tls_guard::~tls_guard()
{
    // Clears only the calling thread's adoption. The records are then detached, so connections
    // freed later neither call the reports nor touch the state.
    release_thread();
    for (connection_record *record : state_->connections)
        record->guard.reset();
}

void tls_guard::adopt_thread()
{
    thread_guard = state_;
}

void tls_guard::release_thread()
{
    // Another guard may have adopted the thread since; its adoption is left in place.
    if (thread_guard == state_)
        thread_guard.reset();
}

void tls_guard::expect(const std::string &peer, const std::string &host)
{
    // Must be filled before the handshake with this peer, as verify_connection reads it then. A
    // repeated host takes no room in the set; a 17th distinct host is dropped and will not be
    // matched.
    auto &hosts = state_->hosts[peer];
    // A peer is asked for a few hosts at most; the bound keeps a confused caller small.
    if (hosts.size() < 16)
        hosts.insert(unbracketed(host));
}

void tls_guard::sweep()
{
    const auto now = std::chrono::steady_clock::now();
    for (connection_record *record : state_->connections) {
        // Age counts from creation, so a stalled handshake is covered too: with a limit of 10000
        // ms, a connection is left alone at 9900 ms and examined at 10400.
        if (record->settled || !record->server.empty() ||
            now - record->made < state_->values.stranger_limit)
            continue;
        const int fd = SSL_get_fd(record->ssl);
        if (fd < 0 || port_of(end_of(fd, true)) != state_->values.listener_port)
            continue;
        // An answer shows as bytes written beyond the handshake mark: with 2400 at the handshake,
        // a count still at 2400 means none, and 2900 settles the connection for good.
        record->settled = record->handshake_done && BIO_number_written(SSL_get_wbio(record->ssl)) >
                                                        record->written_at_handshake;
        if (record->settled)
            continue;
        MK_LOG(guard_logger(), logging::warning)
            << "Closing the connection from " << end_of(fd, false) << ": nothing to answer within "
            << state_->values.stranger_limit.count() << " ms";
        ::shutdown(fd, SHUT_RDWR);
        // The socket is shut down but not closed, as the connection still belongs to the library.
        // The mark keeps later sweeps from logging and closing it again meanwhile.
        record->settled = true;
    }
}

} // namespace sip
} // namespace zel

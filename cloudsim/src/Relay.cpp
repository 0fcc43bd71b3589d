/*
 * Runs a TURN server as a child process and makes short-lived credentials for it. start() creates
 * a private folder, writes a configuration with a fresh secret into it, forks the server and waits
 * until answersBinding() gets a reply. issue() signs user names with that same secret, so the
 * server can check them without being told of each one. stop(), which the destructor also calls,
 * ends the child and then deletes the folder. RelayControlEndpoint offers issue() over HTTP
 * through a pointer it doesn't own, so the Relay must outlive it.
 */
#include "Relay.h"

#include "Crypto.h"
#include "Exchange.h"
#include "Json.h"
#include "JsonTree.h"
#include "WanWire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cloudsim {

namespace {

constexpr const char *kTurnServer = "/usr/bin/turnserver";
// Tries with a port from freePort(), since another process may take it before the relay binds it.
constexpr int kAttempts = 5;

// Accepts numeric addresses only, IPv4 first and then IPv6; no name is looked up. out and size are
// ready for bind() or sendto() only after true.
bool socketAddress(const std::string &address, uint16_t port, sockaddr_storage &out,
                   socklen_t &size)
{
    out = sockaddr_storage{};
    auto *in = reinterpret_cast<sockaddr_in *>(&out);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        size = sizeof(sockaddr_in);
        return true;
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A UDP port free on the address now (the relay binds it a moment later).
uint16_t freePort(const std::string &address)
{
    sockaddr_storage where;
    socklen_t size;
    if (!socketAddress(address, 0, where, size))
        return 0;
    const int fd = socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname() then tells the number, in
    // network byte order. A failure leaves port at 0.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&where), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&where), &size) == 0)
        port =
            ntohs(where.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&where)->sin_port
                                             : reinterpret_cast<sockaddr_in6 *>(&where)->sin6_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Two digits for each byte, so 0xa7 becomes "a7". As hex, the random secret can't put a line break
// or a zero byte into the configuration text.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

bool writePrivateFile(const std::string &path, const std::string &text)
{
    // Mode 0600 counts only when the file is created; a further attempt in start() truncates the
    // existing one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands first so that the descriptor is closed even after a short write.
    return close(fd) == 0 && written;
}

} // namespace

Relay::~Relay()
{
    stop();
}

bool Relay::start(const std::string &address, uint16_t port, const std::string &realm,
                  std::string &error)
{
    sockaddr_storage where;
    socklen_t size;
    if (!socketAddress(address, port, where, size)) {
        error = "the relay needs a numeric address, not " + address;
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in the string itself, which is
    // why it gets a writable buffer and pattern is the folder's name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cloudsim-relay.XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        error = std::string("no folder for the relay: ") + std::strerror(errno);
        return false;
    }
    m_folder = pattern;
    m_address = address;
    m_secret = hex(randomBytes(24));
    const std::string config = m_folder + "/turnserver.conf";
    // A port given by the caller is tried once; with 0, each attempt picks another port and
    // rewrites the configuration. The folder stays after a failure, as log() still reads from it,
    // until stop() removes it.
    for (int attempt = 0; attempt < (port ? 1 : kAttempts); ++attempt) {
        m_port = port ? port : freePort(address);
        // UDP only, one relay thread, no CLI, its files in its own folder.
        std::ostringstream text;
        text << "listening-ip=" << address << "\nlistening-port=" << m_port
             << "\nrelay-ip=" << address << "\nrealm=" << realm
             << "\nuse-auth-secret\nstatic-auth-secret=" << m_secret
             << "\nno-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\nno-rfc5780\n"
                "no-software-attribute\nrelay-threads=1\nallow-loopback-peers\n"
                "no-multicast-peers\nsimple-log\nno-stdout-log\nlog-file="
             << m_folder << "/turn.log\npidfile=" << m_folder
             << "/turnserver.pid\nuserdb=" << m_folder << "/turndb\n";
        if (!writePrivateFile(config, text.str())) {
            error = "cannot write the relay's configuration";
            return false;
        }
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) {
            error = std::string("cannot start the relay: ") + std::strerror(errno);
            return false;
        }
        if (child == 0) {
            // Ends with cloudsim, and inherits none of its output.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent ended between fork() and prctl(), the death signal would never come,
            // so a changed parent process means the child has to end by itself.
            if (getppid() != parent)
                _exit(1);
            // A signal mask survives fork() and exec: if SIGTERM were blocked in the caller, the
            // relay would inherit that and stop() would wait for it in vain.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd)
                dup2(null, fd);
            execl(kTurnServer, "turnserver", "-c", config.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl() failed. _exit() skips the exit handlers and stream buffers
            // copied from the parent.
            _exit(127);
        }
        m_pid = child;
        if (answersBinding(std::chrono::seconds(10)))
            return true;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    error = "the relay did not start: " + log();
    return false;
}

bool Relay::answersBinding(std::chrono::milliseconds limit) const
{
    sockaddr_storage where;
    socklen_t size;
    if (!socketAddress(m_address, m_port, where, size))
        return false;
    const int fd = socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    tetherkit::wan::TransactionId transaction{};
    const tetherkit::wan::Bytes request = tetherkit::wan::StunBindingRequest(transaction);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    // Asks again about every 100 ms, because a datagram sent before the relay listens is lost.
    // With start()'s limit of 10 seconds that makes some 100 tries.
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            break; // it ended: another process may hold the port
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&where), size);
        pollfd ready{fd, POLLIN, 0};
        uint8_t buffer[512];
        answered = poll(&ready, 1, 100) == 1 && recv(fd, buffer, sizeof buffer, 0) > 0;
    }
    close(fd);
    return answered;
}

// May be called repeatedly or without a start(), as both parts reset what they have dealt with.
// The child is waited for before its folder goes, so it no longer writes there.
void Relay::stop()
{
    // The check matters: kill() with -1 would signal every process the caller is allowed to reach.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    if (!m_folder.empty()) {
        std::error_code ignored;
        // The error_code form reports a failed removal there instead of throwing, which suits a
        // call from the destructor.
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

std::string Relay::server() const
{
    // IPv6 addresses need brackets to set their colons apart from the port's: "::1" with port 3478
    // gives "[::1]:3478".
    return (m_address.find(':') != std::string::npos ? "[" + m_address + "]" : m_address) + ":" +
           std::to_string(m_port);
}

Relay::Credentials Relay::issue(const std::string &name, std::chrono::seconds lifetime) const
{
    Credentials credentials;
    // Wall-clock time, since the expiry is given in seconds since 1970. At 1700000000 with a
    // lifetime of 600 and the name "phone", the user name is "1700000600:phone".
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()) +
                        lifetime;
    credentials.username = std::to_string(expiry.count()) + ":" + name;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    // The key is the hex text itself, not the bytes it stands for, because the configuration holds
    // the same text. The expiry is part of the signed name, so changing it invalidates the
    // password.
    HMAC(EVP_sha1(), m_secret.data(), static_cast<int>(m_secret.size()),
         reinterpret_cast<const unsigned char *>(credentials.username.data()),
         credentials.username.size(), mac, &macSize);
    // Standard Base64 with its padding, as the relay computes it.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // SHA-1 gives 20 bytes, hence 28 characters with one "=" at the end; base64() from Crypto.h
    // would leave that out. The buffer's extra byte takes the terminating zero, which length
    // doesn't count.
    const int length = EVP_EncodeBlock(text, mac, static_cast<int>(macSize));
    credentials.password.assign(reinterpret_cast<const char *>(text), static_cast<size_t>(length));
    credentials.lifetime = lifetime;
    return credentials;
}

std::string Relay::log() const
{
    // If the file doesn't exist yet, the result is an empty text.
    std::ifstream in(m_folder + "/turn.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RelayControlEndpoint::handle(phonesim::Exchange &exchange)
{
    if (!m_relay) {
        exchange.respond(phonesim::http::status::not_found, "no relay\n", "text/plain");
        return;
    }
    std::string body, error;
    if (!exchange.readBody(body, 64 * 1024)) {
        exchange.respond(phonesim::http::status::payload_too_large, "too large\n", "text/plain");
        return;
    }
    boost::property_tree::ptree request;
    // An empty body is no error: the tree stays empty and both defaults below apply.
    if (!body.empty() && !phonesim::readJsonTree(body, request, error)) {
        exchange.respond(phonesim::http::status::bad_request, error + "\n", "text/plain");
        return;
    }
    const std::string name = request.get<std::string>("name", "phone");
    // get() with a default also returns it when the value doesn't convert, so "lifetime": "abc"
    // acts like a missing one.
    const long seconds = request.get<long>("lifetime", static_cast<long>(m_lifetime.count()));
    // A colon is refused because it separates expiry and name in the user name. The configured
    // default lifetime passes through the same range check.
    if (name.empty() || name.find(':') != std::string::npos || seconds <= 0 || seconds > 86400) {
        exchange.respond(phonesim::http::status::bad_request,
                         "\"name\" without \":\", \"lifetime\" 1 to 86400\n", "text/plain");
        return;
    }
    const Relay::Credentials credentials = m_relay->issue(name, std::chrono::seconds(seconds));
    exchange.respond(phonesim::http::status::ok,
                     "{\"server\": " + phonesim::jsonQuote(m_relay->server()) +
                         ", \"username\": " + phonesim::jsonQuote(credentials.username) +
                         ", \"password\": " + phonesim::jsonQuote(credentials.password) +
                         ", \"ttl\": " + std::to_string(seconds) + "}\n",
                     "application/json");
}

} // namespace cloudsim

// A SIP peer of the tests that speaks raw text over TLS, for the exchanges a
// SIP stack would never send: malformed requests, scripted answers, requests
// inside a call. A client connects to a listener; a server takes one
// connection. Messages are read whole (head and Content-Length body) within a
// deadline.
#pragma once

#include "Certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

class raw_sip_peer
{
public:
    enum outcome
    {
        message,
        closed,
        timed_out
    };

    raw_sip_peer() = default;
    ~raw_sip_peer() { close(); }
    raw_sip_peer(const raw_sip_peer &) = delete;
    raw_sip_peer &operator=(const raw_sip_peer &) = delete;

    // Connects to 127.0.0.1:port and completes the handshake, without checking
    // the listener's certificate.
    bool connect(std::uint16_t port)
    {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1 && nonblocking();
    }

    // Listens on loopback with the identity; port() tells where.
    bool listen(const phonesim::KeyPair &identity)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        server_context_ = SSL_CTX_new(TLS_server_method());
        BIO *certificate = BIO_new_mem_buf(identity.certificatePem.data(),
                                           static_cast<int>(identity.certificatePem.size()));
        BIO *key = BIO_new_mem_buf(identity.privateKeyPem.data(),
                                   static_cast<int>(identity.privateKeyPem.size()));
        X509 *x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
        EVP_PKEY *pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        const bool loaded = x509 != nullptr && pkey != nullptr &&
                            SSL_CTX_use_certificate(server_context_, x509) == 1 &&
                            SSL_CTX_use_PrivateKey(server_context_, pkey) == 1;
        X509_free(x509);
        EVP_PKEY_free(pkey);
        BIO_free(certificate);
        BIO_free(key);
        return loaded;
    }
    std::uint16_t port() const { return port_; }

    // Takes the next connection within the deadline and runs the handshake;
    // false when none came or its handshake failed (a client refusing us).
    bool accept(std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        close();
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(deadline.count())) != 1)
            return false;
        fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0)
            return false;
        ++accepted_;
        ssl_ = SSL_new(server_context_);
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1 && nonblocking();
    }
    // Connections taken so far, their handshakes failed or not.
    int accepted() const { return accepted_; }

    bool send(const std::string &text)
    {
        std::size_t sent = 0;
        while (ssl_ != nullptr && sent < text.size()) {
            const int wrote =
                SSL_write(ssl_, text.data() + sent, static_cast<int>(text.size() - sent));
            if (wrote > 0) {
                sent += static_cast<std::size_t>(wrote);
                continue;
            }
            const int error = SSL_get_error(ssl_, wrote);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                return false;
            pollfd ready{fd_, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN),
                         0};
            ::poll(&ready, 1, 1000);
        }
        return ssl_ != nullptr;
    }

    // The next whole message (keep-alive line ends skipped), the end of the
    // connection, or nothing within the deadline.
    outcome read(std::string &out, std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            while (buffer_.compare(0, 2, "\r\n") == 0)
                buffer_.erase(0, 2);
            const auto head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::size_t total = head_end + 4 + content_length(buffer_, head_end);
                if (buffer_.size() >= total) {
                    out = buffer_.substr(0, total);
                    buffer_.erase(0, total);
                    return message;
                }
            }
            if (ssl_ == nullptr)
                return closed;
            if (SSL_pending(ssl_) == 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                pollfd readable{fd_, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1)
                    return timed_out;
            }
            char chunk[4096];
            const int got = SSL_read(ssl_, chunk, sizeof chunk);
            if (got > 0)
                buffer_.append(chunk, static_cast<std::size_t>(got));
            else if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ)
                return closed;
        }
    }

    // The next message that is not a provisional answer (1xx).
    outcome read_final(std::string &out,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        for (;;) {
            const outcome got = read(out, deadline);
            if (got != message || out.compare(0, 9, "SIP/2.0 1") != 0)
                return got;
        }
    }

    void close()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        ssl_ = nullptr;
        if (context_ != nullptr)
            SSL_CTX_free(context_);
        context_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    void stop_listening()
    {
        close();
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        if (server_context_ != nullptr)
            SSL_CTX_free(server_context_);
        server_context_ = nullptr;
    }

private:
    // Reads wait in poll(); a record that carries no data (a session ticket)
    // must not leave SSL_read blocked.
    bool nonblocking() { return ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0; }

    static std::size_t content_length(const std::string &text, std::size_t head_end)
    {
        for (const char *name : {"\r\nContent-Length:", "\r\nl:"}) {
            const std::string head = text.substr(0, head_end);
            std::size_t at = 0;
            for (; at < head.size(); ++at)
                if (strncasecmp(head.c_str() + at, name, std::strlen(name)) == 0)
                    break;
            if (at < head.size())
                return static_cast<std::size_t>(
                    std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10));
        }
        return 0;
    }

    int fd_ = -1;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int accepted_ = 0;
    SSL_CTX *context_ = nullptr;
    SSL_CTX *server_context_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string buffer_;
};

// A header's value in a message text ("" when absent), the name matched
// without regard to case at the start of a line.
inline std::string header_of(const std::string &text, const std::string &name)
{
    const std::string wanted = "\r\n" + name + ":";
    for (std::size_t at = 0; at + wanted.size() <= text.size(); ++at)
        if (strncasecmp(text.c_str() + at, wanted.c_str(), wanted.size()) == 0) {
            std::size_t begin = at + wanted.size();
            while (begin < text.size() && text[begin] == ' ')
                ++begin;
            return text.substr(begin, text.find("\r\n", begin) - begin);
        }
    return std::string();
}

// A request from the peer at 127.0.0.1:5999 (over TLS), the headers a
// transaction needs, the extra header lines (each ending in CR LF) and a body.
inline std::string raw_request(const std::string &method, const std::string &uri,
                               const std::string &call_id, const std::string &extra = {},
                               const std::string &body = {})
{
    return method + " " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK" +
           call_id + "\r\n" + "From: <sip:asker@127.0.0.1>;tag=a" + call_id + "\r\n" + "To: <" +
           uri + ">\r\n" + "Call-ID: " + call_id + "\r\n" + "CSeq: 1 " + method + "\r\n" +
           "Max-Forwards: 70\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The answer to a request: its Via, From, To (tagged), Call-ID and CSeq, the
// extra header lines and a body.
inline std::string raw_reply(const std::string &request, const std::string &status,
                             const std::string &extra = {}, const std::string &body = {})
{
    std::string out = "SIP/2.0 " + status + "\r\n";
    for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        std::string value = header_of(request, name);
        if (std::string(name) == "To" && value.find("tag=") == std::string::npos)
            value += ";tag=peer1";
        out += std::string(name) + ": " + value + "\r\n";
    }
    return out + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request inside the dialog an INVITE of ours and its 2xx made: to the 2xx's
// Contact, with the dialog's tags and Call-ID and the CSeq given.
inline std::string raw_in_dialog(const std::string &method, const std::string &invite,
                                 const std::string &answer, int cseq, const std::string &extra = {},
                                 const std::string &body = {})
{
    std::string target = header_of(answer, "Contact");
    const auto open = target.find('<');
    if (open != std::string::npos)
        target = target.substr(open + 1, target.find('>', open) - open - 1);
    return method + " " + target + " SIP/2.0\r\n" +
           "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK" + method + std::to_string(cseq) +
           "x\r\nFrom: " + header_of(invite, "From") + "\r\nTo: " + header_of(answer, "To") +
           "\r\nCall-ID: " + header_of(invite, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq) +
           " " + method + "\r\nMax-Forwards: 70\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

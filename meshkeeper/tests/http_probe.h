// A small HTTP client for the tests of the WebDAV server: one request from a
// chosen source address, read to its end.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Sends one HTTP/1.1 request over a fresh IPv6 TCP connection and splits the raw reply into status
// and body. http_request builds both socket addresses with address_of, then binds, connects, sends
// and reads until the stream ends. http_accepts stops after trying the connection. No state
// outlives a call, so requests do not affect each other on this side.
struct answer
{
    int status = 0; // 0: no answer
    std::string body;
};

inline sockaddr_in6 address_of(const std::string &text, std::uint16_t port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &address.sin6_addr);
    return address;
}

inline answer http_request(const std::string &server_address, const std::string &from,
                           std::uint16_t port, const std::string &method, const std::string &target,
                           const std::string &body = std::string(),
                           const std::string &headers = std::string())
{
    answer result;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick the source port. The bind has to come before connect, which
    // would otherwise choose the source address itself.
    const sockaddr_in6 source = address_of(from, 0);
    const sockaddr_in6 server = address_of(server_address, port);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        ::close(fd);
        return result;
    }
    // Connection: close asks the server to end the stream, which is what ends the read loop. Each
    // line in headers must bring its own CRLF, since the blank line follows directly.
    const std::string text = method + " " + target + " HTTP/1.1\r\nHost: zeldav\r\n" +
                             "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n" + headers + "\r\n" + body;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    // The size is tested before each read, so a reply can pass 1 MiB by at most 4095 bytes.
    for (ssize_t n; reply.size() < (1u << 20) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // For "HTTP/1.1 404 Not Found" nine characters are skipped and atoi stops at the space, giving
    // 404.
    if (reply.compare(0, 9, "HTTP/1.1 ") == 0)
        result.status = std::atoi(reply.c_str() + 9);
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos)
        result.body = reply.substr(end + 4);
    return result;
}

inline bool http_accepts(const std::string &server_address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in6 server = address_of(server_address, port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0;
    ::close(fd);
    return ok;
}

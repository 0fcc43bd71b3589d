/*
 * Serves queued HTTP replies to curl transfers within the same process. One detached thread
 * accepts connections and finishes each before taking the next. set() replaces the queue from the
 * caller's thread and answer() takes one reply from its front, both under lock_; perform() is the
 * client side, aiming a curl handle at url().
 */
#include "ReplyServer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fuzz {

ReplyServer &ReplyServer::instance()
{
    // Never deleted, because the detached thread uses the object until the process ends.
    static ReplyServer *server = new ReplyServer;
    return *server;
}

ReplyServer::ReplyServer()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0 for the system to choose, and getsockname() reads back its choice. If
    // a step fails, port_ stays 0 and no thread starts.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
}

std::string ReplyServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void ReplyServer::set(std::deque<std::string> replies)
{
    std::lock_guard<std::mutex> guard(lock_);
    replies_ = std::move(replies);
}

std::string ReplyServer::reply(int status, const std::string &contentType, const std::string &body)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
    if (!contentType.empty())
        head += "Content-Type: " + contentType + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

CURLcode ReplyServer::perform(CURL *handle, const std::string &)
{
    const std::string address = instance().url();
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    // A queued reply may be a redirect; following it would take the transfer away from this
    // server.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
    return curl_easy_perform(handle);
}

void ReplyServer::serve()
{
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        answer(connection);
        ::close(connection);
    }
}

void ReplyServer::answer(int connection)
{
    // The request: its head, then as many bytes as its Content-Length says.
    std::string request;
    size_t wanted = std::string::npos;
    char buffer[4096];
    while (wanted == std::string::npos || request.size() < wanted) {
        pollfd ready{connection, POLLIN, 0};
        // A client silent for 5 seconds, or gone before its request is whole, is dropped without
        // using up a reply.
        if (::poll(&ready, 1, 5000) <= 0)
            return;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        request.append(buffer, size_t(got));
        const size_t end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            size_t body = 0;
            for (const char *name : {"Content-Length:", "content-length:"}) {
                const size_t at = request.find(name);
                if (at != std::string::npos && at < end)
                    body = std::strtoul(request.c_str() + at + std::strlen(name), nullptr, 10);
            }
            // With the blank line found at offset 60 and a Content-Length of 10, wanted is 60 + 4
            // + 10 = 74 bytes. Without that header body stays 0 and the request ends with its
            // head.
            wanted = end + 4 + body;
        }
    }
    std::string reply;
    {
        // Held only to take the reply, so a slow client does not block set().
        std::lock_guard<std::mutex> guard(lock_);
        if (replies_.empty()) {
            reply = ReplyServer::reply(404, std::string(), std::string());
        } else {
            reply = std::move(replies_.front());
            replies_.pop_front();
        }
    }
    for (size_t sent = 0; sent < reply.size();) {
        // send() may take only part of the reply, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process.
        const ssize_t n =
            ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(connection, SHUT_WR);
    // Until the client has read it all and closed its end.
    pollfd ready{connection, POLLIN, 0};
    while (::poll(&ready, 1, 5000) > 0 && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace fuzz

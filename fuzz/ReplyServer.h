#pragma once

// A web server on the loopback for harnesses whose input holds a peer's HTTP
// replies: each connection reads one request whole and gets the next reply
// queued, written as it is, then the connection closes. With none queued it
// answers 404.

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace fuzz {

class ReplyServer
{
public:
    // The process's server, started on first use.
    static ReplyServer &instance();

    // "http://127.0.0.1:PORT/".
    std::string url() const;
    // Drops what is queued, then queues these.
    void set(std::deque<std::string> replies);
    // A reply of that status, Content-Type (none when empty) and body.
    static std::string reply(int status, const std::string &contentType, const std::string &body);
    // A perform hook of the account library: the transfer goes to this server
    // over plain HTTP, whatever its address.
    static CURLcode perform(CURL *handle, const std::string &url);

private:
    ReplyServer();
    void serve();
    void answer(int connection);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::deque<std::string> replies_;
};

} // namespace fuzz

// Test child: plain HTTP on every address of the port; each request is answered with
// "echo " and its request line's path, and the connection closed.
//   http_echo_child PORT
// Says "ready" once listening (IPv6 and IPv4).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Serves one connection at a time and does not return once it listens; a wrong argument count or a
// port it cannot bind ends it with 1.
int main(int argc, char **argv)
{
    if (argc != 2)
        return 1;
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        listen(listener, 16) != 0)
        return 1;
    std::printf("ready\n");
    // Standard output may be a pipe, where the line would otherwise sit in the buffer.
    std::fflush(stdout);
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // A client that stays silent for 10 seconds ends the read, so it cannot hold up the next
        // one for good.
        const timeval wait{10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers, or until about 64 KiB have come.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<size_t>(got));
        }
        // The path lies between the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6,
        // giving "echo /a" with length 7. Without two spaces the path is empty.
        const size_t start = request.find(' ');
        const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        const std::string body =
            "echo " +
            (end == std::string::npos ? std::string() : request.substr(start + 1, end - start - 1));
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL keeps a client that has already left from ending the process with SIGPIPE.
        send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(connection);
    }
}

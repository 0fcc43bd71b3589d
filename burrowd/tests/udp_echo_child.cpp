// Test child: sends every UDP datagram that reaches the port back where it came from.
//   udp_echo_child PORT
// Says "ready" once bound (to every IPv6 address).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 1;
    const int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[65536];
    for (;;) {
        sockaddr_in6 peer{};
        socklen_t length = sizeof peer;
        const ssize_t got =
            recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer), &length);
        if (got >= 0)
            sendto(sock, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&peer),
                   length);
    }
}

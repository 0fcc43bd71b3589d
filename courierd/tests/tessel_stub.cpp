// Plays Tessel on the broker's named socket: says hello and prints what comes
// back. Tests copy it under other names and into other folders.
//
//   tessel_stub --flood LINKS body ANNOUNCED SENT
//   tessel_stub --flood LINKS requests COMMAND COUNT
// plays a Tessel gone wrong instead: opens LINKS links at once and writes on
// each, without ever reading, either a frame header announcing ANNOUNCED
// bytes followed by SENT bytes of body, or COUNT frames of the command. Once
// every link took all of it or was closed by the broker it prints
// "links <opened> closed <closed by the broker>", then holds the links open
// until its standard input closes.
#include "LocalClientHelper.h"
#include "StubOutput.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace {

int openLink(const QByteArray &path)
{
    // Connected blocking: a full listen queue makes it wait for the broker.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int flood(int links, const QByteArray &payload)
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const QByteArray path = QFile::encodeName(InvokeClient::defaultServerName());
    struct Link
    {
        int fd;
        qint64 sent;
        bool closed;
    };
    std::vector<Link> open;
    for (int i = 0; i < links; ++i) {
        const int fd = openLink(path);
        if (fd < 0) {
            printLine("cannot open link " + QByteArray::number(i) + ": " +
                      QByteArray(std::strerror(errno)));
            return 1;
        }
        open.push_back({fd, 0, false});
    }
    int closed = 0;
    for (;;) {
        std::vector<pollfd> waiting;
        for (const Link &link : open)
            if (!link.closed && link.sent < payload.size())
                waiting.push_back({link.fd, POLLOUT, 0});
        if (waiting.empty())
            break;
        if (::poll(waiting.data(), waiting.size(), 20000) <= 0)
            break; // the broker neither reads nor closes: report what is
        for (Link &link : open) {
            if (link.closed || link.sent >= payload.size())
                continue;
            const ssize_t n = ::send(link.fd, payload.constData() + link.sent,
                                     size_t(payload.size() - link.sent), MSG_NOSIGNAL);
            if (n > 0) {
                link.sent += n;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                link.closed = true;
                ++closed;
            }
        }
    }
    // Links the broker closed after taking everything.
    for (Link &link : open) {
        pollfd readable{link.fd, POLLIN, 0};
        if (!link.closed && ::poll(&readable, 1, 0) == 1 && (readable.revents & POLLHUP) != 0) {
            link.closed = true;
            ++closed;
        }
    }
    printLine("links " + QByteArray::number(links) + " closed " + QByteArray::number(closed));
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    for (const Link &link : open)
        ::close(link.fd);
    return 0;
}

QByteArray frame(const QByteArray &body)
{
    return QByteArray::number(body.size()) + '\n' + body;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 6 && args[1] == QLatin1String("--flood")) {
        const int links = args[2].toInt();
        if (args[3] == QLatin1String("body"))
            return flood(links, args[4].toLatin1() + '\n' + QByteArray(args[5].toInt(), 'x'));
        const QByteArray request = frame("{\"command\":" + args[4].toLatin1() + "}");
        return flood(links, request.repeated(args[5].toInt()));
    }
    InvokeClient client(new LocalClientHelper);
    runStubClient(client);
    return app.exec();
}

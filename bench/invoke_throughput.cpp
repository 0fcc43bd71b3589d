// Invoke documents through two LocalClients over a real local socket, against
// the same bytes through a raw Unix socket pair, in one run. Each end has a
// thread and an event loop of its own, as Tessel and the broker are processes
// of their own (and as the raw pair's ends are threads): a document wakes the
// other end, as it does between the programs.
//
// Prints documents per second one way (a stream of 100,000) and for ping-pong
// (one document out, its echo back, repeated), then "ratio: <ours/raw>" for the
// ping-pong. The raw pair's ping-pong is also timed with each end waiting in
// poll() before it reads, as any event loop does: the most an event loop can
// reach on this machine, whatever it does between the wake-ups.
#include "InvokeClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QThread>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kStreamCount = 100000;
// The ping-pong runs in rounds, ours and the raw pair's in turn, so that a
// change in the machine's state weighs on both alike; the medians are printed.
constexpr int kPingPongCount = 4000;
constexpr int kPingPongRounds = 5;

QJsonObject sampleDocument()
{
    // About 300 bytes in the indented form that goes on the wire.
    return QJsonObject{{"command", 4},
                       {"to", 2},
                       {"msg-id", 17},
                       {"device-name", "Phone of the benchmark"},
                       {"connection-quality", 0},
                       {"payload", QString(180, QLatin1Char('p'))}};
}

bool readExactly(int fd, char *buf, size_t n, bool pollFirst = false)
{
    while (n > 0) {
        if (pollFirst) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) <= 0)
                return false;
        }
        const ssize_t r = ::read(fd, buf, n);
        if (r <= 0)
            return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w <= 0)
            return false;
        buf += w;
        n -= size_t(w);
    }
    return true;
}

double rawOneWay(const QByteArray &frame)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    QElapsedTimer timer;
    timer.start();
    std::thread writer([&] {
        for (int i = 0; i < kStreamCount; ++i)
            writeAll(fds[0], frame.constData(), size_t(frame.size()));
    });
    QByteArray buf(frame.size(), 0);
    for (int i = 0; i < kStreamCount; ++i)
        readExactly(fds[1], buf.data(), size_t(buf.size()));
    const double rate = kStreamCount / (timer.nsecsElapsed() / 1e9);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return rate;
}

double rawPingPong(const QByteArray &frame, bool pollFirst = false)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([&] {
        QByteArray buf(frame.size(), 0);
        for (int i = 0; i < kPingPongCount; ++i) {
            readExactly(fds[1], buf.data(), size_t(buf.size()), pollFirst);
            writeAll(fds[1], buf.constData(), size_t(buf.size()));
        }
    });
    QByteArray buf(frame.size(), 0);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kPingPongCount; ++i) {
        writeAll(fds[0], frame.constData(), size_t(frame.size()));
        readExactly(fds[0], buf.data(), size_t(buf.size()), pollFirst);
    }
    const double rate = kPingPongCount / (timer.nsecsElapsed() / 1e9);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return rate;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time a thread has used, in microseconds.
double threadCpuMicros(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Link
{
    QLocalServer server;
    InvokeClient *a = nullptr; // the connecting end, on this thread
    InvokeClient *b = nullptr; // the accepted end, on its own thread
    QThread bThread;
    clockid_t aClock = CLOCK_THREAD_CPUTIME_ID;
    clockid_t bClock = CLOCK_THREAD_CPUTIME_ID;

    bool open(const QString &name)
    {
        if (!server.listen(name))
            return false;
        a = new InvokeClient(new LocalClientHelper);
        a->setServerName(name);
        a->initialize();
        if (!server.waitForNewConnection(5000))
            return false;
        b = new InvokeClient(
            new LocalClientHelper(new LocalSocketWrapper(server.nextPendingConnection())));
        b->initialize();
        b->moveToThread(&bThread);
        bThread.start();
        QMetaObject::invokeMethod(
            b, [this] { pthread_getcpuclockid(pthread_self(), &bClock); },
            Qt::BlockingQueuedConnection);
        pthread_getcpuclockid(pthread_self(), &aClock);
        return a->state() == QLocalSocket::ConnectedState;
    }
    ~Link()
    {
        delete a;
        if (bThread.isRunning()) {
            QMetaObject::invokeMethod(
                b, [this] { delete b; }, Qt::BlockingQueuedConnection);
            bThread.quit();
            bThread.wait();
        } else {
            delete b;
        }
    }
};

double oursOneWay(Link &link, const QJsonObject &doc)
{
    std::atomic<int> received{0};
    QEventLoop loop;
    auto c = QObject::connect(link.b, &InvokeClient::commandReceived, link.b, [&] {
        if (++received == kStreamCount)
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kStreamCount; ++i) {
        link.a->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, doc);
        if (i % 64 == 0)
            QCoreApplication::processEvents();
    }
    if (received < kStreamCount)
        loop.exec();
    const double rate = kStreamCount / (timer.nsecsElapsed() / 1e9);
    QObject::disconnect(c);
    return rate;
}

// Also gives the CPU time both ends used per round trip.
double oursPingPong(Link &link, const QJsonObject &doc, double *cpuPerRoundTrip)
{
    int done = 0;
    QEventLoop loop;
    auto echo = QObject::connect(link.b, &InvokeClient::commandReceived, link.b,
                                 [&](InvokeClient::InvokeMessageId id, const QJsonObject &obj) {
                                     link.b->sendCommand(id, obj);
                                 });
    auto back = QObject::connect(link.a, &InvokeClient::commandReceived, [&] {
        if (++done == kPingPongCount)
            loop.quit();
        else
            link.a->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, doc);
    });
    const double cpuBefore = threadCpuMicros(link.aClock) + threadCpuMicros(link.bClock);
    QElapsedTimer timer;
    timer.start();
    link.a->sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, doc);
    loop.exec();
    const double rate = kPingPongCount / (timer.nsecsElapsed() / 1e9);
    *cpuPerRoundTrip =
        (threadCpuMicros(link.aClock) + threadCpuMicros(link.bClock) - cpuBefore) / kPingPongCount;
    QObject::disconnect(echo);
    QObject::disconnect(back);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QString()); // keep the figures readable
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });

    const QJsonObject doc = sampleDocument();
    const QByteArray body = QJsonDocument(doc).toJson();
    const QByteArray frame = QByteArray::number(body.size()) + '\n' + body;

    QTemporaryDir dir;
    Link link;
    if (!dir.isValid() || !link.open(dir.filePath("bench-socket"))) {
        std::fprintf(stderr, "cannot open a local socket\n");
        return 1;
    }

    std::printf("document: %d bytes on the wire\n", int(frame.size()));
    const double ourStream = oursOneWay(link, doc);
    const double rawStream = rawOneWay(frame);
    std::printf("one-way   (%d docs): ours %.0f docs/s, raw %.0f docs/s\n", kStreamCount, ourStream,
                rawStream);
    std::vector<double> ours, raw, polled, cpu, ratios, polledRatios;
    for (int round = 0; round < kPingPongRounds; ++round) {
        double cpuPerRoundTrip = 0;
        ours.push_back(oursPingPong(link, doc, &cpuPerRoundTrip));
        raw.push_back(rawPingPong(frame));
        polled.push_back(rawPingPong(frame, true));
        cpu.push_back(cpuPerRoundTrip);
        ratios.push_back(ours.back() / raw.back());
        polledRatios.push_back(ours.back() / polled.back());
        std::printf("ping-pong round %d: ours %.0f /s, raw %.0f /s, raw polled %.0f /s, "
                    "ratio %.3f\n",
                    round + 1, ours.back(), raw.back(), polled.back(), ratios.back());
    }
    const double ourPing = median(ours);
    std::printf("ping-pong (%d rounds of %d round trips, medians): ours %.0f /s, raw %.0f /s, "
                "raw polled %.0f /s\n",
                kPingPongRounds, kPingPongCount, ourPing, median(raw), median(polled));
    std::printf("ours: %.1f us per round trip, %.1f us of it CPU time (both ends)\n", 1e6 / ourPing,
                median(cpu));
    std::printf("ours/raw polled: %.3f\n", median(polledRatios));
    std::printf("goal: one-way >= 50000 docs/s, ping-pong ratio >= 0.8 on a quiet machine, "
                ">= 0.5 beside a parallel build\n");
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}

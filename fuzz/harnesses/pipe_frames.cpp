// A viewer's pipe as Courierd reads it: the reader thread's lines and the
// frames on top, over a real pipe that ends with the input.
#include "FuzzHarness.h"
#include "LocalClient.h"
#include "LocalClientHelper.h"
#include "platformintegration/AnonymousSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <unistd.h>

VANTOR_FUZZ_HARNESS(pipe_frames)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return 0;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return 0;
    }
    auto *socket = new AnonymousSocket;
    socket->openHandles(in[0], out[1]);
    bool ended = false;
    LocalClient client(new LocalClientHelper(socket));
    QObject::connect(&client, &LocalClient::disconnected, [&ended] { ended = true; });
    client.initialize(QString());
    // The reader drains the pipe on its own thread, so this never waits long.
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(in[1], data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(in[1]);
    QElapsedTimer timer;
    timer.start();
    while (!ended && !timer.hasExpired(10000))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ::close(out[0]);
    return 0;
}

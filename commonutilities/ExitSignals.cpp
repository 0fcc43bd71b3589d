/*
 * Carries SIGINT and SIGTERM from a signal handler to the event loop through a pipe. The handler
 * writes a byte, the notifier wakes signalReceived, and that emits exitRequested. The pipe is
 * shared by the whole process, so only one ExitSignals may exist at a time.
 */
#include "ExitSignals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte into a pipe.
void requestExit(int signal)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const ssize_t n = ::write(g_signalPipe[1], &number, 1);
    static_cast<void>(n);
    errno = saved;
}

} // namespace

ExitSignals::ExitSignals(QObject *parent) : QObject(parent)
{
    // Non-blocking at both ends: a full pipe can't stall the handler, and the read loop ends once
    // the pipe is empty.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCritical("[%s] cannot create the signal pipe: %d", "ExitSignals::ExitSignals", errno);
        return;
    }
    m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitSignals::signalReceived);

    struct sigaction action = {};
    action.sa_handler = requestExit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

ExitSignals::~ExitSignals()
{
    if (!m_notifier)
        return;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The default actions are restored before the pipe closes, so later signals don't write to a
    // closed descriptor.
    delete m_notifier;
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void ExitSignals::signalReceived()
{
    unsigned char number = 0;
    while (::read(g_signalPipe[0], &number, 1) == 1) {
        qDebug().nospace() << "Got signal " << int(number) << ", exiting";
        emit exitRequested();
    }
}

/*
 * Joins a pipe reader and a non-blocking write descriptor into one connection. openHandles()
 * starts it, whether the descriptors come as text or as numbers. Outgoing bytes pass through
 * m_backlog, which writePending() empties as far as the pipe allows, and a write notifier resumes
 * that from the event loop. Ends found by the reader or by a failed write set m_error first and
 * then meet in close(), which gives up both descriptors. m_state decides what is allowed: reads
 * and writes do nothing unless it is connected.
 */
#include "AnonymousSocket.h"

#include "AnonymousPipeReader.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// A write to a pipe whose reader is gone must fail with EPIPE, not end the process.
void ignoreBrokenPipeSignal()
{
    static std::once_flag once;
    // SIG_IGN holds for the whole process, not for one descriptor, so one call serves later
    // sockets too.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

AnonymousSocket::AnonymousSocket(QObject *parent) : LocalSocket(parent)
{
    qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
    qRegisterMetaType<QLocalSocket::LocalSocketState>("QLocalSocket::LocalSocketState");
}

// Closing a connected socket here still emits stateChanged and disconnected.
AnonymousSocket::~AnonymousSocket()
{
    close();
}

bool AnonymousSocket::parseHandleText(const QString &text, int *readHandle, int *writeHandle)
{
    *readHandle = -1;
    *writeHandle = -1;
    // "12" gives one part and "1:2:3" three, and both are refused; "-1:5" splits well but fails
    // the sign check below.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return false;
    bool readOk = false;
    bool writeOk = false;
    const int r = parts[0].toInt(&readOk, 10);
    const int w = parts[1].toInt(&writeOk, 10);
    if (!readOk || !writeOk || r < 0 || w < 0)
        return false;
    *readHandle = r;
    *writeHandle = w;
    return true;
}

void AnonymousSocket::connectToServer(const QString &name)
{
    if (m_state != QLocalSocket::UnconnectedState)
        return;
    int readHandle = -1;
    int writeHandle = -1;
    // Unusable handles make the first read and write fail, which ends the link.
    if (!parseHandleText(name, &readHandle, &writeHandle))
        qCritical("[%s] invalid pipe handles: \"%s\"", "AnonymousSocket::connectToServer",
                  qUtf8Printable(name.left(64)));
    openHandles(readHandle, writeHandle);
}

void AnonymousSocket::openHandles(int readHandle, int writeHandle)
{
    if (m_state != QLocalSocket::UnconnectedState)
        return;
    ignoreBrokenPipeSignal();
    m_failed = false;
    setState(QLocalSocket::ConnectingState);

    m_reader = new AnonymousPipeReader(readHandle);
    connect(m_reader, &AnonymousPipeReader::readyRead, this, &LocalSocket::readyRead);
    connect(m_reader, &AnonymousPipeReader::finished, this, &AnonymousSocket::finishedRead);

    m_writeHandle = writeHandle;
    if (m_writeHandle >= 0) {
        // Without O_NONBLOCK a full pipe would hold the calling thread in write(); with it,
        // write() reports EAGAIN and the rest waits.
        const int flags = ::fcntl(m_writeHandle, F_GETFL);
        if (flags >= 0)
            ::fcntl(m_writeHandle, F_SETFL, flags | O_NONBLOCK);
        m_writeNotifier = new QSocketNotifier(m_writeHandle, QSocketNotifier::Write, this);
        // A pipe with room counts as writable all the time, so an enabled notifier would fire over
        // and over; writePending() turns it on only while bytes wait.
        m_writeNotifier->setEnabled(false);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &AnonymousSocket::writeBacklog);
    }
    setState(QLocalSocket::ConnectedState);
}

bool AnonymousSocket::canReadLine() const
{
    return m_state == QLocalSocket::ConnectedState && m_reader->canReadLine();
}

QByteArray AnonymousSocket::read(qint64 maxlen)
{
    return m_state == QLocalSocket::ConnectedState ? m_reader->read(maxlen) : QByteArray();
}

QByteArray AnonymousSocket::readLine(qint64 maxlen)
{
    return m_state == QLocalSocket::ConnectedState ? m_reader->readLine(maxlen) : QByteArray();
}

qint64 AnonymousSocket::write(const QByteArray &data)
{
    if (m_state != QLocalSocket::ConnectedState)
        return 0;
    // The new data goes behind what already waits, so the order is kept, and the limit is checked
    // only after the pipe took its share.
    m_backlog += data;
    if (!writePending())
        return 0;
    if (m_backlog.size() > m_maxBacklog) {
        qCritical("[%s] the peer does not read: %lld bytes waiting (handle: %d), dropping it",
                  "AnonymousSocket::write", static_cast<long long>(m_backlog.size()),
                  m_writeHandle);
        m_error = QLocalSocket::ConnectionError;
        m_failed = true;
        close();
        return 0;
    }
    // All of it counts as accepted, even when part still waits in the backlog.
    return data.size();
}

bool AnonymousSocket::flush()
{
    const qint64 before = m_backlog.size();
    return m_state == QLocalSocket::ConnectedState && writePending() && m_backlog.size() < before;
}

void AnonymousSocket::writeBacklog()
{
    if (m_state == QLocalSocket::ConnectedState)
        writePending();
}

bool AnonymousSocket::writePending()
{
    qint64 written = 0;
    while (!m_backlog.isEmpty()) {
        const ssize_t n =
            ::write(m_writeHandle, m_backlog.constData(), static_cast<size_t>(m_backlog.size()));
        if (n > 0) {
            m_backlog.remove(0, static_cast<int>(n));
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        const int code = n < 0 ? errno : EIO;
        qDebug("[%s] write failed, error: %d (handle: %d)", "AnonymousSocket::write", code,
               m_writeHandle);
        if (code == EPIPE) {
            m_error = QLocalSocket::PeerClosedError;
        } else {
            m_error = QLocalSocket::ConnectionError;
            m_failed = true;
        }
        // Emptied first, or close() would try the same bytes again on the failed descriptor.
        m_backlog.clear();
        close();
        return false;
    }
    if (m_backlog.isEmpty())
        m_backlog = QByteArray(); // a large backlog's memory goes with it
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_backlog.isEmpty());
    // Emitted last, since a receiver may write again or close the socket.
    if (written > 0)
        emit bytesWritten(written);
    return true;
}

void AnonymousSocket::finishedRead()
{
    // close() may have run while the reader's finished signal was still queued; there is nothing
    // left to end then.
    if (m_state != QLocalSocket::ConnectedState)
        return;
    const int code = m_reader->lastError();
    qDebug("[%s] exit code: %d", "AnonymousSocket::finishedRead", code);
    if (code == EPIPE) {
        m_error = QLocalSocket::PeerClosedError;
    } else {
        m_error = QLocalSocket::ConnectionError;
        m_failed = true;
    }
    // Lines not taken by now are dropped with the reader.
    close();
}

void AnonymousSocket::close()
{
    // Makes a second close() or abort() silent: no further state change and no second
    // disconnected.
    if (m_state == QLocalSocket::UnconnectedState)
        return;
    if (m_writeHandle >= 0) {
        // What the pipe takes without waiting still goes out.
        if (!m_backlog.isEmpty()) {
            const ssize_t n = ::write(m_writeHandle, m_backlog.constData(),
                                      static_cast<size_t>(m_backlog.size()));
            static_cast<void>(n);
        }
        m_backlog.clear();
        delete m_writeNotifier;
        m_writeNotifier = nullptr;
        qDebug("[%s] anonymous write handle closed", "AnonymousSocket::close");
        ::close(m_writeHandle);
        m_writeHandle = -1;
    }
    if (m_reader) {
        // The signals are cut before shutdown(), which makes the reader loop end and emit
        // finished.
        disconnect(m_reader, nullptr, this, nullptr);
        m_reader->shutdown();
        delete m_reader;
        m_reader = nullptr;
    }
    // Kept before the state changes, as disconnected belongs to a connection that was up.
    const bool wasConnected = m_state == QLocalSocket::ConnectedState;
    setState(QLocalSocket::UnconnectedState);
    if (wasConnected) {
        qDebug("[%s] anonymous socket closed", "AnonymousSocket::close");
        emit disconnected();
    }
}

void AnonymousSocket::setState(QLocalSocket::LocalSocketState state)
{
    if (m_state == state)
        return;
    // Stored before the signal, so that a receiver asking state() or calling close() meets the new
    // state.
    m_state = state;
    emit stateChanged(state);
}

/*
 * Moves bytes from a descriptor into a queue of lines on one thread while the owner takes them out
 * on another. startAsyncRead() loops there: wait for room, poll, read, append, signal. read() and
 * readLine() shrink the queue and, through taken(), let a paused loop go on. m_queueLock guards
 * the queue and m_partial; m_stopLock guards m_stop and the wait for room. The eventfd gets the
 * loop out of a poll that has no data.
 */
#include "AnonymousPipeReader.h"

#include <QDebug>
#include <QMutexLocker>

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

AnonymousPipeReader::AnonymousPipeReader(int readHandle) : m_readHandle(readHandle)
{
    m_wakeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    connect(&m_thread, &QThread::started, this, &AnonymousPipeReader::startAsyncRead);
    // Done before start(), so that started, which is emitted on the new thread, runs
    // startAsyncRead() there and not on the owner's thread.
    moveToThread(&m_thread);
    m_thread.start(QThread::InheritPriority);
}

AnonymousPipeReader::~AnonymousPipeReader()
{
    // A reader deleted without shutdown() must still not leave its thread running.
    shutdown();
    if (m_wakeHandle >= 0)
        ::close(m_wakeHandle);
}

bool AnonymousPipeReader::waitForRoom()
{
    QMutexLocker locker(&m_stopLock);
    while (!m_stop && m_queuedBytes.load() >= MaxQueuedBytes)
        m_room.wait(&m_stopLock);
    return !m_stop;
}

void AnonymousPipeReader::taken(qint64 bytes)
{
    if (bytes <= 0)
        return;
    // The reader is woken only when this take crosses the limit of 262144: from 262200, taking 100
    // leaves 262100 and wakes it, while from 263000 it would still have to wait.
    const qint64 before = m_queuedBytes.fetch_sub(bytes);
    if (before >= MaxQueuedBytes && before - bytes < MaxQueuedBytes) {
        // Without the lock, the wake-up could fall between the reader's check in waitForRoom() and
        // its wait, and be lost.
        QMutexLocker locker(&m_stopLock);
        m_room.wakeAll();
    }
}

void AnonymousPipeReader::startAsyncRead()
{
    while (waitForRoom()) {
        if (m_readHandle < 0 || m_wakeHandle < 0) {
            m_lastError = EBADF;
            qDebug("[%s] error code: %d\n", "AnonymousPipeReader::startAsyncRead", EBADF);
            break;
        }
        pollfd fds[2] = {{m_readHandle, POLLIN, 0}, {m_wakeHandle, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            m_lastError = errno;
            qDebug("[%s] error code: %d\n", "AnonymousPipeReader::startAsyncRead", errno);
            break;
        }
        if (fds[1].revents != 0) {
            m_lastError = ECANCELED;
            break;
        }

        char buffer[ReadSize] = {};
        const ssize_t n = ::read(m_readHandle, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A read of 0 bytes means that no write end is open any more, which is kept as EPIPE.
        m_lastError = n < 0 ? errno : n == 0 ? EPIPE : 0;
        if (n <= 0) {
            qDebug("[%s] error code: %d\n", "AnonymousPipeReader::startAsyncRead",
                   m_lastError.load());
            break;
        }
        append(buffer, n);
        emit readyRead();
    }
    emit finished();
}

// Cuts at newlines: after "12\n{" the queue holds "12\n" and a partial "{"; a following "}\n" is
// joined to the latter and makes "{}\n".
void AnonymousPipeReader::append(const char *data, qint64 size)
{
    QMutexLocker locker(&m_queueLock);
    m_queuedBytes += size;
    qint64 start = 0;
    for (qint64 i = 0; i < size; ++i) {
        if (data[i] != '\n')
            continue;
        add(QByteArray(data + start, static_cast<int>(i + 1 - start)));
        m_partial = false;
        start = i + 1;
    }
    if (start < size) {
        add(QByteArray(data + start, static_cast<int>(size - start)));
        m_partial = true;
    }
}

void AnonymousPipeReader::add(const QByteArray &text)
{
    if (m_partial && !m_queue.isEmpty())
        m_queue.last().append(text);
    else
        m_queue.append(text);
}

bool AnonymousPipeReader::canReadLine() const
{
    QMutexLocker locker(&m_queueLock);
    return m_queue.size() > 1 || (m_queue.size() == 1 && !m_partial);
}

QByteArray AnonymousPipeReader::read(qint64 maxlen)
{
    QMutexLocker locker(&m_queueLock);
    if (m_queue.isEmpty() || maxlen < 0)
        return QByteArray();
    QByteArray &first = m_queue.first();
    if (first.size() > maxlen) {
        const QByteArray head = first.left(static_cast<int>(maxlen));
        first.remove(0, static_cast<int>(maxlen));
        taken(head.size());
        return head;
    }
    if (m_queue.size() == 1)
        m_partial = false;
    const QByteArray head = m_queue.takeFirst();
    taken(head.size());
    return head;
}

QByteArray AnonymousPipeReader::readLine(qint64 maxlen)
{
    // The mutex is recursive because canReadLine() locks it again below.
    QMutexLocker locker(&m_queueLock);
    if (!canReadLine())
        return QByteArray();
    QByteArray &first = m_queue.first();
    // With a limit, the rest keeps its newline and stays a line: "abcd\n" with maxlen 2 gives "ab"
    // and leaves "cd\n".
    if (maxlen > 0 && first.size() > maxlen) {
        const QByteArray head = first.left(static_cast<int>(maxlen));
        first.remove(0, static_cast<int>(maxlen));
        taken(head.size());
        return head;
    }
    QByteArray line = m_queue.takeFirst();
    taken(line.size());
    line.chop(1);
    return line;
}

void AnonymousPipeReader::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    {
        QMutexLocker locker(&m_stopLock);
        // Setting the flag is followed by the eventfd write because the loop may be in either of
        // two waits, for room or for data.
        m_stop = true;
        m_room.wakeAll();
    }
    qDebug("[%s] cancelling synchronous read", "AnonymousPipeReader::shutdown");
    if (m_wakeHandle >= 0) {
        const uint64_t one = 1;
        if (::write(m_wakeHandle, &one, sizeof one) < 0)
            qDebug("[%s] cannot wake the reader: %d", "AnonymousPipeReader::shutdown", errno);
    }
    if (m_thread.isRunning()) {
        m_thread.quit();
        if (!m_thread.wait(5000)) {
            qDebug("[%s] warning: reader thread did not exit", "AnonymousPipeReader::shutdown");
            // The thread may not be destroyed while it runs.
            m_thread.wait();
        }
    }
    // Closed only now that no thread reads from it.
    if (m_readHandle >= 0) {
        qDebug("[%s] closing read handle", "AnonymousPipeReader::shutdown");
        ::close(m_readHandle);
        m_readHandle = -1;
    }
}

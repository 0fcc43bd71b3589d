#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

// Reads the inbound pipe of a pipe pair on a thread of its own and keeps what
// arrived as a queue of lines. Every entry is a complete line with its newline,
// except that the last one may still be waiting for the rest of its line.
//
// The queue holds bytes, and lengths are counted in bytes, so a character whose
// bytes arrive in two reads stays whole. While MaxQueuedBytes wait unread, the
// thread reads no more: a peer that writes faster than its bytes are taken
// fills the pipe, not this process's memory.
class AnonymousPipeReader : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReadSize = 1024;
    static constexpr qint64 MaxQueuedBytes = 256 * 1024;

    // Takes over the read descriptor and starts reading at once.
    explicit AnonymousPipeReader(int readHandle);
    ~AnonymousPipeReader() override;

    bool canReadLine() const;
    QByteArray read(qint64 maxlen);
    QByteArray readLine(qint64 maxlen);

    // Stops the reader thread and closes the read descriptor. Call from the
    // thread that created the reader, before deleting it.
    void shutdown();
    // The errno of the read that ended the loop: EPIPE when the peer closed its
    // end, ECANCELED after shutdown(), 0 while reading goes on.
    int lastError() const { return m_lastError.load(); }

signals:
    void readyRead();
    void finished();

public slots:
    void startAsyncRead();

private:
    // Waits until the queue has room again; false when the reader is stopped.
    bool waitForRoom();
    // Called by the owner's thread after taking bytes from the queue.
    void taken(qint64 bytes);
    void append(const char *data, qint64 size);
    void add(const QByteArray &text);

    mutable QMutex m_stopLock;
    QWaitCondition m_room; // with m_stopLock
    std::atomic<qint64> m_queuedBytes{0};
    bool m_stop = false;
    QThread m_thread;
    int m_readHandle;
    int m_wakeHandle = -1; // an eventfd that ends a wait for data
    std::atomic<int> m_lastError{0};
    bool m_shutDown = false; // touched by the owner thread only
    mutable QRecursiveMutex m_queueLock;
    QList<QByteArray> m_queue;
    bool m_partial = false;
};

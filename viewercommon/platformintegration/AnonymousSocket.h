#pragma once

#include "LocalSocket.h"

#include <QByteArray>

class AnonymousPipeReader;
class QSocketNotifier;

// A LocalSocket over a pair of pipes: one descriptor to read from, one to write
// to. A viewer gets its pair as the text "<read>:<write>" (connectToServer),
// Courierd opens its end with the two numbers (openHandles).
//
// Reading happens on the reader's own thread. Writing never blocks: what the
// pipe does not take at once waits in a backlog and leaves as the peer reads.
// A peer that lets the backlog grow beyond maxWriteBacklog() is dropped.
//
// The socket never emits error(); its users learn of the end through
// disconnected(), and error() tells why.
class AnonymousSocket : public LocalSocket
{
    Q_OBJECT
public:
    // One frame of the largest size the invoke messaging accepts, with room
    // for its header.
    static constexpr qint64 DefaultMaxWriteBacklog = 64 * 1024 * 1024 + 64 * 1024;

    explicit AnonymousSocket(QObject *parent = nullptr);
    ~AnonymousSocket() override;

    // "<read>:<write>" in decimal into the two numbers; false (and -1 for both)
    // when the text is not two non-negative decimal numbers.
    static bool parseHandleText(const QString &text, int *readHandle, int *writeHandle);

    bool isOpen() const override { return m_state == QLocalSocket::ConnectedState; }
    // The handle text of an inherited pipe pair.
    void connectToServer(const QString &name) override;
    bool canReadLine() const override;
    QByteArray read(qint64 maxlen) override;
    QByteArray readLine(qint64 maxlen = 0) override;
    qint64 write(const QByteArray &data) override;
    void abort() override { close(); }
    void close() override;
    QLocalSocket::LocalSocketError error() const override { return m_error; }
    // Writes what the pipe takes now of the backlog; true when something left.
    bool flush() override;
    QLocalSocket::LocalSocketState state() const override { return m_state; }

    // Takes over both descriptors; they are closed with the socket.
    void openHandles(int readHandle, int writeHandle);

    qint64 maxWriteBacklog() const { return m_maxBacklog; }
    void setMaxWriteBacklog(qint64 bytes) { m_maxBacklog = bytes; }
    // Bytes accepted by write() that the pipe has not taken yet.
    qint64 bytesToWrite() const override { return m_backlog.size(); }

private slots:
    void finishedRead();
    void writeBacklog();

private:
    void setState(QLocalSocket::LocalSocketState state);
    // False when the write failed; the socket is closed then.
    bool writePending();

    QLocalSocket::LocalSocketState m_state = QLocalSocket::UnconnectedState;
    QLocalSocket::LocalSocketError m_error = QLocalSocket::UnknownSocketError;
    bool m_failed = false; // a failure other than a closed peer
    AnonymousPipeReader *m_reader = nullptr;
    int m_writeHandle = -1;
    QByteArray m_backlog;
    QSocketNotifier *m_writeNotifier = nullptr;
    qint64 m_maxBacklog = DefaultMaxWriteBacklog;
};

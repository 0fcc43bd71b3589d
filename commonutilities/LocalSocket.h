#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>

// A stream to a local peer, independent of what carries it (a local socket,
// a pair of pipes).
class LocalSocket : public QObject
{
    Q_OBJECT
public:
    explicit LocalSocket(QObject *parent = nullptr) : QObject(parent) {}

    virtual bool isOpen() const = 0;
    virtual void connectToServer(const QString &name) = 0;
    virtual bool canReadLine() const = 0;
    // Bytes received and not read yet.
    virtual qint64 bytesAvailable() const = 0;
    virtual QByteArray read(qint64 maxSize) = 0;
    virtual QByteArray readLine(qint64 maxSize = 0) = 0;
    virtual qint64 write(const QByteArray &data) = 0;
    virtual void abort() = 0;
    virtual void close() = 0;
    virtual QLocalSocket::LocalSocketError error() const = 0;
    virtual bool flush() = 0;
    virtual QLocalSocket::LocalSocketState state() const = 0;
    // Bytes accepted by write() that have not left yet.
    virtual qint64 bytesToWrite() const { return 0; }

signals:
    void disconnected();
    void stateChanged(QLocalSocket::LocalSocketState socketState);
    void error(QLocalSocket::LocalSocketError socketError);
    void readyRead();
    // Some of what waited to be written has left.
    void bytesWritten(qint64 bytes);
};

// LocalSocket over a QLocalSocket, which it owns.
class LocalSocketWrapper : public LocalSocket
{
    Q_OBJECT
public:
    LocalSocketWrapper(QLocalSocket *socket, QObject *parent = nullptr);

    bool isOpen() const override { return m_socket->isOpen(); }
    void connectToServer(const QString &name) override;
    bool canReadLine() const override { return m_socket->canReadLine(); }
    qint64 bytesAvailable() const override { return m_socket->bytesAvailable(); }
    QByteArray read(qint64 maxSize) override { return m_socket->read(maxSize); }
    QByteArray readLine(qint64 maxSize = 0) override { return m_socket->readLine(maxSize); }
    // Straight onto the socket when nothing waits before it: the socket's own
    // buffered write would arm and disarm its write notifier for every
    // message, and each of those wakes the event loop once more.
    qint64 write(const QByteArray &data) override;
    void abort() override { m_socket->abort(); }
    void close() override { m_socket->close(); }
    QLocalSocket::LocalSocketError error() const override { return m_socket->error(); }
    bool flush() override { return m_socket->flush(); }
    QLocalSocket::LocalSocketState state() const override { return m_socket->state(); }
    qint64 bytesToWrite() const override { return m_socket->bytesToWrite(); }

    QLocalSocket *socket() const { return m_socket; }

private:
    QLocalSocket *m_socket;
};

Q_DECLARE_METATYPE(QLocalSocket::LocalSocketError)
Q_DECLARE_METATYPE(QLocalSocket::LocalSocketState)

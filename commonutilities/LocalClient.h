#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>

#include <atomic>

class BufferBudget;
class LocalClientHelper;
class LocalSocket;

// Exchanges JSON documents with a local peer. Each document travels as its
// byte count in decimal, a newline, then its JSON text. Documents sent before
// the link is ready wait in a queue and leave in order once it is; documents
// sent after an established link was lost are dropped (and logged) until a new
// link is ready.
class LocalClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QLocalSocket::LocalSocketState state READ state)
public:
    // A body larger than this is refused like an unreadable header.
    static constexpr int kMaxFrameSize = 64 * 1024 * 1024;
    // A header line (the length in decimal) longer than this is refused like
    // an unreadable one, whether or not its end has come.
    static constexpr int kMaxHeaderLine = 32;

    explicit LocalClient(LocalClientHelper *factory, QObject *parent = nullptr);
    ~LocalClient() override;

    void initialize(const QString &serverName);
    void sendDocument(const QJsonDocument &doc);
    // Sends the object with key set to value, as sendDocument would send such
    // a copy of it, without making the copy.
    void sendObjectWith(const QJsonObject &object, const QString &key, const QJsonValue &value);
    QLocalSocket::LocalSocketState state() const;
    bool isReady() const { return m_ready; }
    // The link was ready once and is not now.
    bool isLinkLost() const { return m_lost; }

    // What a server lets each peer make it hold: the largest document it
    // reads, the most bytes waiting to be written to the peer (0: no bound),
    // and a budget that all its links share. A peer that passes one of them
    // is dropped with a log line. The budget is not owned.
    void setMaxFrameSize(int bytes) { m_maxFrameSize = bytes; }
    void setMaxWriteBacklog(qint64 bytes) { m_maxWriteBacklog = bytes; }
    void setBufferBudget(BufferBudget *budget);
    // Bytes held for the peer: a document still arriving and what waits to
    // be written.
    qint64 heldBytes() const;

signals:
    void documentReceived(const QJsonDocument &doc);
    void error(QLocalSocket::LocalSocketError err);
    void disconnected();
    void stateChanged(QLocalSocket::LocalSocketState newState);

protected:
    LocalSocket *socket() const { return m_socket; }
    LocalClientHelper *factory() const { return m_factory; }

private slots:
    void handleError(QLocalSocket::LocalSocketError err);
    void dataAvailable();
    void socketReady(bool isReady);
    void socketDisconnected();

private:
    void setReady();
    // A frame is written as room for its header, then the body; sendFrame
    // puts the header just before the body and sends them in one write.
    static constexpr int kHeaderRoom = 16;
    void sendFrame(QByteArray &frame);
    // Brings the budget up to date; false when the peer was dropped for it.
    bool chargeHeldBytes();
    void dropPeer(const char *reason, qint64 bytes, qint64 limit);

    LocalClientHelper *m_factory;
    LocalSocket *m_socket;
    bool m_awaitingHeader = true;
    int m_expectedLength = 0;
    QByteArray m_partialBody;
    QList<QJsonDocument> m_outgoing;
    bool m_ready = false;
    // Inside the socket's disconnected signal: it is not reset yet.
    bool m_inSocketDisconnected = false;
    std::atomic<bool> m_lost{false};
    int m_maxFrameSize = kMaxFrameSize;
    qint64 m_maxWriteBacklog = 0;
    BufferBudget *m_budget = nullptr;
    qint64 m_charged = 0; // taken from the budget
};

#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QLocalSocket>
#include <QObject>

class LocalClientHelper;
class LocalSocket;

// Exchanges JSON documents with a local peer. Each document travels as its
// byte count in decimal, a newline, then its JSON text. Documents sent before
// the link is ready wait in a queue and leave in order once it is.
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
    QLocalSocket::LocalSocketState state() const;
    bool isReady() const { return m_ready; }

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

private:
    void setReady();

    LocalClientHelper *m_factory;
    LocalSocket *m_socket;
    bool m_awaitingHeader = true;
    int m_expectedLength = 0;
    QByteArray m_partialBody;
    QList<QJsonDocument> m_outgoing;
    bool m_ready = false;
};

#include "LocalClient.h"

#include "BufferBudget.h"
#include "JsonWriter.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "OutsideJson.h"

#include <QDebug>
#include <QPointer>
#include <QThread>

#include <charconv>
#include <cstring>

namespace {
// Bodies are read in pieces of at most this size, so a large announced length
// costs memory only as its bytes actually arrive.
constexpr int kReadChunk = 256 * 1024;
} // namespace

LocalClient::LocalClient(LocalClientHelper *factory, QObject *parent)
    : QObject(parent), m_factory(factory)
{
    qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
    qRegisterMetaType<QLocalSocket::LocalSocketState>("QLocalSocket::LocalSocketState");
    m_socket = m_factory->premadeSocket() ? m_factory->premadeSocket() : m_factory->createSocket();
    m_factory->setParent(this);
    m_socket->setParent(this);
    connect(m_socket, &LocalSocket::disconnected, this, &LocalClient::socketDisconnected);
    connect(m_socket, &LocalSocket::stateChanged, this, &LocalClient::stateChanged);
    connect(m_socket, &LocalSocket::bytesWritten, this, [this] { chargeHeldBytes(); });
    connect(m_socket,
            static_cast<void (LocalSocket::*)(QLocalSocket::LocalSocketError)>(&LocalSocket::error),
            this, &LocalClient::handleError);
}

LocalClient::~LocalClient()
{
    if (m_socket) {
        // The socket must not report into a half-destroyed client.
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
        m_socket = nullptr;
        m_ready = false;
    }
    if (m_budget)
        m_budget->give(m_charged);
}

void LocalClient::initialize(const QString &serverName)
{
    if (m_inSocketDisconnected) {
        // The socket reports its end before it has finished resetting itself:
        // a link opened from inside that report would lose its write buffer
        // when the reset goes on, and the next write would crash. Connect once
        // the socket is done.
        QMetaObject::invokeMethod(
            this, [this, serverName] { initialize(serverName); }, Qt::QueuedConnection);
        return;
    }
    if (m_socket->isOpen() && m_socket->state() == QLocalSocket::ConnectedState) {
        qDebug("[%s] already open, setting ready", __FUNCTION__);
        connect(m_socket, &LocalSocket::readyRead, this, &LocalClient::dataAvailable,
                Qt::UniqueConnection);
        setReady();
        // Bytes may have arrived before anyone listened.
        dataAvailable();
        return;
    }
    qDebug("[%s] not open, pending handshake", __FUNCTION__);
    // A link that ended leaves its device open: it is closed for the new one.
    if (m_socket->isOpen())
        m_socket->close();
    m_socket->connectToServer(serverName);
    connect(m_factory, &LocalClientHelper::socketReady, this, &LocalClient::socketReady,
            Qt::UniqueConnection);
    m_factory->performCustomHandshake(m_socket);
}

void LocalClient::socketReady(bool isReady)
{
    disconnect(m_factory, &LocalClientHelper::socketReady, this, &LocalClient::socketReady);
    if (isReady) {
        qDebug("[%s] handshake success, setting ready", __FUNCTION__);
        connect(m_socket, &LocalSocket::readyRead, this, &LocalClient::dataAvailable,
                Qt::UniqueConnection);
        setReady();
        dataAvailable();
    } else {
        qDebug("[%s] handshake failure", __FUNCTION__);
        handleError(QLocalSocket::OperationError);
    }
}

void LocalClient::socketDisconnected()
{
    // A new link starts with a new stream; what this one held is let go.
    m_awaitingHeader = true;
    m_expectedLength = 0;
    m_partialBody = QByteArray();
    if (m_ready)
        m_lost = true;
    m_ready = false;
    chargeHeldBytes();
    // A receiver may delete this client.
    QPointer<LocalClient> self(this);
    m_inSocketDisconnected = true;
    emit disconnected();
    if (self)
        m_inSocketDisconnected = false;
}

void LocalClient::setBufferBudget(BufferBudget *budget)
{
    if (m_budget)
        m_budget->give(m_charged);
    m_charged = 0;
    m_budget = budget;
    chargeHeldBytes();
}

qint64 LocalClient::heldBytes() const
{
    return m_partialBody.size() + (m_socket ? m_socket->bytesToWrite() : 0);
}

bool LocalClient::chargeHeldBytes()
{
    if (!m_budget)
        return true;
    const qint64 held = m_socket && m_socket->isOpen() ? heldBytes() : 0;
    if (held <= m_charged) {
        m_budget->give(m_charged - held);
        m_charged = held;
        return true;
    }
    if (!m_budget->take(held - m_charged)) {
        dropPeer("the links hold more than their budget", m_budget->used() + held - m_charged,
                 m_budget->limit());
        return false;
    }
    m_charged = held;
    return true;
}

void LocalClient::dropPeer(const char *reason, qint64 bytes, qint64 limit)
{
    qWarning("[LocalClient] dropping the peer: %s (%lld bytes, limit %lld)", reason,
             static_cast<long long>(bytes), static_cast<long long>(limit));
    m_partialBody = QByteArray();
    m_socket->abort();
    chargeHeldBytes();
}

void LocalClient::setReady()
{
    m_ready = true;
    m_lost = false;
    while (!m_outgoing.isEmpty()) {
        qDebug("[%s] sending buffered message", __FUNCTION__);
        sendDocument(m_outgoing.takeFirst());
    }
}

void LocalClient::sendDocument(const QJsonDocument &doc)
{
    // The socket belongs to this object's thread; documents sent from any
    // other thread are handed over to it, in the order they were sent.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, doc] { sendDocument(doc); }, Qt::QueuedConnection);
        return;
    }
    if (!m_ready) {
        if (m_lost) {
            qWarning("[%s] the link is down: document dropped", __FUNCTION__);
            return;
        }
        qDebug("[%s] buffering message", __FUNCTION__);
        m_outgoing.append(doc);
        return;
    }
    QByteArray frame(kHeaderRoom, Qt::Uninitialized);
    JsonWriter::appendIndented(frame, doc);
    sendFrame(frame);
}

void LocalClient::sendObjectWith(const QJsonObject &object, const QString &key,
                                 const QJsonValue &value)
{
    if (QThread::currentThread() != thread() || !m_ready) {
        QJsonObject message = object;
        message.insert(key, value);
        sendDocument(QJsonDocument(message));
        return;
    }
    QByteArray frame(kHeaderRoom, Qt::Uninitialized);
    JsonWriter::appendIndented(frame, object, key, value);
    sendFrame(frame);
}

void LocalClient::sendFrame(QByteArray &frame)
{
    // The header and the body in one write: one system call, and a frame the
    // peer reads whole.
    char header[kHeaderRoom];
    char *const digits =
        std::to_chars(header, header + kHeaderRoom - 1, frame.size() - kHeaderRoom).ptr;
    *digits = '\n';
    const int headerSize = int(digits + 1 - header);
    std::memcpy(frame.data() + kHeaderRoom - headerSize, header, size_t(headerSize));
    frame.remove(0, kHeaderRoom - headerSize);
    m_socket->write(frame);
    if (m_socket->bytesToWrite() > 0)
        m_socket->flush();
    const qint64 waiting = m_socket->bytesToWrite();
    if (m_maxWriteBacklog > 0 && waiting > m_maxWriteBacklog) {
        dropPeer("it does not read what it is sent", waiting, m_maxWriteBacklog);
        return;
    }
    chargeHeldBytes();
}

void LocalClient::handleError(QLocalSocket::LocalSocketError err)
{
    qDebug("local socket error: %d", int(err));
    emit error(err);
}

QLocalSocket::LocalSocketState LocalClient::state() const
{
    return m_socket ? m_socket->state() : QLocalSocket::UnconnectedState;
}

void LocalClient::dataAvailable()
{
    // The receiver of a document may close or delete this client.
    QPointer<LocalClient> self(this);
    while (self && m_socket && m_socket->isOpen()) {
        if (m_awaitingHeader) {
            if (!m_socket->canReadLine()) {
                // A peer that never ends its header line must not fill memory.
                const bool overlong = m_socket->bytesAvailable() > kMaxHeaderLine;
                // A pipe's reader thread may have queued the line's end since
                // the first look.
                if (m_socket->canReadLine())
                    continue;
                if (overlong) {
                    qWarning("Failed to parse invoke line");
                    m_socket->close();
                }
                return;
            }
            // Read with a bound: an unbounded read sizes its buffer for a
            // whole chunk of the socket's buffer, for every frame. A line cut
            // at the bound is longer than any header and is refused below.
            const QByteArray line = m_socket->readLine(kMaxHeaderLine + 3);
            bool ok = false;
            const int length = line.trimmed().toInt(&ok, 10);
            // A negative length could never be completed, and no length needs
            // a longer line: treat them like a header that is not a number.
            if (!ok || length < 0 || line.size() > kMaxHeaderLine + 1) {
                qWarning("Failed to parse invoke line");
                m_socket->close();
                return;
            }
            if (length > m_maxFrameSize) {
                dropPeer("its document is too large", length, m_maxFrameSize);
                return;
            }
            m_expectedLength = length;
            if (length != 0)
                m_awaitingHeader = false;
            continue;
        }

        const QByteArray piece = m_socket->read(qMin(m_expectedLength, kReadChunk));
        m_expectedLength -= piece.size();
        if (m_expectedLength > 0) {
            if (piece.isEmpty())
                return;
            m_partialBody += piece;
            if (!chargeHeldBytes())
                return;
            continue;
        }

        m_awaitingHeader = true;
        const QByteArray text = m_partialBody.isEmpty() ? piece : m_partialBody + piece;
        m_partialBody = QByteArray();
        chargeHeldBytes();
        OutsideJson::ParseError parseError;
        const QJsonDocument doc = OutsideJson::parse(text, &parseError);
        if (parseError.repeatedKey)
            continue; // refused and logged; the frames around it are whole
        if (doc.isNull()) {
            qWarning("Json parse error %s", qUtf8Printable(parseError.text));
            m_socket->close();
            return;
        }
        emit documentReceived(doc);
    }
}

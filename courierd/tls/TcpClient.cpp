/*
 * Reads length-prefixed frames from one TLS connection on the server side. init() takes over a
 * connected descriptor, sets up TLS and starts the handshake; after that, socket and timer signals
 * drive the rest. handleDataInput() fills m_buffer until m_received reaches m_required, then
 * handleHeader() or handlePayload() sets the next target. Time-outs, oversized frames and failed
 * reads end in close().
 */
#include "TcpClient.h"

#include <QDebug>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QtEndian>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include "RequiredSslCiphers.h"

namespace {

// The private key as a native handle for Qt, read by OpenSSL (any key type).
QSslKey readPrivateKey(const QByteArray &keyPem)
{
    // The BIO reads keyPem's bytes in place, without a copy, so it must be freed before keyPem
    // goes away.
    BIO *bio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    if (!bio)
        return QSslKey();
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        return QSslKey();
    // Qt takes the key over.
    return QSslKey(reinterpret_cast<Qt::HANDLE>(key), QSsl::PrivateKey);
}

} // namespace

TcpClient::TcpClient(QObject *parent, Courierd::PlatformIntegration *platform)
    : QObject(parent), m_platform(platform)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TcpClient::onTimeout);
}

TcpClient::~TcpClient() = default;

bool TcpClient::init(const QByteArray &certificatePem, const QByteArray &keyPem, qintptr descriptor,
                     const TcpLinkTimeouts &timeouts)
{
    m_timeouts = timeouts;
    m_socket = new QSslSocket(this);
    // On success m_socket owns the descriptor and closes it, even when a later step of init()
    // returns false; only on failure here is it still ours to close.
    if (!m_socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                       QIODevice::ReadWrite)) {
        qDebug() << "Cannot take the accepted socket:" << m_socket->errorString();
        ::close(int(descriptor));
        return false;
    }

    QSslConfiguration configuration = m_socket->sslConfiguration();
    // TLS 1.2 only: the suites below are TLS 1.2 suites, and TLS 1.3 would
    // bring suites of its own whatever the list says.
    configuration.setProtocol(QSsl::TlsV1_2);
    QList<QSslCipher> ciphers;
    for (const QString &name : RequiredSslCiphers::required()) {
        // A name the TLS backend does not know gives a null cipher and is left out.
        const QSslCipher cipher(name);
        if (!cipher.isNull())
            ciphers << cipher;
    }
    configuration.setCiphers(ciphers);
    configuration.setSslOption(QSsl::SslOptionDisableServerNameIndication, true);

    const QSslCertificate certificate(certificatePem, QSsl::Pem);
    if (certificate.isNull()) {
        qDebug("The link's certificate is unusable");
        return false;
    }
    configuration.setLocalCertificate(certificate);
    const QSslKey key = readPrivateKey(keyPem);
    if (key.isNull()) {
        qDebug("The link's private key is unusable");
        return false;
    }
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_socket->setSslConfiguration(configuration);

    m_buffer.resize(HeaderSize);
    m_received = 0;
    m_required = HeaderSize;
    m_state = ReadState::Header;

    connect(m_socket, &QAbstractSocket::errorOccurred, this, &TcpClient::errorCallback);
    connect(m_socket, &QSslSocket::encrypted, this, &TcpClient::onEncrypted);
    connect(m_socket, &QAbstractSocket::disconnected, this, &TcpClient::close);
    qDebug("Starting in server mode");
    m_timer.start(m_timeouts.handshakeTimeout);
    m_socket->startServerEncryption();
    connect(m_socket, &QIODevice::readyRead, this, &TcpClient::handleDataInput);
    return true;
}

void TcpClient::close()
{
    if (m_closed)
        return;
    // Set before disconnectFromHost(), which may emit disconnected at once and so call close()
    // again; the flag stops that second call, and closed is emitted once.
    m_closed = true;
    m_timer.stop();
    if (m_socket)
        m_socket->disconnectFromHost();
    emit closed(*this);
}

void TcpClient::errorCallback(QAbstractSocket::SocketError error)
{
    emit onTcpClientConnect(this, false);
    qDebug() << "Socket error " << error;
    qDebug() << "SSL Errors are " << m_socket->sslHandshakeErrors();
}

void TcpClient::onEncrypted()
{
    // Restarting the timer replaces the handshake's limit with the idle one.
    m_timer.start(m_timeouts.idleTimeout);
}

void TcpClient::onTimeout()
{
    qDebug("Closing a TLS link: %s", m_socket && m_socket->isEncrypted()
                                         ? "nothing received within the idle time"
                                         : "no handshake within the time allowed");
    close();
}

void TcpClient::handleDataInput()
{
    while (!m_closed && m_socket->bytesAvailable() > 0) {
        // Asks only for what the current part still lacks, so a header read never swallows payload
        // bytes. A frame with a 5-byte payload takes a target of 6, then one of 5, each possibly
        // over several reads.
        const qint64 count = m_socket->read(m_buffer.data() + m_received, m_required - m_received);
        qDebug() << "Received " << count << " bytes";
        if (count == 0 || (count < 0 && m_socket->error() != QAbstractSocket::TemporaryError)) {
            qDebug("Closing connection due to recv value");
            close();
            return;
        }
        if (count < 0)
            return;
        // Any bytes count as activity, even part of a frame.
        m_timer.start(m_timeouts.idleTimeout);
        m_received += int(count);
        if (m_received < m_required)
            continue;
        if (m_state == ReadState::Header)
            handleHeader();
        else
            handlePayload();
    }
}

void TcpClient::handleHeader()
{
    qDebug("Reading header");
    const auto *header = reinterpret_cast<const uchar *>(m_buffer.constData());
    const quint32 length = qFromBigEndian<quint32>(header);
    m_type = qFromBigEndian<quint16>(header + 4);
    qDebug() << "Bytes required: " << length;
    // Checked before the casts to int below: 1048576 bytes still pass, 1048577 close the link.
    if (length > MaxPayload) {
        qWarning("Refusing a frame of %u bytes (type %u): more than %u", length, unsigned(m_type),
                 MaxPayload);
        close();
        return;
    }
    // Only ever grows, so there is always room for the next header.
    if (int(length) > m_buffer.size())
        m_buffer.resize(int(length));
    m_required = int(length);
    m_received = 0;
    m_state = ReadState::Payload;
    // An empty payload is handed on now: with m_required at 0 the loop would read 0 bytes and take
    // that for the end of the connection.
    if (length == 0)
        handlePayload();
}

void TcpClient::handlePayload()
{
    const QString text = QString::fromUtf8(m_buffer.constData(), m_required);
    qDebug("Handling data: %d bytes, type %u", m_required, unsigned(m_type));
    // Ready for the next header before the signal goes out, so a receiver that re-enters
    // handleDataInput() finds a consistent state; text already holds its own copy.
    m_state = ReadState::Header;
    m_received = 0;
    m_required = HeaderSize;
    emit onMessageProcessed(*this, text, m_type);
}

/*
 * Presents a libcurl transfer as a QNetworkReply. canCarry() tells which requests fit; the
 * constructor then copies the request, its TLS material and its cookies into a job and gives that
 * to the engine. The job's notices arrive on the transfer thread and are queued to sync(), which
 * turns the job's running totals into the signals of a network reply and ends in finish(). Body
 * bytes do not pass through sync(): readData() takes them straight from the job.
 */
#include "FileTransferReply.h"

#include "FileTransferEngine.h"

#include <QFileDevice>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <curl/curl.h>

#include <fcntl.h>

namespace {

constexpr qint64 kProgressIntervalMs = 100;

// The error the network access manager gives an answer with this status.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // Reached by statuses without a case of their own: 502 becomes UnknownServerError, 422
        // UnknownContentError, and 200 or 304 no error.
        if (status >= 500)
            return QNetworkReply::UnknownServerError;
        return status >= 400 ? QNetworkReply::UnknownContentError : QNetworkReply::NoError;
    }
}

// Results without a case, such as the write error that ends a transfer with too large a header,
// come out as UnknownNetworkError.
QNetworkReply::NetworkError errorOfResult(int result)
{
    switch (result) {
    case CURLE_OK:
        return QNetworkReply::NoError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return QNetworkReply::ConnectionRefusedError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_ABORTED_BY_CALLBACK:
        return QNetworkReply::OperationCanceledError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return QNetworkReply::ProtocolUnknownError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The texts stand one after another, the form in which libcurl takes several trusted certificates.
QByteArray pemOf(const QList<QSslCertificate> &certificates)
{
    QByteArray pem;
    for (const QSslCertificate &certificate : certificates)
        pem += certificate.toPem();
    return pem;
}

// Without the attribute a request counts as not following redirections.
bool followsRedirections(const QNetworkRequest &request)
{
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    return policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy;
}

} // namespace

bool FileTransferReply::canCarry(QNetworkAccessManager::Operation operation,
                                 const QNetworkRequest &request, QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme().toLower();
    const bool https = scheme == QLatin1String("https");
    if (!https && scheme != QLatin1String("http"))
        return false;
    // The phone is reached by its address. A name would have libcurl resolve
    // it on a thread that holds a socket pair a child process could inherit.
    if (QHostAddress(request.url().host()).isNull())
        return false;
    // With no configuration of its own a request would use the process's,
    // and with it the system's certificates: left to the network manager.
    if (https && request.sslConfiguration().isNull())
        return false;
    // A key libcurl cannot be handed as PEM text stays with Qt, which holds it.
    if (https && !request.sslConfiguration().privateKey().isNull() &&
        request.sslConfiguration().privateKey().algorithm() == QSsl::Opaque)
        return false;
    // The job sets up neither redirections nor a time limit, so a request asking for either is
    // declined.
    if (followsRedirections(request) || request.transferTimeout() > 0)
        return false;
    if (operation == QNetworkAccessManager::GetOperation)
        return !outgoingData;
    // The transfer thread reads at positions through a descriptor, which a sequential device or
    // one without a handle cannot give.
    const auto *file = qobject_cast<const QFileDevice *>(outgoingData);
    return operation == QNetworkAccessManager::PutOperation && file && file->isReadable() &&
           !file->isSequential() && file->handle() >= 0;
}

FileTransferReply::FileTransferReply(const std::shared_ptr<FileTransferEngine> &engine,
                                     QNetworkAccessManager::Operation operation,
                                     const QNetworkRequest &request, QIODevice *outgoingData,
                                     QNetworkCookieJar *cookieJar, QObject *parent)
    : QNetworkReply(parent), m_engine(engine), m_cookieJar(cookieJar)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly);

    FileTransferJob::Setup setup;
    setup.url = request.url().toEncoded();
    // libcurl writes these itself from the URL and the upload's size; the request's own could
    // contradict what is really sent.
    static const QList<QByteArray> managedByTransfer{"host", "content-length", "transfer-encoding",
                                                     "expect", "connection"};
    bool hasAgent = false;
    bool hasCookie = false;
    for (const QByteArray &name : request.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (managedByTransfer.contains(lower))
            continue;
        hasAgent = hasAgent || lower == "user-agent";
        hasCookie = hasCookie || lower == "cookie";
        setup.headers.append(name + ": " + request.rawHeader(name));
    }
    // libcurl names no user agent by default; this is the one the network access manager sends.
    if (!hasAgent)
        setup.headers.append("User-Agent: Mozilla/5.0");
    // A missing attribute reads as 0, which is Automatic, so cookies are loaded unless the request
    // says Manual.
    const bool loadCookies =
        request.attribute(QNetworkRequest::CookieLoadControlAttribute).toInt() !=
        QNetworkRequest::Manual;
    if (!hasCookie && loadCookies && m_cookieJar) {
        QList<QByteArray> pairs;
        for (const QNetworkCookie &cookie : m_cookieJar->cookiesForUrl(url()))
            pairs.append(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
        if (!pairs.isEmpty())
            setup.headers.append("Cookie: " + pairs.join("; "));
    }

    const QSslConfiguration tls = request.sslConfiguration();
    if (!tls.isNull()) {
        // AutoVerifyPeer counts as verifying, as it does for Qt's client sockets.
        setup.verifyPeer = tls.peerVerifyMode() != QSslSocket::VerifyNone &&
                           tls.peerVerifyMode() != QSslSocket::QueryPeer;
        setup.trustedPem = pemOf(tls.caCertificates());
        if (!tls.localCertificate().isNull() && !tls.privateKey().isNull()) {
            setup.certificatePem = tls.localCertificate().toPem();
            setup.privateKeyPem = tls.privateKey().toPem();
        }
    }

    QString failure;
    if (operation == QNetworkAccessManager::PutOperation) {
        auto *file = qobject_cast<QFileDevice *>(outgoingData);
        // A descriptor of its own: the file's owner may close it before the
        // transfer thread lets go.
        setup.uploadFd = file ? ::fcntl(file->handle(), F_DUPFD_CLOEXEC, 0) : -1;
        // Sends from the file's current position to its end: at 200 of 1000 bytes, 800 go out.
        setup.uploadOffset = file ? file->pos() : 0;
        setup.uploadSize = file ? file->size() - file->pos() : 0;
        m_uploadSize = setup.uploadSize;
        if (setup.uploadFd < 0)
            failure = QStringLiteral("cannot read the file to send");
    }

    // Runs on the transfer thread under the job's lock, so it only queues sync() for the reply's
    // own thread. The bare this holds because the destructor cancels the job first.
    auto notify = [this] {
        QMetaObject::invokeMethod(this, &FileTransferReply::sync, Qt::QueuedConnection);
    };
    // Made even when the file failed, since the other methods use m_job without a test.
    m_job = std::make_shared<FileTransferJob>(std::move(setup), notify);
    if (!failure.isEmpty()) {
        m_job->cancel();
        // Queued, so that the caller has the reply and can connect to its signals before it fails.
        QMetaObject::invokeMethod(
            this, [this, failure] { finish(UnknownContentError, failure); }, Qt::QueuedConnection);
        return;
    }
    engine->start(m_job);
}

FileTransferReply::~FileTransferReply()
{
    m_job->cancel();
    // The engine may be gone before its replies, so it is looked up at each use.
    if (const auto engine = m_engine.lock())
        engine->wake();
}

void FileTransferReply::abort()
{
    if (isFinished())
        return;
    m_job->cancel();
    if (const auto engine = m_engine.lock())
        engine->wake();
    // The base version is called because this class's close() leads back to abort(), and the reply
    // is not finished yet.
    QNetworkReply::close();
    finish(OperationCanceledError, QStringLiteral("Operation canceled"));
}

// A finished reply is left open, so its unread body can still be read.
void FileTransferReply::close()
{
    abort();
}

qint64 FileTransferReply::bytesAvailable() const
{
    if (!isOpen())
        return 0;
    return QNetworkReply::bytesAvailable() + m_job->bufferedBytes();
}

// Qt's 0 for no limit turns into the job's cap of 16 MiB on unread data.
void FileTransferReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    m_job->setReadLimit(size);
}

qint64 FileTransferReply::readData(char *data, qint64 maxSize)
{
    bool resume = false;
    const qint64 taken = m_job->takeBody(data, maxSize, resume);
    // takeBody() only notes the request; the pause is lifted on the transfer thread.
    if (resume) {
        if (const auto engine = m_engine.lock())
            engine->wake();
    }
    // An empty buffer means nothing yet while the transfer runs (0) and the end of the body after
    // it (-1).
    if (taken == 0 && isFinished())
        return -1;
    return taken;
}

// One call may stand for many notices, so it compares the totals with those last reported. The
// response goes out before the body it describes, and the end comes last. A slot may abort the
// reply in between; finish() then returns at once.
void FileTransferReply::sync()
{
    if (isFinished())
        return;
    const FileTransferJob::Update update = m_job->takeUpdate();
    if (update.sent != m_sent && m_uploadSize > 0) {
        m_sent = update.sent;
        emit uploadProgress(m_sent, m_uploadSize);
    }
    if (update.hasResponse)
        takeResponse(update.response);
    if (update.received != m_received) {
        m_received = update.received;
        emit readyRead();
        emitDownloadProgress(m_received, false);
    }
    if (!update.finished)
        return;
    // Asked before the result, which in this case is only a write error.
    if (update.unreadTooLarge) {
        finish(UnknownContentError, QStringLiteral("more than 16 MiB of the answer waited unread"));
    } else if (update.result != CURLE_OK) {
        finish(errorOfResult(update.result), update.errorText);
    } else {
        // libcurl counts an answer such as 404 as a success, so the status is judged here: 404
        // with the reason "Not Found" gives ContentNotFoundError and "the server answered 404 Not
        // Found".
        const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const NetworkError error = errorOfStatus(status);
        const QString text =
            error == NoError
                ? QString()
                : QStringLiteral("the server answered %1 %2")
                      .arg(status)
                      .arg(attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        finish(error, text);
    }
}

void FileTransferReply::takeResponse(const FileTransferResponse &response)
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, response.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromUtf8(response.reason));
    for (const auto &field : response.headers) {
        // Repeated fields join as the network manager joins them.
        QByteArray value = rawHeader(field.first);
        // Two Via fields a and b become "a, b". Cookies are parted by line breaks, since their
        // dates contain commas.
        if (!value.isEmpty())
            value += field.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        setRawHeader(field.first, value + field.second);
    }
    // Qt's progress signals show an unknown total as -1.
    m_announcedSize = header(QNetworkRequest::ContentLengthHeader).isValid()
                          ? header(QNetworkRequest::ContentLengthHeader).toLongLong()
                          : -1;
    const bool saveCookies =
        request().attribute(QNetworkRequest::CookieSaveControlAttribute).toInt() !=
        QNetworkRequest::Manual;
    const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    if (saveCookies && m_cookieJar && !cookies.isEmpty())
        m_cookieJar->setCookiesFromUrl(cookies, url());
    emit metaDataChanged();
}

// Lets one signal through per 100 ms: with news at 0, 40 and 120 ms, the one at 40 is skipped. The
// forced call from finish() makes sure the last total of a successful transfer is told.
void FileTransferReply::emitDownloadProgress(qint64 received, bool always)
{
    if (!always && m_downloadProgressTimer.isValid() &&
        m_downloadProgressTimer.elapsed() < kProgressIntervalMs)
        return;
    m_downloadProgressTimer.start();
    emit downloadProgress(received, m_announcedSize);
}

void FileTransferReply::finish(NetworkError error, const QString &text)
{
    if (isFinished())
        return;
    if (error != NoError) {
        setError(error, text);
        emit errorOccurred(error);
    }
    // Set before the closing signals, so that a slot reading there gets -1 once the body is used
    // up.
    setFinished(true);
    if (error == NoError)
        emitDownloadProgress(m_received, true);
    emit readChannelFinished();
    emit finished();
}

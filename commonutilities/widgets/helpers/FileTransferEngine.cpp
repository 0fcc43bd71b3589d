/*
 * Runs HTTP transfers on one thread of its own, which drives libcurl's multi handle. A job is
 * queued by start(), gets its handle in run() and from then on is filled by libcurl's callbacks;
 * the reading side collects news with takeUpdate() and body bytes with takeBody(). The engine's
 * mutex guards the queue and the quit flag, while a job's mutex guards what its two sides share.
 * Resuming and cancelling are requests left in the job for the transfer thread, so whoever leaves
 * one also calls wake() to have it seen at once.
 */
#include "FileTransferEngine.h"

#include <QDebug>

#include <curl/curl.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// The body waits in chunks of this size, reused from one to the next.
constexpr qint64 kChunkSize = 256 * 1024;
// What may wait unread when the reader set no limit: beyond it the transfer ends.
constexpr qint64 kUnreadCap = 16 << 20;
// The status line and header fields of one answer, at the most.
constexpr qint64 kMaxHeaderBytes = 256 * 1024;
// libcurl's socket buffer for each direction.
constexpr long kBufferSize = 256 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Close-on-exec is set as the socket is made, which leaves no moment for a child process to
// inherit it. A failed socket() gives -1, which libcurl reads as no socket.
curl_socket_t openSocket(void *, curlsocktype, curl_sockaddr *address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The descriptors open now, by number, with what they refer to.
std::map<int, std::pair<dev_t, ino_t>> openDescriptors()
{
    std::map<int, std::pair<dev_t, ino_t>> found;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat info;
        // The entries "." and ".." fail the number test; an entry whose descriptor has closed
        // meanwhile fails fstat.
        if (end == entry->d_name || *end != '\0' || fd == own || ::fstat(int(fd), &info) != 0)
            continue;
        found[int(fd)] = {info.st_dev, info.st_ino};
    }
    ::closedir(dir);
    return found;
}

// A multi handle whose descriptors a child process does not inherit: libcurl
// 7.88 opens the socket pair that wakes a multi handle without close-on-exec,
// so the local sockets that appear while it is made get the flag here.
CURLM *newMultiHandle()
{
    const auto before = openDescriptors();
    CURLM *multi = curl_multi_init();
    for (const auto &entry : openDescriptors()) {
        const auto old = before.find(entry.first);
        // The same number with another device or inode was closed and opened again in between, so
        // it counts as new.
        if (old != before.end() && old->second == entry.second)
            continue;
        struct stat info;
        int domain = 0;
        socklen_t length = sizeof domain;
        const int flags = ::fcntl(entry.first, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC) && ::fstat(entry.first, &info) == 0 &&
            S_ISSOCK(info.st_mode) &&
            ::getsockopt(entry.first, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            domain == AF_UNIX)
            ::fcntl(entry.first, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

} // namespace

size_t FileTransferJob::headerCallback(char *data, size_t size, size_t count, void *job)
{
    return static_cast<FileTransferJob *>(job)->onHeaderLine(data, size * count);
}

size_t FileTransferJob::bodyCallback(char *data, size_t size, size_t count, void *job)
{
    return static_cast<FileTransferJob *>(job)->onBody(data, size * count);
}

size_t FileTransferJob::uploadCallback(char *data, size_t size, size_t count, void *job)
{
    return static_cast<FileTransferJob *>(job)->onUploadData(data, size * count);
}

// libcurl rewinds an upload to send it again on a fresh connection when the
// one it reused turned out closed.
int FileTransferJob::seekCallback(void *job, curl_off_t offset, int origin)
{
    auto *self = static_cast<FileTransferJob *>(job);
    if (origin != SEEK_SET || offset < 0 || offset > self->m_setup.uploadSize)
        return CURL_SEEKFUNC_CANTSEEK;
    // libcurl counts from the start of the body, not of the file: with an uploadOffset of 1000, a
    // rewind to 0 sets the position to 1000.
    self->m_uploadPosition = self->m_setup.uploadOffset + qint64(offset);
    return CURL_SEEKFUNC_OK;
}

int FileTransferJob::progressCallback(void *job, curl_off_t, curl_off_t, curl_off_t,
                                      curl_off_t sent)
{
    return static_cast<FileTransferJob *>(job)->onProgress(qint64(sent));
}

FileTransferJob::FileTransferJob(Setup setup, std::function<void()> notify)
    : m_setup(std::move(setup)), m_uploadPosition(m_setup.uploadOffset), m_notify(std::move(notify))
{
}

FileTransferJob::~FileTransferJob()
{
    // The handle goes first, since it still refers to the header list.
    if (m_handle)
        curl_easy_cleanup(m_handle);
    curl_slist_free_all(m_headerList);
    if (m_setup.uploadFd >= 0)
        ::close(m_setup.uploadFd);
}

bool FileTransferJob::makeHandle(QString &error)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        error = QStringLiteral("cannot set up the transfer");
        return false;
    }
    // Kept at once, so that the destructor frees the handle however the setup ends.
    m_handle = curl;
    curl_slist *headers = nullptr;
    for (const QByteArray &header : qAsConst(m_setup.headers)) {
        // A line break would start a header (or a request) of its own.
        if (header.contains('\r') || header.contains('\n') || header.contains('\0')) {
            qWarning("[%s] a header holding a line break is left out", __FUNCTION__);
            continue;
        }
        headers = curl_slist_append(headers, header.constData());
    }
    // No "Expect: 100-continue" wait before an upload's body.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl does not copy the list, so the job holds it until its handle is gone.
    m_headerList = headers;

    bool ok = curl_easy_setopt(curl, CURLOPT_URL, m_setup.url.constData()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // run() gets back from a finished handle to its job through this pointer.
    curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // The caller chose a direct connection: no proxy from the environment either.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bodyCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default, and onProgress() is one of the places where a running
    // transfer notices a cancel.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
    if (m_setup.uploadFd >= 0) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, uploadCallback);
        curl_easy_setopt(curl, CURLOPT_READDATA, this);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekCallback);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(m_setup.uploadSize));
    }

    // Trust rests on the given certificates alone, not on the system's; the
    // phone is reached by an address its certificate does not name, so the
    // name is not compared.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_setup.verifyPeer ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
    auto setBlob = [&](CURLoption option, QByteArray &pem) {
        if (pem.isEmpty())
            return true;
        curl_blob blob{pem.data(), size_t(pem.size()), CURL_BLOB_COPY};
        const bool set = curl_easy_setopt(curl, option, &blob) == CURLE_OK;
        pem.fill('\0'); // libcurl keeps its own copy
        pem.clear();
        return set;
    };
    ok = ok && setBlob(CURLOPT_CAINFO_BLOB, m_setup.trustedPem);
    if (!m_setup.certificatePem.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
        ok = ok && setBlob(CURLOPT_SSLCERT_BLOB, m_setup.certificatePem) &&
             setBlob(CURLOPT_SSLKEY_BLOB, m_setup.privateKeyPem);
    }
    // Reaches the key when setBlob did not, because an earlier option failed or no certificate
    // came with it; otherwise the text is already empty.
    m_setup.privateKeyPem.fill('\0');
    if (!ok)
        error = QStringLiteral("cannot set up the transfer to %1")
                    .arg(QString::fromUtf8(m_setup.url.left(200)));
    return ok;
}

// Gathers an answer line by line in m_incoming, which needs no lock as only the transfer thread
// touches it; the finished header is copied to m_response under the lock.
size_t FileTransferJob::onHeaderLine(const char *data, size_t size)
{
    m_headerBytes += qint64(size);
    if (m_headerBytes > kMaxHeaderBytes)
        return 0; // ends the transfer
    QByteArray line(data, int(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 200 OK": a new answer begins (a 100 Continue came before it).
        m_incoming = FileTransferResponse();
        // Here first is 8 and second 12, so the status is the 3 characters from 9 and the reason
        // starts at 13. Without a reason second is -1 and the status takes the rest of the line.
        const int first = line.indexOf(' ');
        const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        m_incoming.status = line.mid(first + 1, second < 0 ? -1 : second - first - 1).toInt();
        if (second > 0)
            m_incoming.reason = line.mid(second + 1);
        return size;
    }
    if (!line.isEmpty()) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            m_incoming.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        return size;
    }
    // The blank line ends the header; an interim answer is followed by another.
    if (m_incoming.status >= 200) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_response = m_incoming;
        m_hasResponse = true;
        notifyLocked();
    }
    return size;
}

size_t FileTransferJob::onBody(const char *data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled)
        return 0;
    // The test comes before the bytes are added, so one delivery may take the buffer past the
    // limit. On a pause libcurl keeps these bytes and hands them over again later, so nothing is
    // stored or counted now.
    if (m_readLimit > 0 && m_buffered >= m_readLimit) {
        m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (m_readLimit == 0 && m_buffered + qint64(size) > kUnreadCap) {
        // Returning 0 reaches complete() as a plain write error; the flag tells the real reason.
        m_unreadTooLarge = true;
        return 0;
    }
    qint64 done = 0;
    while (done < qint64(size)) {
        // With 262000 bytes used in the tail, a delivery of 1000 puts 144 there and 856 in a new
        // chunk.
        if (m_chunks.empty() || m_chunks.back().used == kChunkSize) {
            if (!m_spare.empty()) {
                m_chunks.push_back(std::move(m_spare.back()));
                m_spare.pop_back();
            } else {
                m_chunks.push_back(Chunk{std::make_unique<char[]>(kChunkSize), 0});
            }
            m_chunks.back().used = 0;
        }
        Chunk &tail = m_chunks.back();
        const qint64 take = std::min(qint64(size) - done, kChunkSize - tail.used);
        std::memcpy(tail.data.get() + tail.used, data + done, size_t(take));
        tail.used += take;
        done += take;
    }
    m_buffered += qint64(size);
    m_received += qint64(size);
    notifyLocked();
    return size;
}

size_t FileTransferJob::onUploadData(char *data, size_t size)
{
    if (isCancelled())
        return CURL_READFUNC_ABORT;
    // The end is fixed by the setup, even if the file grows: offset 100 and size 50 with the
    // position at 130 leave 20 bytes. At the end 0 is returned, which tells libcurl the body is
    // complete.
    const qint64 left = m_setup.uploadOffset + m_setup.uploadSize - m_uploadPosition;
    const size_t wanted = size_t(std::min<qint64>(qint64(size), left));
    if (wanted == 0)
        return 0;
    // pread leaves the file offset alone, which this descriptor may share with the one it was
    // duplicated from.
    ssize_t got;
    do
        got = ::pread(m_setup.uploadFd, data, wanted, off_t(m_uploadPosition));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        qWarning("[%s] cannot read the file: %s", __FUNCTION__, std::strerror(errno));
        return CURL_READFUNC_ABORT;
    }
    m_uploadPosition += got;
    return size_t(got);
}

int FileTransferJob::onProgress(qint64 sent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled)
        return 1;
    // The total is stored at each change, but notices are spaced 100 ms apart; reaching uploadSize
    // is told at once, so the last step is not swallowed.
    if (sent != m_sent) {
        m_sent = sent;
        const auto now = std::chrono::steady_clock::now();
        if (sent == m_setup.uploadSize || now - m_lastProgressNotice >= kProgressInterval) {
            m_lastProgressNotice = now;
            notifyLocked();
        }
    }
    return 0;
}

// Called when the handle has left the multi handle or never joined it. libcurl's own message is
// preferred; the general text of the result fills in when the buffer is empty.
void FileTransferJob::complete(int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
    m_result = result;
    m_errorText = QString::fromUtf8(m_errorBuffer);
    if (m_errorText.isEmpty() && result != CURLE_OK)
        m_errorText = QString::fromUtf8(curl_easy_strerror(CURLcode(result)));
    notifyLocked();
}

bool FileTransferJob::isCancelled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

// Clears both flags before run() resumes the handle: curl_easy_pause() may deliver held bytes at
// once, and onBody() must then be able to pause again.
bool FileTransferJob::takeResume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_resumeRequested)
        return false;
    m_resumeRequested = false;
    m_paused = false;
    return true;
}

// The caller holds m_mutex, and m_notify runs under it: it must not call a locking method of this
// job, or the thread would wait for itself. While a notice is pending further changes are silent,
// as takeUpdate() will see them all together.
void FileTransferJob::notifyLocked()
{
    if (m_notifyPending || !m_notify)
        return;
    m_notifyPending = true;
    m_notify();
}

FileTransferJob::Update FileTransferJob::takeUpdate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared under the same lock as the copy, so a change after it causes a new notice and none
    // falls between.
    m_notifyPending = false;
    Update update;
    if (m_hasResponse && !m_responseTaken) {
        update.hasResponse = true;
        update.response = m_response;
        m_responseTaken = true;
    }
    update.received = m_received;
    update.sent = m_sent;
    update.finished = m_finished;
    update.result = m_result;
    update.errorText = m_errorText;
    update.unreadTooLarge = m_unreadTooLarge;
    return update;
}

qint64 FileTransferJob::takeBody(char *data, qint64 maxSize, bool &resume)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    qint64 done = 0;
    while (done < maxSize && !m_chunks.empty()) {
        Chunk &front = m_chunks.front();
        const qint64 take = std::min(maxSize - done, front.used - m_head);
        std::memcpy(data + done, front.data.get() + m_head, size_t(take));
        done += take;
        m_head += take;
        // A chunk read to its end that cannot grow any more is recycled. With no read limit it is
        // kept while at most 4 are spare, so up to 5 chunks, 1.25 MiB, stay at hand.
        if (m_head == front.used && (m_chunks.size() > 1 || front.used == kChunkSize)) {
            // Keep enough chunks for what may wait, so that the next ones cost nothing.
            if (qint64(m_spare.size()) * kChunkSize <= std::max(m_readLimit, 4 * kChunkSize))
                m_spare.push_back(std::move(front));
            m_chunks.pop_front();
            m_head = 0;
        } else if (m_head == front.used) {
            // The only chunk, not yet full, stays: onBody() goes on filling it behind m_head.
            // Without leaving the loop here it would spin, as there is nothing more to read.
            break;
        }
    }
    m_buffered -= done;
    resume = false;
    // The transfer resumes at half the limit rather than just below it, which avoids a stop and
    // start per read: with 1 MiB allowed, once 512 KiB or less wait. m_resumeRequested keeps
    // further reads from asking again until run() has acted.
    if (m_paused && !m_resumeRequested && m_buffered <= m_readLimit / 2) {
        m_resumeRequested = true;
        resume = true;
    }
    return done;
}

qint64 FileTransferJob::bufferedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffered;
}

// Negative values count as 0. A paused transfer does not go on by this alone; the next takeBody()
// weighs the new limit.
void FileTransferJob::setReadLimit(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readLimit = std::max<qint64>(0, bytes);
}

// Because notices run under the same mutex, none is in progress or can follow once this returns,
// and the object they refer to may go. The transfer itself stops later, on its own thread.
void FileTransferJob::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    m_notify = nullptr;
}

FileTransferEngine::FileTransferEngine()
{
    // A static runs the global setup once per process, however many engines are made, and keeps
    // its result.
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialized) {
        qWarning("[%s] libcurl did not start", __FUNCTION__);
        return;
    }
    m_multi = newMultiHandle();
    if (!m_multi) {
        qWarning("[%s] libcurl did not start", __FUNCTION__);
        return;
    }
    // Started last, since run() uses m_multi from its first step.
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "FileTransfers");
}

FileTransferEngine::~FileTransferEngine()
{
    if (!m_multi)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    // The flag is set before the wake-up, and the thread is joined before the multi handle it uses
    // is freed.
    curl_multi_wakeup(m_multi);
    m_thread.join();
    curl_multi_cleanup(m_multi);
}

void FileTransferEngine::start(const std::shared_ptr<FileTransferJob> &job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming.push_back(job);
    }
    wake();
}

// curl_multi_wakeup() may be called from other threads, and a call made while the thread is not
// waiting ends its next wait at once, so no request is lost in between.
void FileTransferEngine::wake()
{
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

// job may be a reference into m_running, so the erase, which ends or reuses that element, comes
// last. It may also drop the last owner, whose destructor cleans up the handle; that must have
// left the multi handle before.
void FileTransferEngine::finish(const std::shared_ptr<FileTransferJob> &job, int result)
{
    curl_multi_remove_handle(m_multi, job->m_handle);
    job->complete(result);
    m_running.erase(std::find(m_running.begin(), m_running.end(), job));
}

void FileTransferEngine::run()
{
    CURLM *multi = m_multi;
    for (;;) {
        std::vector<std::shared_ptr<FileTransferJob>> incoming;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_quit)
                break;
            incoming.swap(m_incoming);
        }
        for (const auto &job : incoming) {
            QString error;
            if (!job->makeHandle(error) ||
                curl_multi_add_handle(multi, job->m_handle) != CURLM_OK) {
                qWarning("[%s] %s", __FUNCTION__, qUtf8Printable(error));
                job->complete(CURLE_FAILED_INIT);
                continue;
            }
            m_running.push_back(job);
        }
        // A copy is walked because finish() erases from m_running. Being ahead of
        // curl_multi_perform(), the check also stops a job cancelled in the queue before it
        // connects.
        for (const auto &job : std::vector<std::shared_ptr<FileTransferJob>>(m_running)) {
            if (job->isCancelled())
                finish(job, CURLE_ABORTED_BY_CALLBACK);
            else if (job->takeResume())
                curl_easy_pause(job->m_handle, CURLPAUSE_CONT);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            void *job = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
            const auto found = std::find_if(
                m_running.begin(), m_running.end(),
                [job](const std::shared_ptr<FileTransferJob> &j) { return j.get() == job; });
            // The message is void once finish() removes the handle; its result is read before the
            // call.
            if (found != m_running.end())
                finish(*found, message->data.result);
        }
        // Returns early on socket activity, libcurl's own timers or a wake-up; one second is the
        // longest it waits otherwise.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // What still runs stops without a word, as the network manager's own
    // replies do when it goes: the manager's handling of a reply's end
    // refers to the manager.
    for (const auto &job : m_running) {
        job->cancel();
        curl_multi_remove_handle(multi, job->m_handle);
    }
    m_running.clear();
}

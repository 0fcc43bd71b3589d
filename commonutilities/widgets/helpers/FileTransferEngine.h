#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What the phone answered: the status line and the header fields.
struct FileTransferResponse
{
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// One file transfer as the transfer thread and the application's thread share
// it. The transfer thread fills in what arrives; the application's thread takes
// the body and the news (`takeUpdate`) when it is told that something changed.
class FileTransferJob
{
public:
    // Everything the transfer needs, fixed before it starts.
    struct Setup
    {
        QByteArray url;
        QList<QByteArray> headers; // "Name: value"
        // An upload sends uploadSize bytes of this descriptor (owned by the
        // job) from uploadOffset; anything else is a GET.
        int uploadFd = -1;
        qint64 uploadOffset = 0;
        qint64 uploadSize = 0;
        bool verifyPeer = true;
        QByteArray trustedPem; // the only certificates the server may present
        QByteArray certificatePem;
        QByteArray privateKeyPem;
    };

    // What changed since the last call.
    struct Update
    {
        bool hasResponse = false;
        FileTransferResponse response;
        qint64 received = 0;
        qint64 sent = 0;
        bool finished = false;
        int result = 0; // the libcurl result
        QString errorText;
        bool unreadTooLarge = false;
    };

    // notify runs on the transfer thread, once until the next takeUpdate.
    FileTransferJob(Setup setup, std::function<void()> notify);
    ~FileTransferJob();
    FileTransferJob(const FileTransferJob &) = delete;
    FileTransferJob &operator=(const FileTransferJob &) = delete;

    // Application's thread.
    Update takeUpdate();
    // Takes up to maxSize bytes of the body; true in resume when the transfer,
    // held back because the reader fell behind, may go on.
    qint64 takeBody(char *data, qint64 maxSize, bool &resume);
    qint64 bufferedBytes() const;
    // How much of the body may wait unread before the transfer is held back;
    // 0 holds nothing back but ends the transfer when too much waits.
    void setReadLimit(qint64 bytes);
    // Ends the transfer and stops every further notice.
    void cancel();

private:
    friend class FileTransferEngine;
    struct Chunk
    {
        std::unique_ptr<char[]> data;
        qint64 used = 0;
    };

    // Transfer thread: libcurl's callbacks and the engine's questions.
    static size_t headerCallback(char *data, size_t size, size_t count, void *job);
    static size_t bodyCallback(char *data, size_t size, size_t count, void *job);
    static size_t uploadCallback(char *data, size_t size, size_t count, void *job);
    static int seekCallback(void *job, curl_off_t offset, int origin);
    static int progressCallback(void *job, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent);
    bool makeHandle(QString &error);
    size_t onHeaderLine(const char *data, size_t size);
    size_t onBody(const char *data, size_t size);
    size_t onUploadData(char *data, size_t size);
    int onProgress(qint64 sent);
    void complete(int result);
    bool isCancelled() const;
    bool takeResume();
    void notifyLocked();

    Setup m_setup;
    CURL *m_handle = nullptr; // used by the transfer thread only
    curl_slist *m_headerList = nullptr;
    char m_errorBuffer[256] = {};
    FileTransferResponse m_incoming; // the answer whose header is being read
    qint64 m_headerBytes = 0;
    qint64 m_uploadPosition = 0;

    mutable std::mutex m_mutex;
    std::function<void()> m_notify;
    bool m_notifyPending = false;
    bool m_cancelled = false;
    bool m_paused = false;
    bool m_resumeRequested = false;
    qint64 m_readLimit = 0;
    bool m_hasResponse = false;
    bool m_responseTaken = false;
    FileTransferResponse m_response;
    std::deque<Chunk> m_chunks;
    std::vector<Chunk> m_spare;
    qint64 m_head = 0; // read position in the first chunk
    qint64 m_buffered = 0;
    qint64 m_received = 0;
    qint64 m_sent = 0;
    std::chrono::steady_clock::time_point m_lastProgressNotice;
    bool m_finished = false;
    int m_result = 0;
    QString m_errorText;
    bool m_unreadTooLarge = false;
};

// A thread of its own that runs file transfers with libcurl, so that a large
// body moves between the disk and the phone in large pieces, without a round
// trip through the application's thread per piece. Transfers to one server
// share its connection when one is free.
class FileTransferEngine
{
public:
    FileTransferEngine();
    // Stops the thread; transfers still running stop and never finish.
    ~FileTransferEngine();
    FileTransferEngine(const FileTransferEngine &) = delete;
    FileTransferEngine &operator=(const FileTransferEngine &) = delete;

    // False when libcurl could not be set up; nothing can run then.
    bool isValid() const { return m_multi != nullptr; }
    void start(const std::shared_ptr<FileTransferJob> &job);
    // Makes the thread look at its jobs again (cancelled, may resume).
    void wake();

private:
    void run();
    void finish(const std::shared_ptr<FileTransferJob> &job, int result);

    CURLM *m_multi = nullptr;
    std::mutex m_mutex;
    bool m_quit = false;
    std::vector<std::shared_ptr<FileTransferJob>> m_incoming;
    std::vector<std::shared_ptr<FileTransferJob>> m_running; // transfer thread only
    std::thread m_thread;
};

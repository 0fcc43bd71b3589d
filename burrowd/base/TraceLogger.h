#pragma once

#include "Trace.h"
#include "TraceFormat.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace burrowd {

class File;

// Owns the trace file and the flusher thread. One per process (Instance()), created
// on first use; tests make their own over a folder of their choice.
class TraceLogger
{
public:
    static constexpr size_t kKeptTraceFiles = 10;
    static constexpr std::chrono::milliseconds kFlushInterval{5000};

    // Opens a new trace file in folder (created when missing) and starts the flusher.
    explicit TraceLogger(const std::string &folder);
    ~TraceLogger();

    // The process logger over TunnelServiceDataPath(); closed (not destroyed) at exit,
    // so that threads still tracing then cannot touch freed memory.
    static TraceLogger &Instance();

    TraceQueue *DefaultQueue() { return queues_.front().get(); }

    // Writes every queued record to the file and syncs it.
    void Flush();
    // Flush, giving up when another flush holds the lock for longer than timeout.
    bool TryFlushFor(std::chrono::milliseconds timeout);
    // Stops the flusher, runs a last flush and finishes the gzip stream. Records
    // written afterwards stay queued.
    void Close();

    const std::string &FilePath() const { return path_; }
    bool HasFile() const { return file_ != nullptr; }

    // "zeltun-<local time>.<pid>.bugz" in folder.
    static std::string TraceFileName(const std::string &folder, time_t now, int pid);
    // Deletes the oldest "zeltun-*" entries so that at most keep remain.
    static void CleanFolder(const std::string &folder, size_t keep);

private:
    void OpenFile(const std::string &folder);
    void FlushLocked();
    void FlusherLoop();

    std::vector<std::unique_ptr<TraceQueue>> queues_;
    std::timed_mutex flushLock_;
    std::mutex writeLock_;
    std::unique_ptr<File> file_;
    std::unique_ptr<TraceBlockWriter> blocks_;
    std::string path_;

    std::mutex stopLock_;
    std::condition_variable stopEvent_;
    bool stop_ = false;
    bool closed_ = false;
    std::thread flusher_;
};

} // namespace burrowd

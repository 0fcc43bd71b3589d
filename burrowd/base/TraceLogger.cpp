/*
 * Moves queued trace records into a gzip trace file. A thread calls Flush at each interval;
 * FlushLocked empties the queues, merges the records by sequence number, passes them to the block
 * writer and frees them. flushLock_ admits one flush at a time and is taken before writeLock_,
 * while stopLock_ guards the flags that end the thread. Close stops the thread first, then flushes
 * once more and drops the file.
 */
#include "TraceLogger.h"

#include "BaseTraces.h"
#include "DataFolder.h"
#include "File.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace burrowd {

namespace {

// The signed difference keeps the order right when the counter wraps: 0xffffffff comes before 0.
// This holds while the numbers compared lie less than 2^31 apart.
bool SequenceBefore(const TraceRecord *a, const TraceRecord *b)
{
    return static_cast<int32_t>(a->sequence - b->sequence) < 0;
}

struct Batch
{
    std::vector<TraceRecord *> records;
    size_t position = 0;
};

} // namespace

TraceLogger::TraceLogger(const std::string &folder)
{
    queues_.push_back(std::make_unique<TraceQueue>(this));
    // Must come before the thread starts, because a flush that finds records uses blocks_.
    OpenFile(folder);
    try {
        flusher_ = std::thread([this] { FlusherLoop(); });
    } catch (const std::system_error &error) {
        // Without its flusher the log is written when flushed or closed.
        TraceWrite(traces::kThreadStartFailed, TraceThreadId(), error.code().value());
    }
}

TraceLogger::~TraceLogger()
{
    Close();
    // Anything traced after Close is freed with the queues.
    for (auto &queue : queues_) {
        for (TraceRecord *record = queue->TakeAll(); record;) {
            TraceRecord *next = record->link;
            std::free(record);
            record = next;
        }
    }
}

TraceLogger &TraceLogger::Instance()
{
    struct Holder
    {
        TraceLogger *logger = new TraceLogger(TunnelServiceDataPath());
        ~Holder() { logger->Close(); }
    };
    static Holder holder;
    return *holder.logger;
}

// 5 March 2024, 07:08:09 local time, with pid 42 gives "zeltun-2024-03-05-07-08-09.42.bugz".
std::string TraceLogger::TraceFileName(const std::string &folder, time_t now, int pid)
{
    struct tm local;
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "zeltun-%d-%02d-%02d-%02d-%02d-%02d.%d.bugz",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, pid);
    return folder + "/" + name;
}

void TraceLogger::CleanFolder(const std::string &folder, size_t keep)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "zeltun-", 7) == 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // The fixed-width time stamp in the names makes byte order chronological.
    std::sort(names.begin(), names.end());
    // Without this return the unsigned subtraction below would wrap. With 12 names and keep at 10,
    // the first two are deleted.
    if (names.size() <= keep)
        return;
    for (size_t i = 0; i < names.size() - keep; ++i) {
        const std::string path = folder + "/" + names[i];
        if (unlink(path.c_str()) != 0)
            std::printf("There was an error deleting %s\n", path.c_str());
    }
}

void TraceLogger::OpenFile(const std::string &folder)
{
    file_.reset();
    MakeFolders(folder);
    const time_t now = time(nullptr);
    path_ = TraceFileName(folder, now, static_cast<int>(getpid()));
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const uint32_t tick = TraceTick();
    if (fd >= 0) {
        auto gzip = std::make_unique<File_gzip>(std::make_unique<File_posix>(fd, true));
        if (gzip->Ok())
            file_ = std::move(gzip);
    }
    // Runs after the open, so the new file counts among those kept.
    CleanFolder(folder, kKeptTraceFiles);
    if (file_) {
        uint8_t header[kTraceHeaderSize];
        BuildTraceHeader(now, header);
        file_->Write(header, sizeof header);
    }
    // When the open failed the sink is null: records are still encoded and later freed, but reach
    // no file.
    blocks_ = std::make_unique<TraceBlockWriter>(file_.get(), tick);
}

void TraceLogger::Flush()
{
    std::lock_guard<std::timed_mutex> guard(flushLock_);
    FlushLocked();
}

// The timeout bounds only the wait for the lock; once that is held, the flush takes as long as it
// needs.
bool TraceLogger::TryFlushFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::timed_mutex> guard(flushLock_, timeout);
    if (!guard.owns_lock())
        return false;
    FlushLocked();
    return true;
}

void TraceLogger::FlushLocked()
{
    std::vector<Batch> batches;
    for (auto &queue : queues_) {
        Batch batch;
        for (TraceRecord *record = queue->TakeAll(); record; record = record->link)
            batch.records.push_back(record);
        if (batch.records.empty())
            continue;
        std::reverse(batch.records.begin(), batch.records.end()); // call order
        batches.push_back(std::move(batch));
    }
    if (batches.empty())
        return;

    std::lock_guard<std::mutex> guard(writeLock_);
    for (Batch &batch : batches)
        std::stable_sort(batch.records.begin(), batch.records.end(), SequenceBefore);
    // Picks the batch whose next record has the lowest number and writes its run of consecutive
    // numbers before comparing again. Batches 1, 2, 5 and 3, 4 come out as 1, 2, then 3, 4, then
    // 5.
    for (;;) {
        Batch *next = nullptr;
        for (Batch &batch : batches) {
            if (batch.position < batch.records.size() &&
                (!next ||
                 SequenceBefore(batch.records[batch.position], next->records[next->position])))
                next = &batch;
        }
        if (!next)
            break;
        // Starting one below lets the first record pass the test, so each round writes at least
        // one record and the loop ends.
        uint32_t previous = next->records[next->position]->sequence - 1;
        while (next->position < next->records.size() &&
               next->records[next->position]->sequence == previous + 1) {
            TraceRecord *record = next->records[next->position++];
            blocks_->WriteRecord(*record);
            previous = record->sequence;
        }
    }
    for (Batch &batch : batches)
        for (TraceRecord *record : batch.records)
            std::free(record);
    blocks_->WriteBlock();
    if (blocks_->TakeWrittenSinceSync() && file_)
        file_->Flush();
}

void TraceLogger::FlusherLoop()
{
    std::unique_lock<std::mutex> lock(stopLock_);
    while (!stop_) {
        if (stopEvent_.wait_for(lock, kFlushInterval, [this] { return stop_; }))
            break;
        // Released during the flush so that Close can set stop_ without waiting for the file.
        lock.unlock();
        Flush();
        lock.lock();
    }
}

void TraceLogger::Close()
{
    {
        std::lock_guard<std::mutex> lock(stopLock_);
        if (closed_)
            return;
        closed_ = true;
        stop_ = true;
    }
    stopEvent_.notify_all();
    // The join comes before flushLock_ is taken: the thread may be waiting for that lock inside
    // Flush, and holding it here would block both.
    if (flusher_.joinable())
        flusher_.join();
    std::lock_guard<std::timed_mutex> guard(flushLock_);
    FlushLocked();
    std::lock_guard<std::mutex> writeGuard(writeLock_);
    // blocks_ outlives the file and holds a plain pointer to it, so the pointer is cleared first.
    blocks_->SetSink(nullptr);
    file_.reset();
}

} // namespace burrowd

// Records per second from 8 threads: through Burrowd's trace log, and through one
// gzip stream guarded by a mutex (the usual way to log). Both compress at level 9.
//   trace_log [RECORDS-PER-THREAD]
// "through" is the rate at which the 8 threads get their records logged (what the
// callers wait for); "to disk" also counts the time until every record is in the file.
// The last line is "ratio: <trace log/baseline>" of the "through" rates.

#include "TraceLogger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace burrowd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 8;
constexpr TraceDescriptor kBench = TraceMessage(0x7f01, 3);

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <typename Body> Clock::duration RunThreads(Body body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready++;
            while (!go)
                std::this_thread::yield();
            body(static_cast<uint32_t>(t));
        });
    while (ready < kThreads)
        std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto &thread : threads)
        thread.join();
    return Clock::now() - start;
}

} // namespace

int main(int argc, char **argv)
{
    const uint32_t perThread = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 100000;
    const double total = double(perThread) * kThreads;
    char folderTemplate[] = "/tmp/trace_log_bench.XXXXXX";
    const char *folder = mkdtemp(folderTemplate);
    if (!folder)
        return 1;

    // The trace log; a helper flushes ten times a second (the logger's own flusher waits
    // 5 s) so that few records stay queued.
    double traceThrough, traceDisk;
    {
        TraceLogger logger(folder);
        std::atomic<bool> writing{true};
        std::thread flusher([&] {
            while (writing) {
                logger.Flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto start = Clock::now();
        const auto through = RunThreads([&](uint32_t t) {
            for (uint32_t i = 0; i < perThread; ++i)
                TraceWrite(logger.DefaultQueue(), kBench, t, i, i ^ 0x5a5a);
        });
        writing = false;
        flusher.join();
        logger.Close();
        traceThrough = total / Seconds(through);
        traceDisk = total / Seconds(Clock::now() - start);
        unlink(logger.FilePath().c_str());
    }

    // The baseline: one gzip stream, one mutex, the same four values per record.
    double baseThrough, baseDisk;
    {
        const std::string path = std::string(folder) + "/baseline.gz";
        gzFile file = gzopen(path.c_str(), "wb9");
        std::mutex lock;
        const auto start = Clock::now();
        const auto through = RunThreads([&](uint32_t t) {
            for (uint32_t i = 0; i < perThread; ++i) {
                const uint32_t record[4] = {kBench.messageWord, t, i, i ^ 0x5a5a};
                std::lock_guard<std::mutex> guard(lock);
                gzwrite(file, record, sizeof record);
            }
        });
        gzclose(file);
        baseThrough = total / Seconds(through);
        baseDisk = total / Seconds(Clock::now() - start);
        unlink(path.c_str());
    }
    rmdir(folder);

    std::printf("threads: %d, records: %.0f\n", kThreads, total);
    std::printf("trace log:   %12.0f records/s through, %12.0f records/s to disk\n", traceThrough,
                traceDisk);
    std::printf("mutex+gzip:  %12.0f records/s through, %12.0f records/s to disk\n", baseThrough,
                baseDisk);
    std::printf("to disk ratio: %.2f\n", traceDisk / baseDisk);
    std::printf("ratio: %.2f\n", traceThrough / baseThrough);
    return 0;
}

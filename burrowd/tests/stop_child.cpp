// Test child: traces from several threads, says "ready" and waits for SIGTERM.
//   stop_child RECORDS-PER-THREAD exit|return
// "exit" leaves with _exit(0) right after the stop's flush (no clean-up at exit),
// "return" lets main return so that the logger closes at exit.

#include "StopSignal.h"
#include "Trace.h"
#include "TraceLogger.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace burrowd;

constexpr TraceDescriptor kWork = TraceMessage(0x7101, 3);

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    const uint32_t perThread = static_cast<uint32_t>(std::stoul(argv[1]));
    const bool exitAtOnce = std::strcmp(argv[2], "exit") == 0;
    TraceLogger::Instance();
    std::mutex lock;
    std::condition_variable stopped;
    bool stop = false;
    InstallStopSignalHandler([&] {
        if (exitAtOnce)
            _exit(0);
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        stopped.notify_all();
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([t, perThread] {
            for (uint32_t i = 0; i < perThread; ++i)
                TraceWrite(kWork, t, i, 0xabcdef);
        });
    for (auto &thread : threads)
        thread.join();
    std::printf("%s\n", TraceLogger::Instance().FilePath().c_str());
    std::fflush(stdout);
    std::unique_lock<std::mutex> wait(lock);
    stopped.wait(wait, [&] { return stop; });
    return 0;
}

/*
 * Writes a text dump when a fatal signal arrives. The handler only records the signal, registers
 * and backtrace in g_request, sends a byte through g_requestPipe and waits on g_donePipe, while a
 * thread started in advance does the file work and answers. g_requestLock admits one crashing
 * thread at a time to the shared request. Afterwards the signal goes to the handler that was there
 * before, or to the default action. The pipes and the thread must exist before the handlers are
 * installed.
 */
#include "CrashHandler.h"

#include "BaseTraces.h"
#include "DataFolder.h"
#include "TraceLogger.h"
#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace burrowd {

namespace {

// Bit sets of the dump types, biggest first. Sections written per bit:
// 0x004 descriptors, 0x100 threads; the memory map and registers always.
constexpr unsigned kDumpTypes[] = {0x347, 0x345, 0x105, 0x104, 0x004, 0x000};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
// Limits how long a stuck writer can hold up the end of the process.
constexpr int kWaitForDumpMs = 60000;
constexpr int kMaxFrames = 64;

struct CrashRequest
{
    int signal;
    int code;
    void *address;
    pid_t thread;
    bool haveContext;
    mcontext_t context;
    void *frames[kMaxFrames];
    int frameCount;
};

int g_requestPipe[2] = {-1, -1};
int g_donePipe[2] = {-1, -1};
std::atomic<int> g_requestLock{0};
// The writer's own thread id, by which the handler recognises a fault in the writer.
std::atomic<pid_t> g_crashThread{0};
CrashRequest g_request;
// Indexed by signal number; Linux numbers its signals from 1 to 64.
struct sigaction g_previous[65];

pid_t CurrentThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Async-signal-safe check for an attached debugger (TracerPid in /proc/self/status).
bool DebuggerAttached()
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    const ssize_t length = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (length <= 0)
        return false;
    buffer[length] = '\0';
    const char *tracer = std::strstr(buffer, "TracerPid:");
    if (!tracer)
        return false;
    tracer += 10;
    while (*tracer == ' ' || *tracer == '\t')
        ++tracer;
    // A process id never starts with 0, so one digit decides: "0" means no tracer, "4321" means
    // one is attached.
    return *tracer != '0';
}

void ChainToPrevious(int signal, siginfo_t *info, void *context)
{
    const struct sigaction &previous = g_previous[signal];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        // Restored before the call, so that a repeated fault goes straight to the earlier handler.
        sigaction(signal, &previous, nullptr);
        previous.sa_sigaction(signal, info, context);
        return;
    }
    // An ignored signal is treated like a default one, so it still ends the process.
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
        sigaction(signal, &previous, nullptr);
        previous.sa_handler(signal);
        return;
    }
    // The system ends the process as usual: with the default action restored, a fault
    // repeats when the handler returns, and a raised signal is delivered again.
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    // A code of 0 or below marks a signal sent by software, as abort() does, which would not recur
    // by itself. The one raised here stays blocked until the handler returns.
    if (info == nullptr || info->si_code <= 0)
        raise(signal);
}

void RequestCrashDump(int signal, siginfo_t *info, void *rawContext)
{
    // A mutex must not be locked in a signal handler, so an atomic flag is polled every
    // millisecond.
    while (g_requestLock.exchange(1, std::memory_order_acquire) != 0) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    g_request.signal = signal;
    g_request.code = info ? info->si_code : 0;
    g_request.address = info ? info->si_addr : nullptr;
    g_request.thread = CurrentThread();
    g_request.haveContext = rawContext != nullptr;
    if (rawContext)
        g_request.context = static_cast<ucontext_t *>(rawContext)->uc_mcontext;
    // Taken here because backtrace() walks the calling thread's stack, which the writer thread
    // could not do for this one.
    g_request.frameCount = backtrace(g_request.frames, kMaxFrames);

    const char token = 'd';
    // The byte goes out only after g_request is complete, since the writer reads it as soon as the
    // byte arrives.
    if (write(g_requestPipe[1], &token, 1) == 1) {
        pollfd done{g_donePipe[0], POLLIN, 0};
        if (poll(&done, 1, kWaitForDumpMs) > 0) {
            char answer;
            (void)!read(g_donePipe[0], &answer, 1);
        }
    }
    g_requestLock.store(0, std::memory_order_release);
}

void CrashSignalHandler(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    // The writer cannot wait for an answer from itself, so its own fault ends the process without
    // a dump. With a debugger attached no dump is made and the signal is passed on.
    if (CurrentThread() == g_crashThread.load()) {
        // A fault inside the dump writer.
        if (!DebuggerAttached())
            _exit(1);
    } else if (!DebuggerAttached()) {
        RequestCrashDump(signal, info, context);
    }
    ChainToPrevious(signal, info, context);
    errno = savedErrno;
}

void WriteFileInto(FILE *out, const char *path)
{
    FILE *in = std::fopen(path, "re");
    if (!in)
        return;
    char buffer[4096];
    size_t length;
    // Reads until nothing is left rather than by size, because files under /proc report a size of
    // 0.
    while ((length = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        std::fwrite(buffer, 1, length, out);
    std::fclose(in);
}

void WriteRegisters(FILE *out, const CrashRequest &request)
{
    if (!request.haveContext)
        return;
#if defined(__x86_64__)
    // The order must match the register indices of gregs, whose 23 entries the loop walks by
    // NGREG.
    static const char *const names[] = {"r8",     "r9",  "r10",    "r11",     "r12", "r13",
                                        "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
                                        "rdx",    "rax", "rcx",    "rsp",     "rip", "efl",
                                        "csgsfs", "err", "trapno", "oldmask", "cr2"};
    std::fprintf(out, "registers:\n");
    for (int i = 0; i < NGREG; ++i)
        std::fprintf(out, "  %-8s 0x%016llx\n", names[i],
                     static_cast<unsigned long long>(request.context.gregs[i]));
#else
    std::fprintf(out, "registers: not recorded on this architecture\n");
#endif
}

void WriteThreads(FILE *out)
{
    std::fprintf(out, "threads:\n");
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::fprintf(out, "  thread %s ", entry->d_name);
        // comm and stat each end with a line break, so none is added after them.
        WriteFileInto(out, (base + "/comm").c_str());
        std::fprintf(out, "    ");
        WriteFileInto(out, (base + "/stat").c_str());
    }
    closedir(dir);
}

void WriteDescriptors(FILE *out)
{
    std::fprintf(out, "descriptors:\n");
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate its result; the zeroed array and the byte held back do.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        std::fprintf(out, "  %s -> %s\n", entry->d_name, length > 0 ? target : "?");
    }
    closedir(dir);
}

bool WriteDump(const std::string &path, const CrashRequest &request, unsigned type)
{
    // O_TRUNC lets a retry with a smaller type replace a partial dump at the same path. Only the
    // owner may read the file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    FILE *out = fdopen(fd, "w");
    if (!out) {
        // Without a stream the descriptor is still ours to close; otherwise fclose closes it.
        close(fd);
        return false;
    }
    std::fprintf(out, "burrowd crash dump\ntype: %u\npid: %d\nthread: %d\n", type,
                 static_cast<int>(getpid()), static_cast<int>(request.thread));
    std::fprintf(out, "signal: %d (%s) code: %d address: %p\n", request.signal,
                 strsignal(request.signal), request.code, request.address);
    WriteRegisters(out, request);
    std::fprintf(out, "backtrace:\n");
    char **symbols = backtrace_symbols(request.frames, request.frameCount);
    for (int i = 0; i < request.frameCount; ++i)
        std::fprintf(out, "  #%d %p %s\n", i, request.frames[i], symbols ? symbols[i] : "");
    // The strings share one allocation with the array, so a single free releases them all; null is
    // fine too.
    std::free(symbols);
    if (type & 0x100)
        WriteThreads(out);
    if (type & 0x004)
        WriteDescriptors(out);
    std::fprintf(out, "maps:\n");
    WriteFileInto(out, "/proc/self/maps");
    // Read before fclose invalidates the stream. The result of fclose counts as well, since the
    // last buffered bytes are written there.
    const bool good = std::ferror(out) == 0;
    return std::fclose(out) == 0 && good;
}

void ServeCrashRequest(const std::string &folder, int startIndex)
{
    TraceLogger::Instance().TryFlushFor(std::chrono::milliseconds(5000));
    MakeFolders(folder);
    // One fewer than the limit, which leaves room for the dump about to be written.
    CleanCrashDumps(folder, kKeptDumps - 1);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const std::string path = CrashDumpFileName(folder, local, static_cast<int>(getpid()));
    // Each failure falls back to the next type. From index 3 the attempts are 0x104 with threads
    // and descriptors, 0x004 with descriptors only, then 0x000 with neither.
    for (int index = startIndex; index < 6; ++index) {
        if (WriteDump(path, g_request, kDumpTypes[index])) {
            TraceWriteLarge(traces::kCrashDumpWritten, TraceThreadId(), g_request.signal,
                            kDumpTypes[index], path);
            break;
        }
        TraceWriteLarge(traces::kCrashDumpFailed, TraceThreadId(), errno, path);
    }
    TraceLogger::Instance().TryFlushFor(std::chrono::milliseconds(5000));
}

unsigned CrashThread(void *)
{
    g_crashThread = CurrentThread();
    // The folder and the start index are worked out now, so this need not be done after a crash.
    const std::string folder = TunnelServiceDataPath();
    MakeFolders(folder);
    const int startIndex = CrashDumpStartIndex(std::getenv("BURROWD_DUMP_DEBUG"));
    // On Linux a thread id given here changes that thread alone; -20 is the highest priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThread()), -20); // best effort
    for (;;) {
        char token;
        const ssize_t got = read(g_requestPipe[0], &token, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means that the write end was closed, so no request can follow.
        if (got <= 0)
            return 0;
        try {
            ServeCrashRequest(folder, startIndex);
        } catch (...) {
            _exit(1);
        }
        // Sent whether or not a dump was written, because the crashing thread is waiting for it.
        const char done = 'k';
        (void)!write(g_donePipe[1], &done, 1);
    }
}

} // namespace

// Turns "1" to "4" into indices 0 to 3, so "2" selects 0x345. A missing or empty value, trailing
// text as in "2x", or a number out of range gives 3.
int CrashDumpStartIndex(const char *value)
{
    if (!value || !*value)
        return 3;
    char *end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (*end != '\0' || number < 1 || number > 4)
        return 3;
    return static_cast<int>(number) - 1;
}

// The index must be 0 to 5; it is not checked.
unsigned CrashDumpType(int index)
{
    return kDumpTypes[index];
}

std::string CrashDumpFileName(const std::string &folder, const struct tm &local, int pid)
{
    char name[96];
    // tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 0 yields
    // burrowd-crash-2000-1 at the start.
    std::snprintf(name, sizeof name, "burrowd-crash-%d-%d-%d-%d-%d-%d.%d.dmp", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, pid);
    return folder + "/" + name;
}

void CleanCrashDumps(const std::string &folder, size_t keep)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    // The names carry no zero padding, so age comes from the modification time.
    std::vector<std::pair<timespec, std::string>> dumps;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("burrowd-crash-", 0) != 0 || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".dmp") != 0)
            continue;
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) == 0)
            dumps.emplace_back(st.st_mtim, name);
    }
    closedir(dir);
    // Also keeps the unsigned subtraction in the loop below from wrapping.
    if (dumps.size() <= keep)
        return;
    std::sort(dumps.begin(), dumps.end(), [](const auto &a, const auto &b) {
        if (a.first.tv_sec != b.first.tv_sec)
            return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec)
            return a.first.tv_nsec < b.first.tv_nsec;
        // Equal times are ordered by name, so the choice does not depend on the directory order.
        return a.second < b.second;
    });
    // The oldest come first: with five dumps and keep 3, entries 0 and 1 are deleted.
    for (size_t i = 0; i < dumps.size() - keep; ++i) {
        const std::string path = folder + "/" + dumps[i].second;
        if (unlink(path.c_str()) != 0)
            TraceWriteLarge(traces::kCrashDeleteFailed, TraceThreadId(), errno, path);
    }
}

bool InstallCrashHandler()
{
    static std::atomic<bool> installed{false};
    // The exchange lets a single caller install, even when several threads arrive together; the
    // others return true at once.
    if (installed.exchange(true))
        return true;
    if (pipe2(g_requestPipe, O_CLOEXEC) != 0 || pipe2(g_donePipe, O_CLOEXEC) != 0)
        return true; // without pipes no dump can be requested; the signals stay default
    // Load what backtrace() needs now, not inside the signal handler.
    void *warmUp[2];
    backtrace(warmUp, 2);
    EnsureAlternateSignalStack();
    if (!StartThread(CrashThread, nullptr))
        return false; // traced: no thread would write a dump, the signals stay default

    struct sigaction action
    {
    };
    action.sa_sigaction = CrashSignalHandler;
    // SA_ONSTACK uses a thread's alternate stack where it has one, so an overflow of the normal
    // stack can still be handled.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Installed last, when a reader for the request pipe exists; the earlier actions are kept for
    // ChainToPrevious.
    for (int signal : kFatalSignals)
        sigaction(signal, &action, &g_previous[signal]);
    TraceWriteValue(traces::kCrashHandlerInstalled, TraceThreadId());
    return true;
}

} // namespace burrowd

/*
 * Writes a text dump when the process hits a fatal signal or a pure virtual call, and on request
 * one about another process that has ended. init comes first: it stores the path prefix in g_state
 * and installs the handlers, which read that state later. A handler calls writeMinidump, which
 * names and creates the file and has writeDumpBody fill it; afterDump then logs the result and may
 * launch Tracebag. writeProcessEndDump runs outside a handler, so it uses Qt strings and needs no
 * init.
 */
#include "CrashDump.h"

#include "PrivateFiles.h"
#include "ProcessInfo.h"
#include "StandardPaths.h"
#include "Tracebag.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

using ProcessInfo::writeAll;

// Everything the handlers touch, written once by init before other threads run.
struct DumpState
{
    bool installed = false;
    bool launchTracebag = false;
    char prefix[CrashDump::kMaxPathLength * 4] = {}; // logs folder + name + "_"
    size_t prefixLength = 0;
    // Set in place of shortening the prefix, because a cut path would name a file somewhere else.
    // writeMinidump then gives up with PathTooLong.
    bool prefixTooLong = false;
};

DumpState g_state;
// Shared by both handlers and never cleared: the first to set it writes the dump, and a second
// crash, even one inside the dump code, goes straight to ending the process.
std::atomic<int> g_inHandler{0};
void (*g_pureCallHandler)() = nullptr;

// A signal added here also needs a case in signalName, or its dump calls it just "signal".
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// A small fixed-size text buffer for async-signal-safe formatting.
class Line
{
public:
    Line &text(const char *s)
    {
        // Stops at 511 bytes, which keeps the last byte free for the terminator of c_str. Longer
        // text is cut without notice.
        while (*s && m_size < sizeof m_buf - 1)
            m_buf[m_size++] = *s++;
        return *this;
    }
    Line &text(const char *s, size_t n)
    {
        for (size_t i = 0; i < n && m_size < sizeof m_buf - 1; ++i)
            m_buf[m_size++] = s[i];
        return *this;
    }
    // Digits are produced lowest first, padded, then appended in reverse: dec(7, 3) fills tmp with
    // '7', '0', '0' and appends "007". The padding is not checked against tmp, so width must stay
    // within 24.
    Line &dec(unsigned long long v, int width = 0)
    {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < width)
            tmp[n++] = '0';
        while (n)
            text(&tmp[--n], 1);
        return *this;
    }
    Line &sdec(long long v)
    {
        if (v < 0) {
            text("-");
            // Adding 1 before negating avoids overflow for the smallest value, which has no
            // positive counterpart: -5 becomes 4, then 5.
            return dec(static_cast<unsigned long long>(-(v + 1)) + 1);
        }
        return dec(static_cast<unsigned long long>(v));
    }
    // Always 16 digits, so columns line up: 42 gives 0x000000000000002a.
    Line &hex(unsigned long long v)
    {
        static const char digits[] = "0123456789abcdef";
        text("0x");
        char tmp[16];
        for (int i = 15; i >= 0; --i) {
            tmp[i] = digits[v & 0xf];
            v >>= 4;
        }
        return text(tmp, 16);
    }
    const char *data() const { return m_buf; }
    size_t size() const { return m_size; }
    const char *c_str()
    {
        // The terminator is not counted in m_size, so more text can still be appended afterwards.
        m_buf[m_size] = '\0';
        return m_buf;
    }

private:
    char m_buf[512];
    size_t m_size = 0;
};

bool writeLine(int fd, Line &line)
{
    // The newline goes into the caller's buffer, so writing the same Line twice would add a second
    // one.
    line.text("\n");
    return writeAll(fd, line.data(), line.size());
}

void logLine(Line &line)
{
    writeLine(STDERR_FILENO, line);
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

// Appends "yyyyMMdd_hhmmsszzz.dmp" to the prefix.
void formatPath(Line &path, const struct tm &t, int milliseconds)
{
    path.text(g_state.prefix, g_state.prefixLength);
    // struct tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 0 give
    // "200001". The fixed widths make names with the same prefix sort by time.
    path.dec(static_cast<unsigned>(t.tm_year + 1900), 4)
        .dec(static_cast<unsigned>(t.tm_mon + 1), 2)
        .dec(static_cast<unsigned>(t.tm_mday), 2)
        .text("_")
        .dec(static_cast<unsigned>(t.tm_hour), 2)
        .dec(static_cast<unsigned>(t.tm_min), 2)
        .dec(static_cast<unsigned>(t.tm_sec), 2)
        .dec(static_cast<unsigned>(milliseconds), 3)
        .text(".dmp");
}

bool writeRegisters(int fd, const void *context)
{
    // A pure virtual call brings no saved context. The section is then left out and the dump goes
    // on, as it also does on processors other than x86-64.
    if (!context)
        return true;
#if defined(__x86_64__)
    const auto *uc = static_cast<const ucontext_t *>(context);
    static const struct
    {
        const char *name;
        int index;
    } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
                 {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                 {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
                 {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                 {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    Line head;
    if (!writeLine(fd, head.text("registers:")))
        return false;
    for (const auto &r : kRegs) {
        Line line;
        line.text("  ").text(r.name).text("=").hex(
            static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index]));
        if (!writeLine(fd, line))
            return false;
    }
#else
    (void)fd;
#endif
    return true;
}

// False means that writing to the dump failed. A source that cannot be opened or read further just
// leaves its section short, so the rest of the dump still counts.
bool copyFile(int fd, const char *path)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return true;
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!writeAll(fd, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

bool writeDumpBody(int fd, const CrashDump::ExceptionPointers *p)
{
    // Each line goes to the file as soon as it is built, and the sections that need least come
    // first. If the damaged process fails again further on, the signal and registers are already
    // written.
    Line title;
    title.text("Vantor crash dump");
    if (!writeLine(fd, title))
        return false;
    Line pid;
    pid.text("pid: ")
        .dec(static_cast<unsigned long long>(getpid()))
        .text(" thread: ")
        .dec(static_cast<unsigned long long>(syscall(SYS_gettid)));
    if (!writeLine(fd, pid))
        return false;
    Line what;
    if (p) {
        what.text("signal: ").sdec(p->signal).text(" (").text(signalName(p->signal)).text(")");
        if (p->info) {
            what.text(" code: ")
                .sdec(p->info->si_code)
                .text(" address: ")
                .hex(reinterpret_cast<unsigned long long>(p->info->si_addr));
        }
    } else {
        what.text("no exception information (pure virtual call)");
    }
    if (!writeLine(fd, what))
        return false;
    if (!writeRegisters(fd, p ? p->context : nullptr))
        return false;

    Line bt;
    if (!writeLine(fd, bt.text("backtrace:")))
        return false;
    void *frames[128];
    const int count = backtrace(frames, 128);
    // Writes the symbols straight to the descriptor; backtrace_symbols would allocate memory, and
    // the heap may be what broke. With deep recursion the 128 innermost frames remain.
    backtrace_symbols_fd(frames, count, fd);

    Line maps;
    if (!writeLine(fd, maps.text("maps:")))
        return false;
    return copyFile(fd, "/proc/self/maps");
}

void logResult(int result, int lastError, const char *path)
{
    Line line;
    if (result != CrashDump::DumpWritten) {
        // For PathTooLong no system call has failed, so LastError is 0 and the result number alone
        // tells the cause.
        line.text("failed to create minidump ").sdec(result).text(" LastError ").sdec(lastError);
    } else {
        line.text("Created minidump ").text(path);
    }
    logLine(line);
}

void afterDump(int result, int lastError, const char *path)
{
    logResult(result, lastError, path);
    // Comes after the dump file has been closed, and also when the dump could not be written.
    if (g_state.launchTracebag)
        Tracebag::launchTracebagFromCrashHandler();
}

// The most recent dump path, for the log line after writing.
char g_lastPath[CrashDump::kMaxPathLength * 4 + 64];

} // namespace

// The run time calls this for a call through a pure virtual function.
extern "C" void __cxa_pure_virtual()
{
    // After init the handler ends the process itself and nothing below runs. Before init the
    // pointer is null, so the message and abort are what remains.
    if (g_pureCallHandler)
        g_pureCallHandler();
    static const char kMessage[] = "pure virtual method called\n";
    writeAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    abort();
}

void CrashDump::init(const QString &dumpName, bool launchTracebag)
{
    // Until a program names itself, Qt calls it after its executable file,
    // which is lower case here ("courierd"). The folders made now and the name
    // recorded for the reporter take the program's own name, the dump name;
    // Qt's default comes back afterwards.
    const bool unnamed = QCoreApplication::instance() &&
                         QCoreApplication::applicationName() ==
                             QFileInfo(QCoreApplication::arguments().value(0)).fileName();
    if (unnamed)
        QCoreApplication::setApplicationName(dumpName);
    Tracebag::init();
    // Loads the time zone now, because localtime_r in writeMinidump is not required to do so
    // itself.
    tzset();
    // The first backtrace() loads its unwinder; do it now rather than in a crash.
    void *warm[2];
    backtrace(warm, 2);

    const QByteArray prefix =
        QFile::encodeName(StandardPaths::logsPath() + dumpName + QLatin1Char('_'));
    g_state.prefixTooLong = static_cast<size_t>(prefix.size()) >= sizeof g_state.prefix;
    g_state.prefixLength = g_state.prefixTooLong ? 0 : static_cast<size_t>(prefix.size());
    memcpy(g_state.prefix, prefix.constData(), g_state.prefixLength);
    g_state.launchTracebag = launchTracebag;
    if (unnamed)
        QCoreApplication::setApplicationName(QString());

    // A repeated call renews the prefix and the Tracebag choice above, but the stack and the
    // handlers are set up once.
    if (!g_state.installed) {
        // Static because the kernel keeps using it after init returns. It lets the handler run
        // when the normal stack has overflowed; it belongs to the thread that calls init.
        static char altStack[64 * 1024];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = sizeof altStack;
        if (sigaltstack(&ss, nullptr) != 0)
            qWarning("[%s] sigaltstack failed: %s", __FUNCTION__, strerror(errno));
        struct sigaction sa
        {
        };
        sa.sa_sigaction = &CrashDump::unhandled_handler;
        // SA_SIGINFO passes the info and context that the dump prints; SA_ONSTACK moves the
        // handler to the alternate stack.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (int sig : kFatalSignals)
            sigaction(sig, &sa, nullptr);
        g_pureCallHandler = &CrashDump::pure_call_handler;
        g_state.installed = true;
    }
}

// Shares formatPath with the crash handler, so the same moment gives the same name. The fields are
// taken without zone conversion, and the handler uses local time, so when should be local too.
// Before init the prefix is empty.
QString CrashDump::dumpFilePath(const QDateTime &when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    struct tm parts
    {
    };
    parts.tm_year = d.year() - 1900;
    parts.tm_mon = d.month() - 1;
    parts.tm_mday = d.day();
    parts.tm_hour = t.hour();
    parts.tm_min = t.minute();
    parts.tm_sec = t.second();
    Line path;
    formatPath(path, parts, t.msec());
    return QFile::decodeName(path.c_str());
}

int CrashDump::writeMinidump(const ExceptionPointers *pointers, int *lastError)
{
    if (lastError)
        *lastError = 0;
    if (g_state.prefixTooLong)
        return PathTooLong;
    struct timespec now
    {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local
    {
    };
    localtime_r(&now.tv_sec, &local);
    Line path;
    // Nanoseconds are cut down, not rounded: 45999999 gives 45. The result stays within 0 to 999
    // and so fits its three digits.
    formatPath(path, local, static_cast<int>(now.tv_nsec / 1000000));
    if (path.size() >= static_cast<size_t>(kMaxPathLength))
        return PathTooLong;
    const char *file = path.c_str();
    // path ends with this function, while the handlers log the name after it returns. The extra
    // byte copies the terminator set by c_str.
    memcpy(g_lastPath, file, path.size() + 1);

    // Mode 0600 keeps the registers and memory map readable by the owner alone. A dump of the same
    // millisecond is replaced.
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (lastError)
            *lastError = errno;
        return FileNotCreated;
    }
    const bool ok = writeDumpBody(fd, pointers);
    // Taken before close, which could overwrite the error of the failed write.
    const int err = errno;
    ::close(fd);
    if (!ok) {
        if (lastError)
            *lastError = err;
        return DumpCallFailed;
    }
    return DumpWritten;
}

QString CrashDump::writeProcessEndDump(const QString &dumpName, qint64 pid,
                                       const QStringList &facts)
{
    const QString folder = StandardPaths::logsPath();
    // The path is built here from logsPath rather than from g_state, so the folder is made here
    // too.
    PrivateFiles::makeFolder(folder);
    const QString path =
        folder + dumpName + QLatin1Char('_') +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmsszzz")) +
        QStringLiteral(".dmp");
    QByteArray text = "Vantor crash dump\npid: " + QByteArray::number(pid) + '\n';
    for (const QString &fact : facts)
        text += fact.toUtf8() + '\n';
    // O_EXCL makes an existing file or link of that name an error, so an earlier dump is not
    // overwritten; the caller then gets an empty path.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning("[%s] cannot create %s: %s", "CrashDump::writeProcessEndDump",
                 qUtf8Printable(path), strerror(errno));
        return QString();
    }
    const bool ok = writeAll(fd, text.constData(), size_t(text.size()));
    ::close(fd);
    if (!ok) {
        qWarning("[%s] cannot write %s", "CrashDump::writeProcessEndDump", qUtf8Printable(path));
        // Removes the partial file, so that a failure leaves no cut-off dump in the logs folder.
        QFile::remove(path);
        return QString();
    }
    return path;
}

void CrashDump::unhandled_handler(int signal, siginfo_t *info, void *context)
{
    if (g_inHandler.exchange(1) == 0) {
        const ExceptionPointers pointers{signal, info, context};
        int lastError = 0;
        const int result = writeMinidump(&pointers, &lastError);
        afterDump(result, lastError, g_lastPath);
    }
    // Hand over to the system's own handling: the default action of the signal.
    struct sigaction dfl
    {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The signal is blocked while its handler runs, so the raise below takes effect when the
    // handler returns. The default action then ends the process, and its parent sees death by the
    // original signal.
    sigaction(signal, &dfl, nullptr);
    raise(signal);
}

void CrashDump::pure_call_handler()
{
    static const char kMessage[] = "Pure Virtual call\n";
    writeAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    if (g_inHandler.exchange(1) == 0) {
        int lastError = 0;
        // There is no signal to describe, so null is passed. The backtrace still shows the faulty
        // call, as this handler runs on the stack of the caller.
        const int result = writeMinidump(nullptr, &lastError);
        afterDump(result, lastError, g_lastPath);
    }
    // A pure virtual call is a failure: never end with 0.
    _exit(kPureCallExitCode);
}

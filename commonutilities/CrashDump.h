#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <csignal>

// Turns a fatal signal (a crash, an unhandled C++ exception through abort) or a
// pure virtual call into a dump file in the shared log folder and, when asked,
// starts the diagnostics reporter.
//
// The dump is a text file named "<name>_<yyyyMMdd>_<hhmmsszzz>.dmp" holding the
// signal, the registers, a backtrace and the process's memory map. The
// handlers run on an alternate stack, so a stack overflow is caught too.
class CrashDump
{
public:
    enum Result
    {
        DumpWritten = 0,
        DumpCallFailed = 2, // writing the dump failed; the errno is returned beside it
        FileNotCreated = 3,
        PathTooLong = 4, // the dump path is kMaxPathLength characters or more
    };
    static constexpr int kMaxPathLength = 260;
    // A pure virtual call ends the process with this code.
    static constexpr int kPureCallExitCode = 3;

    // What the handler knows of a crash; none for a pure virtual call.
    struct ExceptionPointers
    {
        int signal;
        const siginfo_t *info;
        const void *context; // ucontext_t
    };

    // Records the dump name and whether to start the reporter after a crash,
    // then installs the handlers. Call once, first thing in main.
    static void init(const QString &dumpName, bool launchTracebag);

    // The logs folder as seen at init + name + "_" + time stamp + ".dmp".
    static QString dumpFilePath(const QDateTime &when = QDateTime::currentDateTime());

    // Writes a dump of the current process. Async-signal-safe.
    static int writeMinidump(const ExceptionPointers *pointers, int *lastError);

    // Writes the dump of another process of this program that ended where no
    // handler of ours could run in it (the browser engine's sandboxed render
    // processes): a file named and placed as that process's own dump would
    // be, "<dumpName>_<yyyyMMdd>_<hhmmsszzz>.dmp" in the logs folder, holding
    // what is known of its end. Returns the path, or empty when it could not
    // be written.
    static QString writeProcessEndDump(const QString &dumpName, qint64 pid,
                                       const QStringList &facts);

    static void pure_call_handler();

private:
    static void unhandled_handler(int signal, siginfo_t *info, void *context);
};

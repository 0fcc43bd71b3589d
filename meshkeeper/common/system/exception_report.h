// The crash report: when Meshkeeper dies of a fatal signal, a plain-text report
// (UTF-16 little-endian with a byte-order mark) named <program>_ERRORLOG.TXT and a
// dump file <program>_CRASH.DMP (registers, backtrace, memory map) are written next
// to the executable, or in the temporary folder when that fails.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

// What the fatal-signal handler hands over: the signal, its details and the
// interrupted thread's context (a ucontext_t).
struct exception_pointers
{
    int signal_number = 0;
    const siginfo_t *info = nullptr;
    const void *context = nullptr;
};

// Writes the report and the dump once per process; later calls return at once.
// Returns 0.
int write_exception_report(const exception_pointers *pointers, const wchar_t *program_name);

// Installs the fatal-signal handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS) on an alternate stack. After writing the report it lets the
// signal end the process as it would have.
bool install_exception_report_handler(const wchar_t *program_name);

// The exception code that the report uses for a signal, and its description.
std::uint32_t exception_code_for(int signal_number, int signal_code);
const char *exception_description(std::uint32_t code);

// Report text accumulated piece by piece (exposed for its formatting helpers).
class report_text
{
public:
    explicit report_text(int fd) : fd_(fd) {}
    void append(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void flush();
    // Everything written so far, when made without a file (fd -1); for tests.
    const std::string &captured() const { return captured_; }

private:
    static constexpr std::size_t capacity = 8192;
    static constexpr std::size_t flush_threshold = 7168;
    char buffer_[capacity];
    std::size_t used_ = 0;
    int fd_;
    std::string captured_;
};

// The "Stack:" block for count 32-bit words read at address.
void write_stack_dump(report_text &out, const std::uint32_t *words, std::size_t count,
                      std::uint64_t address);
// "Write to location 00000010 caused an access violation.\r\n" and its kin.
void write_access_violation(report_text &out, std::uint64_t is_write, std::uint64_t address);

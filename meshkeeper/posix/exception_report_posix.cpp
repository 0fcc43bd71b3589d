// Crash report and dump file written from a fatal-signal handler.
//
// Everything that needs the heap (paths, user and system names) is gathered when
// the handler is installed; the handler itself formats into fixed buffers and
// writes with plain system calls.
#include "system/exception_report.h"

#include "devedaz_utility/devedaz_utility.h"
#include "system/system_information.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Filled by prepare_settings() and only read while a report is written. Fixed arrays let the
// handler use the values without touching the heap, and the defaults stand in for whatever could
// not be found out.
struct report_settings
{
    char program[256] = "Unknown";    // the name given by the caller
    char exe_path[4096] = "Unknown";  // the executable's path
    char exe_folder[4096] = "";       // its folder
    char title[256] = "Unknown";      // its file name without the last extension
    char temp_folder[4096] = "/tmp/"; // with its trailing slash
    char user[256] = "Unknown";
    char os_name[512] = "";
    // Set last in prepare_settings(); tells write_exception_report() whether it still has to
    // gather the values.
    bool ready = false;
};

report_settings settings;
// Shared by all callers; the first to exchange it to false writes the report, and it is not set
// back.
std::atomic<bool> not_yet_reported{true};
// Lets the handler run even when the fault was an exhausted normal stack. The large buffers in the
// report code are static for the same reason: 64 KiB would not hold the 256 KiB map text.
char alternate_stack[64 * 1024];

void copy_text(char *target, std::size_t size, const std::string &text)
{
    // snprintf cuts text that is too long and still terminates it, so the target is a valid string
    // in every case.
    std::snprintf(target, size, "%s", text.c_str());
}

void prepare_settings(const wchar_t *program_name)
{
    namespace du = zel::devedaz_utility;
    copy_text(settings.program, sizeof settings.program,
              program_name ? du::wide_to_utf8(program_name) : std::string("Unknown"));
    const std::string exe = du::get_executable_path();
    if (!exe.empty()) {
        copy_text(settings.exe_path, sizeof settings.exe_path, exe);
        // Without a slash, rfind() gives npos and slash + 1 wraps to 0: the folder becomes empty
        // and the whole text is the title. An empty folder later sends the report to the temporary
        // folder.
        const auto slash = exe.rfind('/');
        copy_text(settings.exe_folder, sizeof settings.exe_folder, exe.substr(0, slash + 1));
        std::string title = exe.substr(slash + 1);
        const auto dot = title.rfind('.');
        // "tool.bin" becomes "tool", while ".tool" keeps its name because its only dot is at
        // position 0.
        if (dot != std::string::npos && dot > 0)
            title.resize(dot);
        copy_text(settings.title, sizeof settings.title, title);
    }
    copy_text(settings.temp_folder, sizeof settings.temp_folder, du::get_temp_folder());
    passwd pw;
    passwd *found = nullptr;
    char pw_buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, pw_buffer, sizeof pw_buffer, &found) == 0 && found)
        copy_text(settings.user, sizeof settings.user, found->pw_name);
    copy_text(settings.os_name, sizeof settings.os_name, du::get_os_version_name());
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void *frames[4];
    ::backtrace(frames, 4);
    settings.ready = true;
}

void debug_output(const char *text)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Continues after partial writes and interrupted calls. Any other error abandons the rest
// silently, since a crashing process has nowhere better to report it.
void write_all(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads memory of this process without faulting; false when it is not readable.
bool read_memory(const void *address, void *out, std::size_t size)
{
    iovec local{out, size};
    iovec remote{const_cast<void *>(address), size};
    // A partial read counts as a failure, so the caller never uses a value that was only partly
    // filled.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// "%d/%d/%d %02d:%02d:%02d" at the two-second resolution of the report format.
void format_time(time_t when, char *out, std::size_t size)
{
    tm local;
    if (!::localtime_r(&when, &local)) {
        out[0] = '\0';
        return;
    }
    // tm_mon counts from 0 and tm_year from 1900, hence the additions. Clearing the lowest bit
    // rounds the seconds down to even: 37 becomes 36.
    std::snprintf(out, size, "%d/%d/%d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec & ~1);
}

// Joins the parts as folder, program, underscore and suffix, so "/tmp/" and "Keeper" give
// "/tmp/Keeper_ERRORLOG.TXT". The folder must end in a slash.
int open_in(const char *folder, const char *program, const char *suffix, int mode)
{
    char path[8192];
    std::snprintf(path, sizeof path, "%s%s_%s", folder, program, suffix);
    // O_TRUNC replaces the file of an earlier crash. O_SYNC makes each write wait for the storage,
    // so what has been written survives whatever happens to the process next.
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_SYNC, mode);
}

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

// ---- report text ----

void report_text::append(const char *format, ...)
{
    char piece[1025];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, not what it stored. The 1025-byte
    // piece holds at most 1024 characters and the terminator, so a result of 3000 is cut to 1024
    // before copying.
    if (n > 1024)
        n = 1024;
    // Flushing happens before the copy and only above the threshold, so text may remain buffered
    // after any append; the writer has to call flush() at the end.
    if (used_ > flush_threshold)
        flush();
    const std::size_t take = std::min(static_cast<std::size_t>(n), capacity - used_);
    std::memcpy(buffer_ + used_, piece, take);
    used_ += take;
}

void report_text::flush()
{
    // A negative descriptor selects capture mode: the text is collected in captured_ as it is,
    // without conversion to UTF-16.
    if (fd_ < 0) {
        captured_.append(buffer_, used_);
        used_ = 0;
        return;
    }
    // UTF-8 to UTF-16 little-endian; pieces are never split inside a character.
    unsigned char out[2 * capacity + 4];
    std::size_t o = 0;
    for (std::size_t i = 0; i < used_;) {
        unsigned char c = static_cast<unsigned char>(buffer_[i]);
        std::uint32_t code = c;
        // The lead byte gives the number of continuation bytes: 0 for ASCII, 1 for 110xxxxx, 2 for
        // 1110xxxx. All else is -1, including stray continuation bytes and four-byte leads, so a
        // four-byte character comes out as four question marks.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : -1;
        if (extra > 0 && i + static_cast<std::size_t>(extra) < used_) {
            // For the bytes C3 A9 the lead contributes 3, and (3 << 6) | 0x29 gives 0xE9, written
            // below as E9 00. A sequence cut off by the end of the buffer fails the test above and
            // becomes '?'.
            code = c & (extra == 1 ? 0x1F : 0x0F);
            for (int k = 1; k <= extra; ++k)
                code = (code << 6) | (static_cast<unsigned char>(buffer_[i + k]) & 0x3F);
        } else if (extra != 0) {
            code = '?';
            extra = 0;
        }
        // Each pass consumes at least one input byte and writes exactly two, so out, at twice the
        // capacity, cannot overflow.
        out[o++] = static_cast<unsigned char>(code & 0xFF);
        out[o++] = static_cast<unsigned char>(code >> 8);
        i += static_cast<std::size_t>(extra) + 1;
    }
    write_all(fd_, out, o);
    used_ = 0;
}

// ---- formatting helpers ----

std::uint32_t exception_code_for(int signal_number, int signal_code)
{
    // Signals are translated to Windows exception codes so that exception_description() can name
    // them; si_code picks the finer cases of SIGBUS, SIGILL and SIGFPE.
    switch (signal_number) {
    case SIGSEGV:
        return 0xC0000005;
    case SIGBUS:
        return signal_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL:
        return signal_code == ILL_PRVOPC ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
        return 0x80000003;
    case SIGINT:
        return 0x40010005;
    case SIGFPE:
        switch (signal_code) {
        case FPE_INTDIV:
            return 0xC0000094;
        case FPE_INTOVF:
            return 0xC0000095;
        case FPE_FLTDIV:
            return 0xC000008E;
        case FPE_FLTOVF:
            return 0xC0000091;
        case FPE_FLTUND:
            return 0xC0000093;
        case FPE_FLTRES:
            return 0xC000008F;
        case FPE_FLTSUB:
            return 0xC000008C;
        default:
            return 0xC0000090;
        }
    default:
        // Signals without a counterpart keep their number in the low bits: SIGABRT, which is 6,
        // gives 0xE0000006. The description table has no such entry, so the report calls it an
        // unknown type.
        return 0xE0000000u | static_cast<std::uint32_t>(signal_number);
    }
}

// The table also holds codes that exception_code_for() does not produce. A stack overflow, for
// example, arrives as SIGSEGV and is described as an access violation.
const char *exception_description(std::uint32_t code)
{
    static const struct
    {
        std::uint32_t code;
        const char *text;
    } table[] = {{0x40010005, "a Control-C"},
                 {0x40010008, "a Control-Break"},
                 {0x80000002, "a Datatype Misalignment"},
                 {0x80000003, "a Breakpoint"},
                 {0xC0000005, "an Access Violation"},
                 {0xC0000006, "an In Page Error"},
                 {0xC0000017, "a No Memory"},
                 {0xC000001D, "an Illegal Instruction"},
                 {0xC0000025, "a Noncontinuable Exception"},
                 {0xC0000026, "an Invalid Disposition"},
                 {0xC000008C, "a Array Bounds Exceeded"},
                 {0xC000008D, "a Float Denormal Operand"},
                 {0xC000008E, "a Float Divide by Zero"},
                 {0xC000008F, "a Float Inexact Result"},
                 {0xC0000090, "a Float Invalid Operation"},
                 {0xC0000091, "a Float Overflow"},
                 {0xC0000092, "a Float Stack Check"},
                 {0xC0000093, "a Float Underflow"},
                 {0xC0000094, "an Integer Divide by Zero"},
                 {0xC0000095, "an Integer Overflow"},
                 {0xC0000096, "a Privileged Instruction"},
                 {0xC00000FD, "a Stack Overflow"},
                 {0xC0000142, "a DLL Initialization Failed"},
                 {0xE06D7363, "a Microsoft C++ Exception"}};
    for (const auto &entry : table) {
        if (entry.code == code)
            return entry.text;
    }
    return "an Unknown exception type";
}

void write_access_violation(report_text &out, std::uint64_t is_write, std::uint64_t address)
{
    // Eight digits is only the minimum width; longer 64-bit addresses are printed in full.
    out.append("%s location %08llx caused an access violation.\r\n",
               is_write ? "Write to" : "Read from", static_cast<unsigned long long>(address));
}

void write_stack_dump(report_text &out, const std::uint32_t *words, std::size_t count,
                      std::uint64_t address)
{
    out.append("\r\n\r\nStack:\r\n");
    // line counts words, not bytes, so the second row starts at word 4 and its address is 16 bytes
    // higher.
    for (std::size_t line = 0; line < count; line += 4) {
        const std::size_t in_line = std::min<std::size_t>(4, count - line);
        out.append("0x%08llx: ", static_cast<unsigned long long>(address + line * 4));
        for (std::size_t i = 0; i < in_line; ++i)
            out.append("%08x ", words[line + i]);
        // Each missing word is replaced by nine spaces, the width of "%08x ", so the text column
        // of a short last row stays aligned.
        for (std::size_t i = in_line; i < 4; ++i)
            out.append("         ");
        for (std::size_t i = 0; i < in_line; ++i) {
            for (int b = 0; b < 4; ++b) {
                // Taking the lowest byte first restores memory order on a little-endian machine:
                // 0x64636261 prints as "abcd". Bytes outside 32 to 126 are shown as dots.
                const unsigned char c = static_cast<unsigned char>(words[line + i] >> (8 * b));
                out.append("%c", (c < 32 || c >= 127) ? '.' : static_cast<char>(c));
            }
        }
        out.append("\r\n");
    }
    out.append("\r\n");
}

namespace {

struct registers
{
    unsigned long long rdi = 0, rsi = 0, rax = 0, rbx = 0, rcx = 0, rdx = 0, rip = 0, rbp = 0,
                       rsp = 0, eflags = 0, err = 0;
    unsigned cs = 0, ss = 0;
};

// A null context, or a processor other than x86-64, leaves every field zero; write_report() takes
// a zero rip or rsp to mean that there is nothing to read.
registers registers_of(const void *context)
{
    registers r;
#if defined(__x86_64__)
    if (context) {
        const auto *uc = static_cast<const ucontext_t *>(context);
        const greg_t *g = uc->uc_mcontext.gregs;
        r.rdi = static_cast<unsigned long long>(g[REG_RDI]);
        r.rsi = static_cast<unsigned long long>(g[REG_RSI]);
        r.rax = static_cast<unsigned long long>(g[REG_RAX]);
        r.rbx = static_cast<unsigned long long>(g[REG_RBX]);
        r.rcx = static_cast<unsigned long long>(g[REG_RCX]);
        r.rdx = static_cast<unsigned long long>(g[REG_RDX]);
        r.rip = static_cast<unsigned long long>(g[REG_RIP]);
        r.rbp = static_cast<unsigned long long>(g[REG_RBP]);
        r.rsp = static_cast<unsigned long long>(g[REG_RSP]);
        r.eflags = static_cast<unsigned long long>(g[REG_EFL]);
        r.err = static_cast<unsigned long long>(g[REG_ERR]);
        // One saved slot packs several segment registers: cs is taken from bits 0 to 15 and ss
        // from bits 48 to 63.
        r.cs = static_cast<unsigned>(g[REG_CSGSFS] & 0xFFFF);
        r.ss = static_cast<unsigned>((g[REG_CSGSFS] >> 48) & 0xFFFF);
    }
#else
    (void)context;
#endif
    return r;
}

void write_system_block(report_text &out)
{
    char when[64];
    format_time(::time(nullptr), when, sizeof when);
    out.append("Error occurred at %s.\r\n", when);
    out.append("%s, run by %s.\r\n", settings.exe_path, settings.user);
    out.append("Operating system:  %s.\r\n", settings.os_name);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__x86_64__)
    const int type = 8664;
#else
    const int type = 0;
#endif
    out.append("%d processor(s), type %d.\r\n", static_cast<int>(processors), type);
    struct sysinfo info;
    if (::sysinfo(&info) == 0) {
        const auto mb = [&](unsigned long long units) {
            // sysinfo counts in units of mem_unit bytes. Adding 1048575 before dividing rounds up,
            // so a single byte is reported as 1 MByte and only zero gives 0.
            return static_cast<int>((units * info.mem_unit + 1048575ull) / 1048576ull);
        };
        const int in_use =
            info.totalram ? static_cast<int>(100 - (100ull * info.freeram) / info.totalram) : 0;
        out.append("%d%% memory in use.\r\n", in_use);
        out.append("%d MBytes physical memory.\r\n", mb(info.totalram));
        out.append("%d MBytes physical memory free.\r\n", mb(info.freeram));
        out.append("%d MBytes paging file.\r\n", mb(info.totalswap));
        out.append("%d MBytes paging file free.\r\n", mb(info.freeswap));
    }
    // User address space: the 47-bit user half; free is what this process has not mapped.
    const unsigned long long space = 1ull << 47;
    // Stays 0 when statm cannot be read, in which case the whole address space is reported as
    // free.
    unsigned long long mapped = 0;
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[128] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0)
            mapped =
                std::strtoull(text, nullptr, 10) * static_cast<unsigned long long>(::getpagesize());
    }
    out.append("%llu MBytes user address space.\r\n", (space + 1048575ull) / 1048576ull);
    out.append("%llu MBytes user address space free.\r\n",
               (space - mapped + 1048575ull) / 1048576ull);
}

// One entry per mapped file: the first mapping at offset 0 and the end of the last
// mapping of the same file.
void write_module_list(report_text &out)
{
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Static because it is larger than the alternate signal stack. Only one report is written per
    // process, so nothing else uses it at the same time.
    static char maps[256 * 1024];
    std::size_t size = 0;
    ssize_t n;
    // The kernel may deliver the map in several pieces, so reading goes on to the end or until the
    // buffer is full. One byte is kept for the terminator; a longer map loses its last entries.
    while (size < sizeof maps - 1 && (n = ::read(fd, maps + size, sizeof maps - 1 - size)) > 0)
        size += static_cast<std::size_t>(n);
    ::close(fd);
    maps[size] = '\0';

    int number = 0;
    char current[4096] = "";
    unsigned long long base = 0, end = 0;
    // Prints the module gathered so far and clears current, so the call before any module has been
    // seen prints nothing.
    const auto emit = [&] {
        if (!current[0])
            return;
        struct stat st;
        char file_time[64] = "";
        long long file_size = 0;
        if (::stat(current, &st) == 0) {
            file_size = static_cast<long long>(st.st_size);
            format_time(st.st_mtime, file_time, sizeof file_time);
        }
        out.append("Module %d\r\n", ++number);
        out.append("%s\r\n", current);
        out.append("Image Base: 0x%08llx  Image Size: 0x%08llx\r\n", base, end - base);
        out.append("Checksum:   0x%08x  Time Stamp: 0x%08x\r\n", 0u,
                   static_cast<unsigned>(file_size ? st.st_mtime : 0));
        out.append("File Size:  %-10lld  File Time:  %s\r\n", file_size, file_time);
        // Nothing here reads version data from the modules, so these lines hold fixed blanks and
        // zeros that keep the report layout.
        out.append("Version Information:\r\n");
        out.append("   Company:    %s\r\n", "");
        out.append("   Product:    %s\r\n", "");
        out.append("   FileDesc:   %s\r\n", "");
        out.append("   FileVer:    %d.%d.%d.%d\r\n", 0, 0, 0, 0);
        out.append("   ProdVer:    %d.%d.%d.%d\r\n", 0, 0, 0, 0);
        out.append("\r\n");
        current[0] = '\0';
    };
    for (char *line = maps; line && *line;) {
        char *next = std::strchr(line, '\n');
        if (next)
            *next++ = '\0';
        unsigned long long start = 0, stop = 0, offset = 0;
        char perms[8] = {}, path[4096] = {};
        unsigned long inode = 0;
        char dev[32] = {};
        // Anonymous mappings have no path and yield only six fields. Entries such as [stack] yield
        // seven but do not start with a slash, so the test below drops both.
        const int fields = std::sscanf(line, "%llx-%llx %7s %llx %31s %lu %4095[^\n]", &start,
                                       &stop, perms, &offset, dev, &inode, path);
        if (fields == 7 && path[0] == '/' && inode != 0) {
            // A mapping of the current file only moves the end. With 1000-2000 at offset 0
            // followed by 2000-6000 of the same file, the module gets base 0x1000 and size 0x5000.
            if (std::strcmp(path, current) == 0) {
                end = stop;
            } else if (offset == 0) {
                // The previous module is complete only when another file starts, so it is printed
                // before its values are overwritten; the last one is printed after the loop.
                emit();
                std::snprintf(current, sizeof current, "%s", path);
                base = start;
                end = stop;
            }
        }
        line = next;
    }
    emit();
}

void write_report(report_text &out, const exception_pointers *pointers)
{
    const registers r = registers_of(pointers ? pointers->context : nullptr);
    const int code_detail = pointers && pointers->info ? pointers->info->si_code : 0;
    const std::uint32_t code =
        pointers ? exception_code_for(pointers->signal_number, code_detail) : 0;
    const char *module = "Unknown";
    Dl_info dl;
    // dladdr finds the module that contains the faulting instruction. A jump through a null
    // function pointer leaves rip at 0, and the module stays "Unknown".
    if (r.rip && ::dladdr(reinterpret_cast<void *>(r.rip), &dl) && dl.dli_fname && dl.dli_fname[0])
        module = base_name(dl.dli_fname);
    out.append("%s caused %s (0x%08x) \r\nin module %s at %04x:%08llx CurrentThread:%08X.\r\n\r\n",
               settings.title, exception_description(code), code, module, r.cs, r.rip,
               static_cast<unsigned>(::syscall(SYS_gettid)));
    out.append("Exception handler called in %s.\r\n", settings.program);
    write_system_block(out);
    // Bit 1 of the x86 page-fault error code is set for a write and clear for a read; si_addr
    // holds the address that was accessed.
    if (code == 0xC0000005 && pointers && pointers->info)
        write_access_violation(out, (r.err & 2) ? 1 : 0,
                               reinterpret_cast<std::uint64_t>(pointers->info->si_addr));
    out.append("\r\n");
    out.append("Context:\r\n");
    out.append("RDI:    0x%016llx  RSI: 0x%016llx  RAX:   0x%016llx\r\n", r.rdi, r.rsi, r.rax);
    out.append("RBX:    0x%016llx  RCX: 0x%016llx  RDX:   0x%016llx\r\n", r.rbx, r.rcx, r.rdx);
    out.append("RIP:    0x%016llx  RBP: 0x%016llx  SegCs: 0x%08x\r\n", r.rip, r.rbp, r.cs);
    out.append("EFlags: 0x%08llx  RSP: 0x%016llx  SegSs: 0x%08x\r\n", r.eflags, r.rsp, r.ss);

    out.append("\r\nBytes at CS:EIP:\r\n");
    for (int i = 0; i < 16; ++i) {
        unsigned char byte;
        if (r.rip && read_memory(reinterpret_cast<const void *>(r.rip + i), &byte, 1))
            out.append("%02x ", byte);
        else
            out.append("?? ");
    }

    // 3072 words of 4 bytes are the 12 KiB limit; static to spare the signal stack.
    static std::uint32_t words[3072];
    std::size_t count = 0;
    if (r.rsp) {
        // Up to the end of the readable stack, at most 12 KiB.
        while (count < 3072 &&
               read_memory(reinterpret_cast<const void *>(r.rsp + count * 4), &words[count], 4))
            ++count;
    }
    write_stack_dump(out, words, count, r.rsp);
    write_module_list(out);
    out.append("\r\n===== [end of %s] =====\r\n", "ERRORLOG.TXT");
    // Writes out what the last append() calls left in the buffer; without it the end of the report
    // would be lost.
    out.flush();
}

// Writes plain UTF-8 text straight to the descriptor, independently of report_text, so it is not
// converted to UTF-16 like the report.
void write_dump(int fd, const exception_pointers *pointers)
{
    char line[512];
    const auto put = [&](const char *format, auto... args) {
        const int n = std::snprintf(line, sizeof line, format, args...);
        if (n > 0)
            write_all(fd, line,
                      std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    };
    put("Meshkeeper crash dump\nprogram: %s\nexecutable: %s\n", settings.program,
        settings.exe_path);
    if (pointers) {
        put("signal: %d code: %d address: %p\n", pointers->signal_number,
            pointers->info ? pointers->info->si_code : 0,
            pointers->info ? pointers->info->si_addr : nullptr);
#if defined(__x86_64__)
        if (pointers->context) {
            const auto *uc = static_cast<const ucontext_t *>(pointers->context);
            // The order must match the register indexes of gregs on x86-64, since names[i] labels
            // gregs[i]. The loop bound of 23 equals the number of names.
            static const char *names[] = {"r8",     "r9",  "r10",    "r11",     "r12", "r13",
                                          "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
                                          "rdx",    "rax", "rcx",    "rsp",     "rip", "eflags",
                                          "csgsfs", "err", "trapno", "oldmask", "cr2"};
            put("registers:\n");
            for (int i = 0; i < NGREG && i < 23; ++i)
                put("  %-7s 0x%016llx\n", names[i],
                    static_cast<unsigned long long>(uc->uc_mcontext.gregs[i]));
        }
#endif
    }
    put("backtrace:\n");
    void *frames[64];
    // The handler's own frames come first in this list. backtrace_symbols_fd() is used because,
    // unlike backtrace_symbols(), it does not call malloc.
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, fd);
    put("maps:\n");
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(maps, buffer, sizeof buffer)) > 0)
            write_all(fd, buffer, static_cast<std::size_t>(n));
        ::close(maps);
    }
}

void fatal_signal_handler(int signal_number, siginfo_t *info, void *context)
{
    exception_pointers pointers;
    pointers.signal_number = signal_number;
    pointers.info = info;
    pointers.context = context;
    // The name can be null because installation has already filled settings. The signal is blocked
    // while its handler runs, so the one raised below stays pending and takes its default effect
    // once the handler returns.
    write_exception_report(&pointers, nullptr);
    // Let the signal end the process as it would have.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

} // namespace

int write_exception_report(const exception_pointers *pointers, const wchar_t *program_name)
{
    // A second fault, even one raised while the report is being written, returns here at once and
    // does not recurse. Every path of this function returns 0, so the result does not tell whether
    // a report was made.
    if (!not_yet_reported.exchange(false))
        return 0;
    // Needed when a caller asks for a report without an installed handler. If settings are already
    // filled, program_name is ignored and the earlier name is used.
    if (!settings.ready)
        prepare_settings(program_name);

    const char *folder = settings.exe_folder;
    int fd = settings.exe_folder[0]
                 ? open_in(settings.exe_folder, settings.program, "ERRORLOG.TXT", 0600)
                 : -1;
    // The executable's folder is often not writable for the user, so the temporary folder is the
    // second choice; folder remembers which one worked so that the dump lands beside the report.
    if (fd < 0) {
        folder = settings.temp_folder;
        fd = open_in(settings.temp_folder, settings.program, "ERRORLOG.TXT", 0600);
    }
    if (fd < 0) {
        debug_output("Error creating exception report\r\n");
        return 0;
    }
    // The byte order mark for little-endian UTF-16, the encoding flush() produces; it has to come
    // before any report text.
    const unsigned char bom[2] = {0xFF, 0xFE};
    write_all(fd, bom, 2);
    static report_text *text_storage = nullptr;
    alignas(report_text) static unsigned char text_memory[sizeof(report_text)];
    // Built in static memory, which avoids both the heap and a large object on the signal stack.
    // Its destructor is not run, so write_report() has to flush for itself.
    text_storage = new (text_memory) report_text(fd);
    write_report(*text_storage, pointers);
    ::close(fd);

    int dump = open_in(folder, settings.program, "CRASH.DMP", 0600);
    if (dump < 0)
        dump = open_in(settings.temp_folder, settings.program, "CRASH.DMP", 0600);
    if (dump < 0)
        return 0;
    if (pointers)
        debug_output("writing minidump\r\n");
    else
        debug_output("raising exception\r\n");
    write_dump(dump, pointers);
    ::close(dump);
    return 0;
}

bool install_exception_report_handler(const wchar_t *program_name)
{
    // Runs before any handler is registered, so a signal arriving right afterwards finds the
    // settings complete.
    prepare_settings(program_name);
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    // The alternate stack applies to the calling thread only, because the kernel keeps this
    // setting per thread.
    if (::sigaltstack(&stack, nullptr) != 0)
        return false;
    struct sigaction action
    {
    };
    action.sa_sigaction = fatal_signal_handler;
    // SA_ONSTACK selects the alternate stack, SA_SIGINFO supplies the info and context arguments,
    // and SA_RESETHAND restores the default action on entry, so the same signal does not reach the
    // handler twice.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        // A failure here returns false but leaves the handlers registered earlier in the loop in
        // place.
        if (::sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    return true;
}

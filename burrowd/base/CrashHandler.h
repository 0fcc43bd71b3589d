#pragma once

// Crash dumps. A fatal signal (a fault, an abort after a pure virtual call or a failed
// runtime check) is caught on an alternate stack; the faulting thread hands the dump to
// the crash thread and waits for it (at most 60 s). The crash thread flushes the trace
// log and writes "burrowd-crash-Y-M-D-h-m-s.PID.dmp" into the trace folder: signal,
// registers, backtrace, and by dump type the open descriptors, the threads and the
// memory map. The newest kKeptDumps dumps are kept.

#include <cstddef>
#include <ctime>
#include <string>

namespace burrowd {

constexpr size_t kKeptDumps = 10;

// Index into the dump type table where dumps start: "BURROWD_DUMP_DEBUG" = n (1 to 4)
// gives n - 1; anything else gives 3.
int CrashDumpStartIndex(const char *environmentValue);
// The dump type values, index 0 to 5.
unsigned CrashDumpType(int index);

std::string CrashDumpFileName(const std::string &folder, const struct tm &local, int pid);

// Creates the crash thread and installs the handlers; returns true.
bool InstallCrashHandler();

// Deletes the oldest "burrowd-crash-*.dmp" files of folder so that at most keep remain.
void CleanCrashDumps(const std::string &folder, size_t keep);

} // namespace burrowd

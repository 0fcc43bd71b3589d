// Crashes on request, for the crash report tests.
//   crash_helper segv          installs the handler and writes to address 0x10
//   crash_helper wait-segv     the same after a line arrives on standard input
//   crash_helper twice         calls the report writer twice, moving the first report aside
#include "system/exception_report.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void crash()
{
    volatile std::uintptr_t where = 0x10; // hidden from the optimiser
    *reinterpret_cast<volatile int *>(where) = 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "twice") {
        write_exception_report(nullptr, L"Meshkeeper");
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0)
            return 2;
        std::string folder(path, static_cast<std::size_t>(n));
        folder.resize(folder.rfind('/') + 1);
        if (std::rename((folder + "Meshkeeper_ERRORLOG.TXT").c_str(),
                        (folder + "first_ERRORLOG.TXT").c_str()) != 0)
            return 3;
        write_exception_report(nullptr, L"Meshkeeper");
        return 0;
    }
    if (!install_exception_report_handler(L"Meshkeeper"))
        return 4;
    if (mode == "wait-segv") {
        std::cout << "ready" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
    if (mode == "segv" || mode == "wait-segv")
        crash();
    return 5;
}

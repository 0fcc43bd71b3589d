// Test child: installs the crash handler, traces some records and crashes.
//   crash_child segv|abort|purevirtual RECORDS

#include "CrashHandler.h"
#include "Trace.h"
#include "TraceLogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace burrowd;

constexpr TraceDescriptor kBeforeCrash = TraceMessage(0x7201, 2);

// Outside an anonymous namespace, so that the compiler cannot see every class that
// derives from Base and drop the call.
struct Base;
Base *volatile g_constructing = nullptr;
void CallRun();

// Calls its pure virtual Run while constructing, through a pointer the compiler cannot
// see through.
struct Base
{
    Base()
    {
        g_constructing = this;
        CallRun();
    }
    virtual ~Base() = default;
    virtual void Run() = 0;
};

__attribute__((noinline)) void CallRun()
{
    g_constructing->Run();
}

struct Derived : Base
{
    void Run() override {}
};

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    TraceLogger::Instance();
    InstallCrashHandler();
    const int records = std::atoi(argv[2]);
    for (int i = 0; i < records; ++i)
        TraceWrite(kBeforeCrash, TraceThreadId(), i);
    std::printf("%s\n", TraceLogger::Instance().FilePath().c_str());
    std::fflush(stdout);
    const std::string mode = argv[1];
    if (mode == "segv") {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "purevirtual") {
        Derived derived;
    }
    return 3;
}

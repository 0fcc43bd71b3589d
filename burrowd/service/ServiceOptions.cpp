#include "ServiceOptions.h"

#include "ServiceTraces.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace burrowd {

namespace {

ServiceOptions *g_current = nullptr;
bool g_workaroundsChecked = false;

} // namespace

bool WorkaroundsEnabled = false;

void ParseServiceOptions(char **argv, int argc, ServiceOptions &options)
{
    struct Flag
    {
        const char *name;
        uint8_t ServiceOptions::*field;
    };
    static const Flag kFlags[] = {
        {"notunnel", &ServiceOptions::notunnel},
        {"debug", &ServiceOptions::debug},
        {"service", &ServiceOptions::service},
        {"installservice", &ServiceOptions::installservice},
        {"removeservice", &ServiceOptions::removeservice},
        {"registertetherkit", &ServiceOptions::registertetherkit},
        {"unregistertetherkit", &ServiceOptions::unregistertetherkit},
    };
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        bool known = false;
        for (const Flag &flag : kFlags) {
            if (std::strcmp(word, flag.name) == 0) {
                options.*flag.field = 1;
                known = true;
            }
        }
        if (known)
            continue;
        // Only with "debug" earlier on the line do these skip anything.
        if (std::strcmp(word, "nodnsin") == 0) {
            options.nodnsin = options.debug;
        } else if (std::strcmp(word, "nodnsout") == 0) {
            options.nodnsout = options.debug;
        } else if (std::strcmp(word, "nodns") == 0) {
            options.nodnsin = options.debug;
            options.nodnsout = options.debug;
        } else if (std::strcmp(word, "dbgsock") == 0) {
            if (i + 1 >= argc) {
                std::printf("'dbgsock' needs parameter\n");
                std::fflush(stdout);
                std::exit(1);
            }
            options.dbgsock = std::atoi(argv[++i]);
        } else {
            std::printf("Unknown arg '%s'\n", word);
            std::fflush(stdout);
            std::exit(1);
        }
    }
}

ServiceOptions *CurrentServiceOptions()
{
    return g_current;
}

void SetCurrentServiceOptions(ServiceOptions *options)
{
    g_current = options;
}

bool CheckWorkaroundsEnabled()
{
    if (g_workaroundsChecked) {
        TraceWrite(traces::kWorkaroundsCached, TraceThreadId(), WorkaroundsEnabled);
        return WorkaroundsEnabled;
    }
    g_workaroundsChecked = true;
    // The corporate domain and the "EnableWorkarounds" value come with the tunnel
    // engine's transports, which are the only readers of the flag.
    WorkaroundsEnabled = false;
    TraceWrite(traces::kWorkaroundsChecked, TraceThreadId(), WorkaroundsEnabled);
    return WorkaroundsEnabled;
}

} // namespace burrowd

// Burrowd, the tunnel service. Without "service" it runs the run sequence in the
// console; as a systemd service ("service") it reports to the service manager; with
// "installservice" or "removeservice" it writes or deletes its unit and exits.

#include "CrashHandler.h"
#include "DataFolder.h"
#include "RunSequence.h"
#include "ServiceOptions.h"
#include "ServiceShell.h"
#include "ServiceTraces.h"
#include "StopSignal.h"
#include "Tetherkit.h"
#include "TraceLogger.h"
#include "WorkerPool.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace burrowd;

namespace {

// Standard output and error go to "out.txt" and "err.txt" in the current folder.
void RedirectOutput()
{
    const struct
    {
        const char *name;
        int target;
    } files[] = {{"out.txt", STDOUT_FILENO}, {"err.txt", STDERR_FILENO}};
    std::fflush(nullptr);
    for (const auto &file : files) {
        const int fd = open(file.name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        dup2(fd, file.target);
        close(fd);
    }
}

// Every client is a descriptor: take what the system allows.
void RaiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool LoadTetherkit(Tetherkit &tetherkit)
{
    if (tetherkit.Load())
        return true;
    std::fprintf(stderr, "burrowd: cannot load %s: %s\n", TETHERKIT_LIBRARY_NAME,
                 tetherkit.LoadError().c_str());
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // What Burrowd writes (trace files, crash dumps, its output) is root's
    // alone. Meant for others, and made so where they are made: the data
    // folder's levels (passed through to tetherkit's per-user folders), the
    // local client API's rendezvous file with its folder, the tunnel
    // manager's socket, the service's unit and the desktop's public
    // certificate.
    umask(077);
    // Burrowd ends by exit() while its threads (the tunnel's accept thread, the TLS
    // workers) may be inside OpenSSL: OpenSSL's own exit handler would free what they
    // use. Asked before anything else touches OpenSSL, which decides this once.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    TightenDataFolder();
    TraceLogger::Instance();
    WorkerPool::Instance();
    InstallCrashHandler();

    ServiceOptions options;
    ParseServiceOptions(argv, argc, options);
    RedirectOutput();

    if (options.installservice) {
        InstallTunnelService();
        return 0;
    }
    if (options.removeservice) {
        RemoveTunnelService();
        return 0;
    }
    if (options.registertetherkit || options.unregistertetherkit) {
        TraceWrite(traces::kTetherkitRegister, TraceThreadId(), options.registertetherkit,
                   options.service);
        Tetherkit tetherkit;
        if (LoadTetherkit(tetherkit))
            tetherkit.Win32RegisterDll(options.registertetherkit, options.service);
        return 0;
    }
    RaiseDescriptorLimit();
    // Lives as long as the process: its threads call into the engine until the end.
    static Tetherkit tetherkit;
    if (!options.service) {
        TraceWriteLarge(traces::kProcessAction, TraceThreadId(), "console");
        InstallStopSignalHandler([] { std::exit(0); });
        if (!LoadTetherkit(tetherkit))
            return -1;
        return RunTunnelService(options, tetherkit);
    }
    TraceWriteLarge(traces::kProcessAction, TraceThreadId(), "service");
    if (!StartedByServiceManager()) {
        TraceWriteLarge(traces::kDispatcherFailed, TraceThreadId(),
                        "not started by the service manager (no NOTIFY_SOCKET)");
        return 1;
    }
    if (!LoadTetherkit(tetherkit))
        return 1;
    char serviceName[] = "burrowd.service";
    char *serviceArguments[] = {serviceName, nullptr};
    return TunnelServiceMain(1, serviceArguments, tetherkit);
}

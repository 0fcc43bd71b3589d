#include "RunSequence.h"

#include "CommonTimer.h"
#include "DataFolder.h"
#include "LocalApiServer.h"
#include "PeerFilter.h"
#include "ServerSocket.h"
#include "ServiceTraces.h"
#include "Tetherkit.h"
#include "TunnelAddress.h"
#include "TunnelInstance.h"
#include "TunnelMux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace burrowd {

namespace {

constexpr int kStartupAttempts = 10;
constexpr std::chrono::milliseconds kStartupRetryWait{500};

bool IsIgnoredEndpoint(const uint8_t *ipv6)
{
    const bool linkLocal = ipv6[0] == 0xfe && (ipv6[1] & 0xc0) == 0x80;
    const bool uniqueLocal = ipv6[0] == 0xfd;
    return linkLocal || uniqueLocal ||
           std::equal(OwnTunnelAddress().begin(), OwnTunnelAddress().end(), ipv6);
}

uint16_t NetworkOrder(uint16_t port)
{
    return htons(port);
}

// One run at a time: the lock of "burrowd.lock" in the runtime folder, held
// for the life of the process (the kernel lets go when it ends, however it
// ends). Holding it proves that the rendezvous file there is a dead run's,
// which goes at once; the tunnel manager's socket is replaced when the
// engine starts. A folder someone else owns holds nothing of ours: nothing
// is locked or cleared there (the local API refuses it as well).
bool TakeRunLock()
{
    const std::string folder = TunnelServiceRuntimePath();
    MakeFolders(folder);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0 || st.st_uid != geteuid()) {
        if (dir >= 0)
            close(dir);
        return true;
    }
    const int lock = openat(dir, "burrowd.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        TraceWriteLarge(traces::kRunLockHeld, TraceThreadId(), errno, folder + "/burrowd.lock");
        if (lock >= 0)
            close(lock);
        close(dir);
        return false;
    }
    if (unlinkat(dir, "_zel_vtlib", 0) == 0)
        TraceWriteLarge(traces::kStaleFileCleared, TraceThreadId(), LocalApiRendezvousPath());
    close(dir);
    return true;
}

} // namespace

bool RetryStartupStep(uint32_t step, const std::function<bool()> &action)
{
    for (int attempt = 1; attempt <= kStartupAttempts; ++attempt) {
        if (action())
            return true;
        TraceWrite(traces::kStartupAttemptFailed, TraceThreadId(), step, attempt);
        if (attempt < kStartupAttempts)
            std::this_thread::sleep_for(kStartupRetryWait);
    }
    TraceWrite(traces::kStartupStepFailed, TraceThreadId(), step, kStartupAttempts);
    return false;
}

void TunnelObserver::OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                               const std::string &instance, const std::string &,
                               const std::string &, uint16_t port, const std::string &,
                               const std::string &, bool removed, uint32_t interfaceIndex)
{
    // A phone's "tunnel" instance is named by the 30 hex digits of its tunnel address.
    Ipv6Address peer;
    if (!ParseTunnelHostName(instance, peer)) {
        TraceWriteLarge(traces::kTunnelInstanceIgnored, TraceThreadId(), host, instance);
        return;
    }
    char v4[INET_ADDRSTRLEN] = {};
    if (ipv4)
        inet_ntop(AF_INET, &ipv4, v4, sizeof v4);
    TraceWriteLarge(traces::kTunnelEndpoint, TraceThreadId(), Ipv6Text(peer.data()), host, v4,
                    ipv6 ? Ipv6Text(ipv6) : std::string(), port, removed ? 1u : 0u, interfaceIndex);
    if (tetherkit_.LanDeviceFound)
        tetherkit_.LanDeviceFound(peer.data());
    // The endpoints go to the tunnel multiplexer, which runs only with the tunnel engine.
    TunnelMux *mux = TunnelMux::Existing();
    if (ipv4 && mux)
        mux->UpdateLanEndpoint(peer, false, reinterpret_cast<const uint8_t *>(&ipv4),
                               NetworkOrder(port), interfaceIndex, !removed);
    if (!ipv6)
        return;
    if (IsIgnoredEndpoint(ipv6)) {
        TraceWriteLarge(traces::kTunnelEndpointIgnored, TraceThreadId(), Ipv6Text(ipv6));
        return;
    }
    if (mux)
        mux->UpdateLanEndpoint(peer, true, ipv6, NetworkOrder(port), interfaceIndex, !removed);
}

int RunTunnelService(const ServiceOptions &options, const Tetherkit &tetherkit)
{
    TraceWrite(traces::kRunStarted, TraceThreadId(), options.notunnel, options.debug);
    if (!TakeRunLock())
        return -1;
    DiscoveryCore &core = DiscoveryCore::Instance();
    TunnelEngineSetup engine;
    engine.tetherkit = &tetherkit;
    engine.events = &core;
    engine.debug = options.debug;
    engine.dbgsock = options.dbgsock;
    engine.workarounds = CheckWorkaroundsEnabled();
    engine.wifiMonitor = CheckInCorporateDomain();
    engine.notice = OnTetherkitNote;
    engine.peerServiceChange = OnPeerServiceChange;
    uint16_t port = 0;
    if (!options.notunnel) {
        if (!InitializeTunnel(engine, port)) {
            TraceWriteValue(traces::kRunNoTunnel, TraceThreadId());
            return -1;
        }
        SetTunnelPort(port);
    }
    core.StartDiscoveryThread();
    const auto fail = [] {
        CommonTimer::DeleteQueue();
        return -1;
    };
    if (!options.nodnsin) {
        const bool browsing = RetryStartupStep(1, [&core, &tetherkit] {
            auto *observer = new TunnelObserver(tetherkit);
            if (core.AddBrowse(0, observer, "tunnel", std::string()))
                return true;
            delete observer;
            return false;
        });
        if (!browsing)
            return fail();
    }
    const std::string hostName = MakeTunnelHostName(OwnTunnelAddress());
    if (!options.nodnsout) {
        // Without the tunnel engine there is no tunnel port: the service is announced
        // with port 0, which tells browsers it offers nothing to connect to.
        const bool registered = RetryStartupStep(2, [&] {
            return core.RegisterService(nullptr, 0, hostName, "tunnel", std::string(), "tcp",
                                        std::string(), port);
        });
        if (!registered)
            return fail();
        const bool recorded = RetryStartupStep(
            3, [&] { return core.Manager()->RegisterAddressRecord(hostName, OwnTunnelAddress()); });
        if (!recorded)
            return fail();
    }
    LocalApiServer::Instance().Serve(tetherkit);
    PeerFilter::Instance().Disable();
    TraceWriteValue(traces::kRunEnded, TraceThreadId());
    CommonTimer::DeleteQueue();
    return 0;
}

} // namespace burrowd

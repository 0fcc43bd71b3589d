/*
 * Loads tetherkit with the dynamic loader and binds its entry points by name to typed function
 * pointers. Load tries its candidates in order and then lets Resolve look up the names; the
 * library counts as loaded only when both steps succeed. The handle is the shared state: it marks
 * a loaded library, and it is closed and cleared again when an entry point is missing.
 */
#include "Tetherkit.h"

#include "TunnelTraces.h"

#include <climits>
#include <dlfcn.h>
#include <unistd.h>

namespace burrowd {

std::string ProgramFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    std::string text(path, static_cast<size_t>(length));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

bool Tetherkit::Load(const std::string &path)
{
    // A repeated call succeeds at once, whatever path it names; the first library stays.
    if (handle_)
        return true;
    // An explicit path leaves the second candidate empty, and the loop skips it, so there is no
    // fallback to the library's name.
    std::string candidates[2] = {path, std::string()};
    if (path.empty()) {
        candidates[0] = ProgramFolder() + "/" TETHERKIT_LIBRARY_NAME;
        candidates[1] = TETHERKIT_LIBRARY_NAME;
    }
    for (const std::string &candidate : candidates) {
        if (candidate.empty())
            continue;
        // RTLD_NOW makes unresolved function symbols fail here rather than at a later call;
        // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
        // afterwards.
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_)
            break;
        const char *reason = dlerror();
        error_ = reason ? reason : "cannot load " + candidate;
        TraceWriteLarge(traces::kTetherkitLoadFailed, TraceThreadId(), error_);
    }
    if (!handle_)
        return false;
    if (Resolve())
        return true;
    dlclose(handle_);
    handle_ = nullptr;
    return false;
}

bool Tetherkit::Resolve()
{
    bool complete = true;
    // The pointer type for the cast comes from the member itself, so each name must be paired with
    // the member of its own signature. A missing name does not stop the run: the others are still
    // looked up and traced, and error_ ends up naming the last one missing.
    const auto bind = [&](auto &entry, const char *name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle_, name));
        if (!entry) {
            complete = false;
            error_ = std::string("entry point missing: ") + name;
            TraceWriteLarge(traces::kTetherkitEntryMissing, TraceThreadId(), name);
        }
    };
    bind(InitializeDll, "InitializeDll");
    bind(GetSelfCertificate, "GetSelfCertificate");
    bind(SetLocalV6IP, "SetLocalV6IP");
    bind(VTTunReady, "VTTunReady");
    bind(LanDeviceFound, "LanDeviceFound");
    bind(InitializeUserContext, "InitializeUserContext");
    bind(GetUserContextGUID, "GetUserContextGUID");
    bind(GetCertificateData, "GetCertificateData");
    bind(GetCertificatePrivateKey, "GetCertificatePrivateKey");
    bind(ConnectTunnelWan, "ConnectTunnelWan");
    bind(WanSetContext, "WanSetContext");
    bind(WanSend, "WanSend");
    bind(WanClose, "WanClose");
    bind(WanThrottleNotification, "WanThrottleNotification");
    bind(IncomingConnectionFailed, "IncomingConnectionFailed");
    bind(DebugAddCert, "DebugAddCert");
    bind(DebugGetRootCert, "DebugGetRootCert");
    bind(Win32RegisterDll, "Win32RegisterDll");
    return complete;
}

} // namespace burrowd

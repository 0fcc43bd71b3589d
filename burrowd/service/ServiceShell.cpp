/*
 * Installs, removes and runs the tunnel service under systemd, and turns logind's sleep signals
 * into power events. Installing and removing work on the unit file first and then have systemd
 * read its units again; removing also stops the unit beforehand. The service entry sets up the
 * stop handler and the power watch, reports readiness and then stays in the run sequence. The
 * power watch has a thread and a bus connection of its own, and a resume travels from its signal
 * handler through OnPowerEvent to a work item that disconnects the tunnel peers.
 */
#include "ServiceShell.h"

#include "DataFolder.h"
#include "RunSequence.h"
#include "ServiceTraces.h"
#include "StopSignal.h"
#include "TunnelMux.h"
#include "WorkerPool.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace burrowd {

namespace {

constexpr const char *kServiceDisplayName = "Vantor Tunnel Service";
constexpr size_t kMaxBinaryPath = 512;
constexpr std::chrono::milliseconds kStopPollInterval{1000};

constexpr const char *kSystemd = "org.freedesktop.systemd1";
constexpr const char *kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char *kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char *kLogin = "org.freedesktop.login1";

// Gives the full path of the running program, or an empty string on failure. readlink writes no
// terminator, so the string is built from the returned length.
std::string ProgramPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// A value systemd reads as it stands: "%" and "$" doubled, and inside quotes "\" and
// '"' escaped.
std::string UnitValue(const std::string &text, bool quoted)
{
    std::string value;
    for (char c : text) {
        // Adds the extra character only; the character itself follows below. A quoted /opt/50%/b
        // thus becomes "/opt/50%%/b".
        if (c == '%' || c == '$')
            value += c;
        else if (quoted && (c == '\\' || c == '"'))
            value += '\\';
        value += c;
    }
    return quoted ? "\"" + value + "\"" : value;
}

// Owns one system bus connection for a scope. The pointer is null when the connection failed, so
// users test it before a call; copying is barred because two owners would release the same
// connection.
struct Bus
{
    sd_bus *bus = nullptr;
    Bus()
    {
        const int result = sd_bus_open_system(&bus);
        if (result < 0) {
            TraceWrite(traces::kNoSystemBus, TraceThreadId(), -result);
            bus = nullptr;
        }
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
};

// Asks systemd to read its units again (after one was written or deleted).
void ReloadServiceManager()
{
    Bus connection;
    if (!connection.bus)
        return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Waits for systemd's answer. sd-bus reports failure as a negative errno, which is why the
    // traces negate the result.
    const int result = sd_bus_call_method(connection.bus, kSystemd, kSystemdPath, kSystemdManager,
                                          "Reload", &error, nullptr, "");
    if (result < 0)
        TraceWriteLarge(traces::kServiceManagerCallFailed, TraceThreadId(), "Reload",
                        error.name ? error.name : "", -result);
    sd_bus_error_free(&error);
}

// The unit's ActiveState, or "" when it cannot be read.
std::string UnitState(sd_bus *bus)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    std::string state;
    const char *path = nullptr;
    // The object path points into the reply, so the reply is released only after the property has
    // been read. A unit that systemd does not have loaded fails here and gives the empty state.
    if (sd_bus_call_method(bus, kSystemd, kSystemdPath, kSystemdManager, "GetUnit", &error, &reply,
                           "s", kServiceUnitName) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0) {
        char *text = nullptr;
        if (sd_bus_get_property_string(bus, kSystemd, path, "org.freedesktop.systemd1.Unit",
                                       "ActiveState", &error, &text) >= 0)
            state = text;
        std::free(text);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return state;
}

// The work item that OnPowerEvent posts after a resume. A process without a tunnel engine, such as
// a "notunnel" run, has nothing to disconnect and leaves only a trace.
void ResumeWorkItem()
{
    TunnelMux *mux = TunnelMux::Existing();
    if (!mux) {
        TraceWriteValue(traces::kResumeNoTunnel, TraceThreadId());
        return;
    }
    TraceWriteValue(traces::kResumeDisconnect, TraceThreadId());
    mux->DisconnectAllPeers();
}

int OnPrepareForSleep(sd_bus_message *message, void *, sd_bus_error *)
{
    // Only logind's word counts: the sender must own its name.
    sd_bus *bus = sd_bus_message_get_bus(message);
    const char *sender = sd_bus_message_get_sender(message);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const char *owner = nullptr;
    // A signal carries its sender's unique bus name, for example ":1.7", so the bus is asked which
    // unique name owns logind's well-known one and the two are compared. The owner string lies in
    // the reply, so the comparison comes before the release.
    const bool fromLogind = sender &&
                            sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetNameOwner", &error,
                                               &reply, "s", kLogin) >= 0 &&
                            sd_bus_message_read(reply, "s", &owner) >= 0 &&
                            std::strcmp(owner, sender) == 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // sd-bus stores a "b" value in an int, so a bool would be too small here.
    int sleeping = 0;
    if (!fromLogind || sd_bus_message_read(message, "b", &sleeping) < 0) {
        TraceWriteLarge(traces::kPowerSignalIgnored, TraceThreadId(), sender ? sender : "");
        return 0;
    }
    // The signal comes twice: true before the sleep gives kPowerSuspend, false after it gives
    // kPowerResumeAutomatic, the one type that leads to a disconnect.
    OnPowerEvent(sleeping ? kPowerSuspend : kPowerResumeAutomatic);
    return 0;
}

} // namespace

std::string ServiceUnitFolder()
{
    const char *folder = std::getenv("VANTOR_SYSTEMD_UNIT_DIR");
    // A variable that is set but empty counts as unset.
    return folder && *folder ? folder : "/etc/systemd/system";
}

// With Type=notify systemd waits for the READY=1 that TunnelServiceMain sends. The "service" word
// is part of ExecStart, and the program path is quoted so that a path with spaces stays one word.
std::string ServiceUnitText(const std::string &programPath)
{
    return std::string("[Unit]\n") + "Description=" + kServiceDisplayName + "\n\n" + "[Service]\n" +
           "Type=notify\n" + "NotifyAccess=main\n" + "ExecStart=" + UnitValue(programPath, true) +
           " service\n" + "WorkingDirectory=" + UnitValue(TunnelServiceDataPath(), false) + "\n" +
           "Restart=on-failure\n" + "RestartSec=1\n";
}

void InstallTunnelService()
{
    TraceWriteValue(traces::kInstallStarted, TraceThreadId());
    const std::string path = ProgramPath();
    // The path and " service" together must stay below 512 characters; the suffix takes 8, so 503
    // is the longest path accepted. An unreadable path ends here too, traced with length 0.
    if (path.empty() || path.size() + std::strlen(" service") >= kMaxBinaryPath) {
        TraceWrite(traces::kInstallPathTooLong, TraceThreadId(), path.size());
        return;
    }
    const std::string folder = ServiceUnitFolder();
    // Creating the unit and deleting it after a failure both go through this descriptor, so they
    // act on the same folder even if its path changes meanwhile.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        TraceWriteLarge(traces::kInstallFailed, TraceThreadId(), errno, folder);
        return;
    }
    MakeFolders(TunnelServiceDataPath()); // the service's working folder
    const std::string text = ServiceUnitText(path);
    // The unit is meant for others (mode 0644), as every unit of the system is.
    const int fd =
        openat(dir, kServiceUnitName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The umask can narrow the mode given to openat, so it is set again here. A short write counts
    // as a failure, since half a unit must not stay behind.
    const bool written = fd >= 0 && fchmod(fd, 0644) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close and unlinkat can change errno.
    const int error = errno;
    if (fd >= 0)
        close(fd);
    if (!written) {
        // An open descriptor means that this call created the file, so a unit that was there
        // before is not deleted.
        if (fd >= 0)
            unlinkat(dir, kServiceUnitName, 0);
        close(dir);
        TraceWriteLarge(traces::kInstallFailed, TraceThreadId(), error, folder);
        return;
    }
    close(dir);
    TraceWriteLarge(traces::kInstalled, TraceThreadId(), kServiceDisplayName);
    // Makes the new unit known to systemd; it is neither enabled nor started here.
    ReloadServiceManager();
}

void RemoveTunnelService()
{
    TraceWriteValue(traces::kRemoveStarted, TraceThreadId());
    const std::string folder = ServiceUnitFolder();
    const std::string unit = folder + "/" + kServiceUnitName;
    if (access(unit.c_str(), F_OK) != 0) {
        TraceWriteLarge(traces::kRemoveFailed, TraceThreadId(), errno, unit);
        return;
    }
    {
        // The block closes this connection before the unit is deleted; the reload afterwards opens
        // its own.
        Bus connection;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int result =
            connection.bus
                ? sd_bus_call_method(connection.bus, kSystemd, kSystemdPath, kSystemdManager,
                                     "StopUnit", &error, nullptr, "ss", kServiceUnitName, "replace")
                : -ENOTCONN;
        if (result >= 0) {
            TraceWriteValue(traces::kStopSent, TraceThreadId());
            std::string state;
            // StopUnit answers once the stop job is queued, not when the service has ended, so the
            // state is polled once a second. Any state other than "deactivating" ends the loop,
            // including the empty one of an unloaded unit.
            while ((state = UnitState(connection.bus)) == "deactivating") {
                TraceWriteValue(traces::kStopPending, TraceThreadId());
                std::this_thread::sleep_for(kStopPollInterval);
            }
            TraceWriteLarge(traces::kStopEnded, TraceThreadId(), state);
        } else {
            // The removal goes on without the stop.
            TraceWriteLarge(traces::kServiceManagerCallFailed, TraceThreadId(), "StopUnit",
                            error.name ? error.name : "", -result);
        }
        sd_bus_error_free(&error);
    }
    if (unlink(unit.c_str()) != 0) {
        TraceWriteLarge(traces::kRemoveFailed, TraceThreadId(), errno, unit);
        return;
    }
    TraceWriteValue(traces::kRemoved, TraceThreadId());
    ReloadServiceManager();
}

bool StartedByServiceManager()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    // An empty variable counts as not started by systemd, which is how the test runs set it.
    return socket && *socket;
}

int TunnelServiceMain(int argc, char **argv, const Tetherkit &tetherkit)
{
    TraceWriteValue(traces::kServiceMain, TraceThreadId());
    // In place before READY=1, so a stop sent once systemd counts the service as started finds the
    // handler. It ends the process itself, so the lines after RunTunnelService are reached only
    // when the run returns by itself.
    InstallStopSignalHandler([] {
        TraceWriteValue(traces::kServiceStopping, TraceThreadId());
        sd_notify(0, "STOPPING=1");
        std::exit(0);
    });
    // The result is not needed: without a system bus the service runs on, just without power
    // events.
    WatchPowerEvents();
    sd_notify(0, "READY=1");
    ServiceOptions options;
    ParseServiceOptions(argv, argc, options);
    const int result = RunTunnelService(options, tetherkit);
    TraceWrite(traces::kServiceEnded, TraceThreadId(), result);
    sd_notify(0, "STOPPING=1");
    // The run's result is reported by the trace alone.
    return 0;
}

void OnPowerEvent(uint32_t eventType)
{
    static const std::pair<uint32_t, const char *> kNames[] = {
        {kPowerQuerySuspend, "PBT_APMQUERYSUSPEND"},
        {kPowerQuerySuspendFailed, "PBT_APMQUERYSUSPENDFAILED"},
        {kPowerSuspend, "PBT_APMSUSPEND"},
        {kPowerResumeCritical, "PBT_APMRESUMECRITICAL"},
        {kPowerResumeSuspend, "PBT_APMRESUMESUSPEND"},
        {kPowerBatteryLow, "PBT_APMBATTERYLOW"},
        {kPowerStatusChange, "PBT_APMPOWERSTATUSCHANGE"},
        {kPowerOemEvent, "PBT_APMOEMEVENT"},
        {kPowerResumeAutomatic, "PBT_APMRESUMEAUTOMATIC"},
        {kPowerSettingChange, "PBT_POWERSETTINGCHANGE"},
    };
    // A type outside the table is still traced, by its number and an empty name.
    const char *name = "";
    for (const auto &[type, text] : kNames)
        if (type == eventType)
            name = text;
    TraceWriteLarge(traces::kPowerEvent, TraceThreadId(), eventType, name);
    // The other resume types, 6 and 7, are only traced.
    if (eventType == kPowerResumeAutomatic)
        PostWorkItem(ResumeWorkItem);
}

bool WatchPowerEvents()
{
    sd_bus *bus = nullptr;
    int result = sd_bus_open_system(&bus);
    // No slot is asked for, so the match lives as long as the bus connection.
    if (result >= 0)
        result = sd_bus_add_match(bus, nullptr,
                                  "type='signal',interface='org.freedesktop.login1.Manager',"
                                  "member='PrepareForSleep',path='/org/freedesktop/login1'",
                                  OnPrepareForSleep, nullptr);
    if (result < 0) {
        TraceWrite(traces::kNoSystemBus, TraceThreadId(), -result);
        // Reached with a null bus when opening failed, which the call accepts.
        sd_bus_flush_close_unref(bus);
        return false;
    }
    // From here the thread owns the connection and releases it when the loop ends. If the thread
    // did not start, ownership stays with this function, which releases it below.
    const bool started = StartThread([bus] {
        SetThreadName("Power events");
        for (;;) {
            // Runs OnPrepareForSleep on this thread. A positive result means there may be more to
            // handle, so the loop comes straight back; only 0 leads to the wait, which has no time
            // limit.
            int result = sd_bus_process(bus, nullptr);
            if (result == 0)
                result = sd_bus_wait(bus, UINT64_MAX);
            if (result < 0) {
                // The bus went away: power events end with it.
                TraceWrite(traces::kPowerWatchEnded, TraceThreadId(), -result);
                sd_bus_flush_close_unref(bus);
                return;
            }
        }
    });
    if (!started)
        sd_bus_flush_close_unref(bus); // traced; no power events are watched
    return started;
}

} // namespace burrowd

#pragma once

// Burrowd as a system service: a systemd unit "burrowd.service" (installed into the unit
// folder that $VANTOR_SYSTEMD_UNIT_DIR names, /etc/systemd/system by default), readiness
// through sd_notify, SIGTERM as the stop and logind's PrepareForSleep as the power
// events.

#include <cstdint>
#include <string>

namespace burrowd {

class Tetherkit;

constexpr const char *kServiceUnitName = "burrowd.service";

std::string ServiceUnitFolder();
// The unit's text for a program path.
std::string ServiceUnitText(const std::string &programPath);

// Outcomes are traced; the process exit code stays 0.
void InstallTunnelService();
void RemoveTunnelService();

// Whether the service manager started this process (it gave a notify socket).
bool StartedByServiceManager();
// The service entry: reports running, runs the sequence with fresh options (the
// command line's do not reach it), reports stopped. Returns the process exit code.
int TunnelServiceMain(int argc, char **argv, const Tetherkit &tetherkit);

// Power broadcast types, by the numbers the trace records carry.
enum PowerEvent : uint32_t
{
    kPowerQuerySuspend = 0,
    kPowerQuerySuspendFailed = 2,
    kPowerSuspend = 4,
    kPowerResumeCritical = 6,
    kPowerResumeSuspend = 7,
    kPowerBatteryLow = 9,
    kPowerStatusChange = 10,
    kPowerOemEvent = 11,
    kPowerResumeAutomatic = 18,
    kPowerSettingChange = 0x8013
};
// Traces the event; a resume posts the work item that disconnects every tunnel peer.
void OnPowerEvent(uint32_t eventType);

// Follows logind's PrepareForSleep on the system bus (when there is one) and turns it
// into power events. False (traced) without a system bus.
bool WatchPowerEvents();

} // namespace burrowd

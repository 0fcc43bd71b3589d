#pragma once

#include <QString>

// Asks the USB launch agent to take a file on (its "Add" entries) or to drop it
// ("Remove" entries). The agent is the device manager (usbdevmgr) on the
// session bus, which keeps the values of its configuration key
// "Software\Zelwerk\ZELVTLaunchAgent\Config\" for this user and machine-wide,
// and runs the files under "Add" when a phone arrives.
//
// Results are 0 for success, kNotFound when no value holds the path, else the
// errno of the step that failed (ENOTCONN when the agent cannot be reached).
// Each call waits for the agent's answer, at most kTimeoutMs.
namespace LaunchAgentRegistry {

enum Root
{
    LocalMachine,
    CurrentUser
};

constexpr int kNotFound = 1168;
constexpr int kTimeoutMs = 5000;
extern const char *const kAdd;    // "Add"
extern const char *const kRemove; // "Remove"

int enable(const QString &filePath, bool machineWide);
int disable(const QString &filePath, bool machineWide);

int writeValue(Root root, const QString &subkey, const QString &valueName, const QString &data);
int removeValueWithData(Root root, const QString &subkey, const QString &data);
bool hasValueWithData(Root root, const QString &subkey, const QString &data);

} // namespace LaunchAgentRegistry

#pragma once

#include <QString>

// Asks the USB launch agent to take a file on (its "Add" entries) or to drop it
// ("Remove" entries). The agent's configuration key
// "Software\Zelwerk\ZELVTLaunchAgent\Config\" lives in a small file store: each
// key is a folder, its string values a JSON object in "values.json" beside it,
// written atomically. The user's store is $XDG_CONFIG_HOME/Vantor/registry/
// HKEY_CURRENT_USER; the machine-wide one is HKEY_LOCAL_MACHINE under
// $VANTOR_MACHINE_REGISTRY (default /etc/vantor/registry).
//
// Results are 0 for success, kNotFound when no value holds the path, else the
// errno of the step that failed.
namespace LaunchAgentRegistry {

enum Root
{
    LocalMachine,
    CurrentUser
};

constexpr int kNotFound = 1168;
extern const char *const kConfigKey; // "Software\Zelwerk\ZELVTLaunchAgent\Config\"
extern const char *const kAdd;       // "Add"
extern const char *const kRemove;    // "Remove"

int enable(const QString &filePath, bool machineWide);
int disable(const QString &filePath, bool machineWide);

int writeValue(Root root, const QString &subkey, const QString &valueName, const QString &data);
int removeValueWithData(Root root, const QString &subkey, const QString &data);
bool hasValueWithData(Root root, const QString &subkey, const QString &data);

// The folder of the configuration key plus subkey.
QString keyFolder(Root root, const QString &subkey);

} // namespace LaunchAgentRegistry

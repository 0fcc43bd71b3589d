#pragma once

#include <QString>

// Registers Tessel's trigger script with the USB launch agent, so that the
// agent starts Tessel when a phone is plugged in, or takes it off again.
class UsbHelper
{
public:
    static constexpr const char *kTriggerScript = "com.zel.vantortessel.lua";

    // The script's path as the agent knows it: Tessel's folder with
    // backslashes as separators, a backslash, then the script's name.
    static QString triggerScriptPath(const QString &applicationFolder);

    // Errors are only logged.
    static void setStartOnUsbConnect(bool enable);
};

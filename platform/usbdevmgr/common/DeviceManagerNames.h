#pragma once

// Where the USB device manager stand-in lives on the session bus.
namespace usbdevmgr {

inline constexpr const char *kServiceName = "org.vantor.VantorDeviceManager";
inline constexpr const char *kManagerPath = "/org/vantor/VantorDeviceManager";
// Served by every attached phone on its own connection.
inline constexpr const char *kPhonePath = "/org/vantor/VantorDeviceManager/Phone";

inline constexpr const char *kErrorNoSuchDevice =
    "org.vantor.VantorDeviceManager.Error.NoSuchDevice";
inline constexpr const char *kErrorRefused = "org.vantor.VantorDeviceManager.Error.Refused";
inline constexpr const char *kErrorInvalidArgs = "org.vantor.VantorDeviceManager.Error.InvalidArgs";
inline constexpr const char *kErrorUnavailable = "org.vantor.VantorDeviceManager.Error.Unavailable";

} // namespace usbdevmgr

#pragma once

#include "Interfaces.h"

#include <functional>

// Creating the device manager's objects. The device manager is the session
// bus service of platform/usbdevmgr; the tool-authentication client is an
// outside component that a program (or a test) may register.
namespace usbmux {

enum class ClassId
{
    DeviceManager,
    ToolAuthClient,
};

// A new object of the class, asked for one of its interfaces.
HResult createInstance(ClassId classId, InterfaceId interfaceId, void **object);
// Puts an object into its running state: the device manager connects to the
// bus and starts the service when it is not running.
HResult runObject(IUnknown *object);

// Makes tool-authentication clients; none is registered by default.
using ToolAuthClientFactory = std::function<HResult(IToolAuthClient **client)>;
void setToolAuthClientFactory(ToolAuthClientFactory factory);

} // namespace usbmux

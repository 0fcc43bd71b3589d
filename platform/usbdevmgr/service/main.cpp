// usbdevmgr: the USB device manager on the session bus. Phones (the simulated
// phone, test fixtures) attach to it; clients list them, read their
// properties, hear of arrivals and removals and open packet channels to them.
// Started by bus activation; runs until the bus goes away.

#include "DeviceManagerNames.h"
#include "DeviceManagerService.h"

#include <csignal>
#include <iostream>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // The session bus by name: as root the default bus is the system bus.
        auto connection = sdbus::createSessionBusConnection();
        usbdevmgr::DeviceManagerService service(*connection);
        connection->requestName(usbdevmgr::kServiceName);
        connection->enterEventLoop();
    } catch (const sdbus::Error &error) {
        std::cerr << "usbdevmgr: " << error.getName() << ": " << error.getMessage() << std::endl;
        return 1;
    }
    return 0;
}

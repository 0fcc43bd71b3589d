// usbdevmgr: the USB device manager on the session bus. Phones (the simulated
// phone, test fixtures) attach to it; clients list them, read their
// properties, hear of arrivals and removals and open packet channels to them.
// It is also the USB launch agent: it keeps the files registered with it and
// runs them when a phone arrives. Started by bus activation; runs until the
// bus goes away.

#include "DeviceManagerNames.h"
#include "DeviceManagerService.h"

#include <clocale>
#include <csignal>
#include <iostream>
#include <memory>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    // The programs the triggers start are not waited for: the kernel reaps them.
    struct sigaction reap = {};
    reap.sa_handler = SIG_IGN;
    reap.sa_flags = SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &reap, nullptr);
    // Registry paths compare without regard to case, in UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<usbdevmgr::DeviceManagerService> service;
    try {
        // The session bus by name: as root the default bus is the system bus.
        connection = sdbus::createSessionBusConnection();
        service = std::make_unique<usbdevmgr::DeviceManagerService>(*connection);
        connection->requestName(usbdevmgr::kServiceName);
    } catch (const sdbus::Error &error) {
        std::cerr << "usbdevmgr: " << error.getName() << ": " << error.getMessage() << std::endl;
        return 1;
    }
    try {
        connection->enterEventLoop();
    } catch (const sdbus::Error &error) {
        // The loop ends with an error once the bus is gone: the end of the session.
        std::cerr << "usbdevmgr: the session bus went away (" << error.getName() << ": "
                  << error.getMessage() << "); exiting" << std::endl;
    }
    service.reset();
    connection.reset();
    return 0;
}

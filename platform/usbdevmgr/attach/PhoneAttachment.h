#pragma once

#include "PropertyValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}
namespace busloop {
class BusLoopThread;
}

namespace usbdevmgr {

class PhoneObject;

// Plugs something that plays a phone into the USB device manager of the
// session bus: attach with properties, detach, and get the phone's end of
// every channel a client opens. Calls and handlers may run on any thread; the
// handlers run on the attachment's own bus thread and must not block long.
class PhoneAttachment
{
public:
    struct Handlers
    {
        // Takes the phone's end of a channel (a SOCK_SEQPACKET socket that the
        // handler then owns) or refuses it by returning false.
        std::function<bool(uint64_t device, const std::string &name, bool redirectPwd, int fd)>
            openChannel;
        std::function<void(uint64_t device)> reset;
    };

    explicit PhoneAttachment(Handlers handlers);
    // Detaches every device this attachment attached.
    ~PhoneAttachment();
    PhoneAttachment(const PhoneAttachment &) = delete;
    PhoneAttachment &operator=(const PhoneAttachment &) = delete;

    // Connects to the session bus (starting the device manager if needed).
    bool connect(std::string &error);
    bool attach(const PropertyList &properties, bool redirectPwd, uint64_t &device,
                std::string &error);
    bool detach(uint64_t device, std::string &error);

private:
    Handlers m_handlers;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<PhoneObject> m_object;
    std::unique_ptr<class ManagerAttachProxy> m_manager;
    std::unique_ptr<busloop::BusLoopThread> m_loop;
};

} // namespace usbdevmgr

/*
 * Attaches phone devices to the device manager over the session bus and serves the calls that come
 * back for them. One connection carries both directions: a proxy sends Attach and Detach, while an
 * exported object passes OpenChannel and Reset to the owner's handlers. connect() has to succeed
 * first, otherwise attach() and detach() report "not connected". D-Bus errors don't leave these
 * methods as exceptions but become false and a text of the form "name: message".
 */
#include "PhoneAttachment.h"

#include "BusLoopThread.h"
#include "DeviceManagerNames.h"
#include "usbdevmgr-attach-proxy.h"
#include "usbdevmgr-phone-adaptor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace usbdevmgr {

class PhoneObject final
    : public sdbus::AdaptorInterfaces<org::vantor::VantorDeviceManager::Phone_adaptor>
{
public:
    PhoneObject(sdbus::IConnection &connection, const PhoneAttachment::Handlers &handlers)
        : AdaptorInterfaces(connection, kPhonePath), m_handlers(handlers)
    {
        registerAdaptor();
    }
    ~PhoneObject() { unregisterAdaptor(); }

private:
    // The handler owns fd only once it has returned true. If it returns false or no handler is
    // set, the descriptor is closed here and the caller gets a D-Bus error, so a refusing handler
    // must not close it itself.
    void OpenChannel(const uint64_t &device, const std::string &name, const bool &redirectPwd,
                     const sdbus::UnixFd &channel) override
    {
        // The message keeps its own descriptor; this copy becomes the handler's.
        const int fd = ::fcntl(channel.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            throw sdbus::Error(kErrorUnavailable, "no descriptor for the channel");
        if (!m_handlers.openChannel || !m_handlers.openChannel(device, name, redirectPwd, fd)) {
            ::close(fd);
            throw sdbus::Error(kErrorRefused, "channel \"" + name + "\" refused");
        }
    }
    // Without a handler the call still succeeds and does nothing, unlike OpenChannel, which then
    // refuses.
    void Reset(const uint64_t &device) override
    {
        if (m_handlers.reset)
            m_handlers.reset(device);
    }

    // A reference to the handlers held by PhoneAttachment, which therefore must outlive this
    // object.
    const PhoneAttachment::Handlers &m_handlers;
};

class ManagerAttachProxy final
    : public sdbus::ProxyInterfaces<org::vantor::VantorDeviceManager::Attach_proxy>
{
public:
    explicit ManagerAttachProxy(sdbus::IConnection &connection)
        : ProxyInterfaces(connection, kServiceName, kManagerPath)
    {
        registerProxy();
    }
    ~ManagerAttachProxy() { unregisterProxy(); }
};

PhoneAttachment::PhoneAttachment(Handlers handlers) : m_handlers(std::move(handlers)) {}

PhoneAttachment::~PhoneAttachment()
{
    // Null if connect() was never called or failed; there is then nothing to take down.
    if (!m_connection)
        return;
    // Leaving the bus unplugs every device of this connection at once.
    m_loop->stop();
    // The loop is stopped by now. The proxy and the object both use the connection, so they
    // unregister before it is released.
    m_manager.reset();
    m_object.reset();
    m_connection.reset();
}

bool PhoneAttachment::connect(std::string &error)
{
    try {
        m_connection = sdbus::createSessionBusConnection();
        m_object = std::make_unique<PhoneObject>(*m_connection, m_handlers);
        m_manager = std::make_unique<ManagerAttachProxy>(*m_connection);
        m_loop = std::make_unique<busloop::BusLoopThread>();
        m_loop->start(*m_connection, [](const sdbus::Error &e) {
            std::cerr << "phone attachment: the session bus went away: " << e.getMessage()
                      << std::endl;
        });
        return true;
    } catch (const sdbus::Error &e) {
        error = e.getName() + ": " + e.getMessage();
        // Clearing m_manager makes later attach() and detach() calls report "not connected" after
        // a failed start.
        m_manager.reset();
        m_object.reset();
        m_connection.reset();
        return false;
    }
}

bool PhoneAttachment::attach(const PropertyList &properties, bool redirectPwd, uint64_t &device,
                             std::string &error)
{
    if (!m_manager) {
        error = "not connected";
        return false;
    }
    try {
        std::vector<sdbus::Struct<std::string, sdbus::Variant>> busProperties;
        for (const Property &property : properties) {
            // The first property that fails the check ends the call before anything is sent, with
            // the reason in error.
            if (!checkProperty(property, error))
                return false;
            busProperties.emplace_back(property.first, toBusValue(property.second));
        }
        // device is assigned only when the manager accepted the call; on failure it keeps the
        // caller's value.
        device = m_manager->Attach(busProperties, redirectPwd);
        return true;
    } catch (const sdbus::Error &e) {
        error = e.getName() + ": " + e.getMessage();
        return false;
    }
}

bool PhoneAttachment::detach(uint64_t device, std::string &error)
{
    if (!m_manager) {
        error = "not connected";
        return false;
    }
    try {
        m_manager->Detach(device);
        return true;
    } catch (const sdbus::Error &e) {
        error = e.getName() + ": " + e.getMessage();
        return false;
    }
}

} // namespace usbdevmgr

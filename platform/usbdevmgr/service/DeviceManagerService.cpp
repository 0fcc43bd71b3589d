/*
 * Serves the device manager's bus methods: phones attach devices, clients list them and open
 * channels to them. Device calls that need the phone are forwarded to its connection without
 * waiting, and the client's reply is sent when the phone answers. A device lives in m_devices
 * until its owner detaches it or leaves the bus. An attach also starts the programs registered
 * with the launch agent, whose methods here pass straight on to the registry.
 */
#include "DeviceManagerService.h"

#include "ChannelProtocol.h"
#include "DeviceManagerNames.h"
#include "Trigger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace usbdevmgr {

namespace {

constexpr size_t kMaxProperties = 256;
constexpr size_t kMaxNameLength = 255;
constexpr const char *kPhoneInterface = "org.vantor.VantorDeviceManager.Phone";

void logLine(const std::string &text)
{
    std::cerr << "usbdevmgr: " << text << std::endl;
}

// Runs work from a signal or reply callback, where an error must not unwind
// into the bus library's dispatch (the bus may be going away under it).
template <typename Work> void sendingFromCallback(const char *what, Work work)
{
    try {
        work();
    } catch (const sdbus::Error &error) {
        logLine(std::string(what) + " not sent: " + error.getName() + ": " + error.getMessage());
    }
}

} // namespace

DeviceManagerService::DeviceManagerService(sdbus::IConnection &connection)
    : AdaptorInterfaces(connection, kManagerPath), m_connection(connection)
      // Ids stay unique across restarts of the service, so that a client never
      // mistakes a new device for one it saw before.
      ,
      m_nextId(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()))
{
    m_busDaemon = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    m_busDaemon->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call(
            [this](const std::string &name, const std::string &oldOwner,
                   const std::string &newOwner) { onNameOwnerChanged(name, oldOwner, newOwner); });
    // The watch for departing phones is set up before the adaptor is registered, so it is in place
    // when the first Attach can come in.
    m_busDaemon->finishRegistration();
    registerAdaptor();
}

DeviceManagerService::~DeviceManagerService()
{
    // The bus methods use the members, so they are taken off the bus before the members are
    // destroyed.
    unregisterAdaptor();
}

// The reference points into m_devices and is invalid once a device is added or removed. The error
// thrown for an unknown id goes back to the caller as the method's error reply.
const DeviceManagerService::Device &DeviceManagerService::find(uint64_t id) const
{
    for (const Device &device : m_devices)
        if (device.id == id)
            return device;
    throw sdbus::Error(kErrorNoSuchDevice, "no device " + std::to_string(id));
}

std::vector<uint64_t> DeviceManagerService::GetDevices()
{
    std::vector<uint64_t> ids;
    for (const Device &device : m_devices)
        ids.push_back(device.id);
    return ids;
}

DeviceManagerService::BusProperties DeviceManagerService::GetProperties(const uint64_t &device)
{
    return find(device).properties;
}

bool DeviceManagerService::HasRedirectPwd(const uint64_t &device)
{
    return find(device).redirectPwd;
}

// Makes the proxy on first use and keeps it per owner, so several devices of one connection share
// it. onNameOwnerChanged drops it when that connection ends.
sdbus::IProxy &DeviceManagerService::phoneOf(const Device &device)
{
    auto &proxy = m_phones[device.owner];
    if (!proxy)
        proxy = sdbus::createProxy(m_connection, device.owner, kPhonePath);
    return *proxy;
}

// Returns before the phone has answered, which leaves the event loop free for other calls. An
// unknown device throws here, before anything is sent.
void DeviceManagerService::Reset(sdbus::Result<> &&result, uint64_t device)
{
    const Device &target = find(device);
    // The reply handler outlives this call, so it shares ownership of the result it has to
    // complete.
    auto pending = std::make_shared<sdbus::Result<>>(std::move(result));
    phoneOf(target)
        .callMethodAsync("Reset")
        .onInterface(kPhoneInterface)
        .withArguments(device)
        .uponReplyInvoke([pending](const sdbus::Error *error) {
            sendingFromCallback("reset reply", [&] {
                // The client gets the phone's message under the name kErrorRefused, whatever error
                // name the phone or the bus gave.
                if (error)
                    pending->returnError(sdbus::Error(kErrorRefused, error->getMessage()));
                else
                    pending->returnResults();
            });
        });
}

// Makes a socket pair, sends one end to the phone and, once it accepts, the other to the client.
// The checks come before the pair is made, so a refused request opens no descriptors.
void DeviceManagerService::OpenChannel(sdbus::Result<sdbus::UnixFd> &&result, uint64_t device,
                                       std::string name, bool redirectPwd)
{
    const Device &target = find(device);
    if (name.empty())
        throw sdbus::Error(kErrorInvalidArgs, "a channel needs a name");
    if (redirectPwd && !target.redirectPwd)
        throw sdbus::Error(kErrorRefused, "the device does not redirect passwords");
    int fds[2];
    if (!channel::makeChannelPair(fds))
        throw sdbus::Error(kErrorUnavailable, "no socket for the channel");
    // Our end goes to the client once the phone took its end.
    auto ours = std::make_shared<sdbus::UnixFd>(fds[0], sdbus::adopt_fd);
    // Closed here when the method returns, as the message carries its own duplicate. An end kept
    // open in this process would hide the phone's close from the client.
    const sdbus::UnixFd theirs(fds[1], sdbus::adopt_fd);
    auto pending = std::make_shared<sdbus::Result<sdbus::UnixFd>>(std::move(result));
    logLine("channel \"" + name + "\" on device " + std::to_string(device));
    phoneOf(target)
        .callMethodAsync("OpenChannel")
        .onInterface(kPhoneInterface)
        .withArguments(device, name, redirectPwd, theirs)
        .uponReplyInvoke([pending, ours](const sdbus::Error *error) {
            sendingFromCallback("channel reply", [&] {
                if (error)
                    pending->returnError(sdbus::Error(kErrorRefused, error->getMessage()));
                else
                    pending->returnResults(*ours);
            });
        });
}

// Checks the whole list before the device is stored, so a refused attach leaves no trace. The
// limits count bytes for names and entries for the list.
uint64_t DeviceManagerService::Attach(const BusProperties &properties, const bool &redirectPwd)
{
    if (properties.size() > kMaxProperties)
        throw sdbus::Error(kErrorInvalidArgs, "too many properties");
    for (const auto &property : properties) {
        const std::string &name = property.get<0>();
        // Filled only to test the type; the device keeps the bus variants as they came, and
        // GetProperties returns those.
        PropertyValue value;
        if (name.empty() || name.size() > kMaxNameLength)
            throw sdbus::Error(kErrorInvalidArgs, "a property name has 1 to 255 characters");
        if (!fromBusValue(property.get<1>(), value))
            throw sdbus::Error(kErrorInvalidArgs,
                               "property " + name + " has a type devices never have");
    }
    Device device;
    device.id = m_nextId++;
    // The sender is the connection's unique name, the same text that Detach compares and that
    // NameOwnerChanged reports when the phone leaves.
    device.owner = getObject().getCurrentlyProcessedMessage()->getSender();
    device.properties = properties;
    device.redirectPwd = redirectPwd;
    m_devices.push_back(device);
    logLine("device " + std::to_string(device.id) + " attached by " + device.owner);
    // The triggers' signals go before the arrival: whoever hears the arrival
    // has heard what it started.
    runTriggers(device.id);
    emitDeviceArrived(device.id);
    // The reply leaves after the signals, so the phone can hear of the arrival of its device
    // before it learns the id.
    return device.id;
}

void DeviceManagerService::Detach(const uint64_t &device)
{
    const std::string sender = getObject().getCurrentlyProcessedMessage()->getSender();
    // An unknown id throws inside find, so it is reported as such and not as a refusal.
    if (find(device).owner != sender)
        throw sdbus::Error(kErrorRefused, "only the phone that attached a device detaches it");
    remove(device);
}

namespace {

LaunchAgentRegistry::Root rootOf(bool machineWide)
{
    return machineWide ? LaunchAgentRegistry::LocalMachine : LaunchAgentRegistry::CurrentUser;
}

} // namespace

// Failures come back as the registry's result number, with 0 for success, and not as a bus error.
int32_t DeviceManagerService::WriteValue(const bool &machineWide, const std::string &subkey,
                                         const std::string &name, const std::string &data)
{
    return m_launchAgent.writeValue(rootOf(machineWide), subkey, name, data);
}

int32_t DeviceManagerService::RemoveValueWithData(const bool &machineWide,
                                                  const std::string &subkey,
                                                  const std::string &data)
{
    return m_launchAgent.removeValueWithData(rootOf(machineWide), subkey, data);
}

bool DeviceManagerService::HasValueWithData(const bool &machineWide, const std::string &subkey,
                                            const std::string &data)
{
    return m_launchAgent.hasValueWithData(rootOf(machineWide), subkey, data);
}

// Asks the registry anew for each arrival, so a changed registration counts from the next device
// on. A trigger that cannot be read or started is logged and skipped, and the attach still
// succeeds.
void DeviceManagerService::runTriggers(uint64_t device)
{
    for (const std::string &path : m_launchAgent.triggers()) {
        Trigger trigger;
        std::string error;
        if (!Trigger::read(path, trigger, error)) {
            logLine("trigger " + path + " not run: " + error);
            continue;
        }
        const pid_t pid = startProgram(trigger.command, error);
        if (pid < 0) {
            logLine("trigger " + path + ": " + trigger.command.front() + " not started: " + error);
            continue;
        }
        logLine("trigger " + path + " for device " + std::to_string(device) + ": started " +
                trigger.command.front() + " (process " + std::to_string(pid) + ")");
        // Sent for programs that did start; the others leave just a log line.
        emitTriggerStarted(path, trigger.command, uint32_t(pid));
    }
}

// Erases the device before the signal goes out, so a client that reacts by calling GetDevices no
// longer finds it. Callers make sure the id exists, because the signal is sent in any case.
void DeviceManagerService::remove(uint64_t id)
{
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [id](const Device &device) { return device.id == id; }),
                    m_devices.end());
    logLine("device " + std::to_string(id) + " removed");
    emitDeviceRemoved(id);
}

void DeviceManagerService::onNameOwnerChanged(const std::string &name, const std::string &,
                                              const std::string &newOwner)
{
    // An empty new owner means the name is gone. Unique names start with a colon, as in :1.42, and
    // devices are owned by those, so well-known names are ignored.
    if (!newOwner.empty() || name.empty() || name[0] != ':')
        return;
    // A phone that left the bus is unplugged.
    std::vector<uint64_t> gone;
    // The ids are gathered first because remove erases from m_devices, which would upset this
    // loop.
    for (const Device &device : m_devices)
        if (device.owner == name)
            gone.push_back(device.id);
    for (uint64_t id : gone)
        sendingFromCallback("removal", [&] { remove(id); });
    m_phones.erase(name);
}

} // namespace usbdevmgr

/*
 * Follows NetworkManager over the system D-Bus and traces each Wi-Fi device's name, connection
 * state, SSID and signal strength. Start opens the bus and an eventfd and starts one thread on
 * Run, which subscribes to signals, reports the devices already present and then alternates
 * between dispatching messages and polling. The signal callbacks run on that thread inside
 * sd_bus_process and make further blocking calls on the same bus. The destructor writes the
 * eventfd and waits until the running flag, guarded by State's lock, has fallen, so that the
 * thread is done with the State before it is freed.
 */
#include "WifiMonitor.h"

#include "HostTraces.h"
#include "WorkerPool.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace burrowd {

namespace {

constexpr const char *kService = "org.freedesktop.NetworkManager";
constexpr const char *kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char *kManager = "org.freedesktop.NetworkManager";
constexpr const char *kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char *kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char *kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";

constexpr uint32_t kDeviceTypeWifi = 2;
constexpr uint32_t kModeAdHoc = 1;
// The device states that end a connection attempt: activated and disconnected.
constexpr uint32_t kDeviceActivated = 100;
constexpr uint32_t kDeviceDisconnected = 30;
constexpr uint32_t kStateConnected = 1;
// One past the last text in WifiStateText, so this value gets the fallback text there.
constexpr uint32_t kStateUnknown = 8;
constexpr size_t kDescriptionLimit = 256;
// Five seconds in microseconds, the limit for a blocking call on this bus.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// The text of a failed call, for the traces.
std::string ErrorText(const sd_bus_error &error, int result)
{
    // A D-Bus error carries a name and perhaps a message, which say more than an errno. Otherwise
    // the result is a negative errno, so -5 is looked up as 5.
    if (sd_bus_error_is_set(&error))
        return std::string(error.name) + ": " + (error.message ? error.message : "");
    return std::strerror(result < 0 ? -result : result);
}

// An SSID is up to 32 bytes of anything: the trace gets the printable ones as they are
// and the others as \xHH.
std::string SsidText(const uint8_t *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = bytes[i];
        // The backslash is escaped as well, so a backslash in the trace can only begin an escape:
        // byte 0x5c gives \x5c, and byte 0xe9 gives digits[14] and digits[9], so \xe9.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            text += "\\x";
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0xf]);
        }
    }
    return text;
}

} // namespace

// Maps NetworkManager's device states to the 0 to 8 scale that WifiStateText puts into words. The
// mode matters only for state 100, where mode 1 gives 2 and other modes give 1. Unlisted numbers
// give 8, among them the UINT32_MAX that Report passes when the state could not be read.
uint32_t WifiStateOf(uint32_t deviceState, uint32_t mode)
{
    switch (deviceState) {
    case 0:  // unknown
    case 10: // unmanaged
    case 20: // unavailable
        return 0;
    case 30:  // disconnected
    case 120: // failed
        return 4;
    case 40: // prepare
    case 50: // config
        return 5;
    case 60: // need auth
        return 7;
    case 70: // ip config
    case 80: // ip check
    case 90: // secondaries
        return 6;
    case 100: // activated
        return mode == kModeAdHoc ? 2 : kStateConnected;
    case 110: // deactivating
        return 3;
    default:
        return kStateUnknown;
    }
}

const char *WifiStateText(uint32_t state)
{
    static const char *const texts[] = {
        "Not ready",
        "Connected",
        "First node in a ad hoc network",
        "Disconnecting",
        "Not connected",
        "Attempting to associate with a network",
        "Auto configuration is discovering settings for the network",
        "In process of authenticating",
    };
    return state < sizeof texts / sizeof texts[0] ? texts[state] : "Unknown state";
}

struct WifiMonitor::State
{
    sd_bus *bus = nullptr;
    int stop = -1; // eventfd: the monitor's owner wants it to end
    std::mutex lock;
    std::condition_variable ended;
    bool running = false;

    ~State()
    {
        // The bus is null when Start was not called or could not open it; sd-bus accepts that.
        sd_bus_flush_close_unref(bus);
        if (stop >= 0)
            close(stop);
    }

    void Run();
    bool NameOwner(std::string &owner, std::string &error);
    bool FromNetworkManager(sd_bus_message *message);
    void TracePrimaryConnection();
    bool ReadU32(const char *path, const char *interface, const char *name, uint32_t &value,
                 std::string &error);
    bool ReadText(const char *path, const char *interface, const char *name, std::string &value,
                  std::string &error);
    bool IsWifi(const char *path);
    void Report(const char *path);
    void ReportConnection(const char *path);

    static int OnStateChanged(sd_bus_message *message, void *data, sd_bus_error *);
    static int OnManagerChanged(sd_bus_message *message, void *data, sd_bus_error *);
};

bool WifiMonitor::State::NameOwner(std::string &owner, std::string &error)
{
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const char *name = nullptr;
    int result =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &failure, &reply, "s", kService);
    if (result >= 0)
        result = sd_bus_message_read(reply, "s", &name);
    // name points into the reply, so it is copied before the reply is released.
    if (result >= 0 && name)
        owner = name;
    else
        error = ErrorText(failure, result);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&failure);
    return result >= 0 && name;
}

// A signal carries its sender's unique bus name, such as :1.7, so the present owner of the
// well-known name is looked up and compared. Asking each time keeps this right after
// NetworkManager restarts under a new unique name. A failed lookup counts as a foreign sender. The
// lookup is a blocking call, so the callbacks test the message's own content first.
bool WifiMonitor::State::FromNetworkManager(sd_bus_message *message)
{
    const char *sender = sd_bus_message_get_sender(message);
    std::string owner, error;
    if (sender && NameOwner(owner, error) && owner == sender)
        return true;
    TraceWriteLarge(traces::kWifiSignalIgnored, TraceThreadId(), sender ? sender : "");
    return false;
}

bool WifiMonitor::State::ReadU32(const char *path, const char *interface, const char *name,
                                 uint32_t &value, std::string &error)
{
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    const int result =
        sd_bus_get_property_trivial(bus, kService, path, interface, name, &failure, 'u', &value);
    if (result < 0)
        error = std::string(name) + ": " + ErrorText(failure, result);
    sd_bus_error_free(&failure);
    return result >= 0;
}

bool WifiMonitor::State::ReadText(const char *path, const char *interface, const char *name,
                                  std::string &value, std::string &error)
{
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    char *text = nullptr;
    const int result =
        sd_bus_get_property_string(bus, kService, path, interface, name, &failure, &text);
    if (result >= 0 && text)
        value = text;
    else
        error = std::string(name) + ": " + ErrorText(failure, result);
    // sd-bus allocates the string and leaves it to the caller to free; after a failure text is
    // still null, which free accepts.
    free(text);
    sd_bus_error_free(&failure);
    return result >= 0 && text;
}

bool WifiMonitor::State::IsWifi(const char *path)
{
    uint32_t type = 0;
    std::string error;
    return ReadU32(path, kDevice, "DeviceType", type, error) && type == kDeviceTypeWifi;
}

void WifiMonitor::State::TracePrimaryConnection()
{
    std::string type, error;
    if (!ReadText(kManagerPath, kManager, "PrimaryConnectionType", type, error))
        type = "(" + error + ")";
    TraceWriteLarge(traces::kWifiPrimaryConnection, TraceThreadId(), type);
}

// The access point of a connected device: its SSID as the bytes it has, and the signal
// strength in percent.
void WifiMonitor::State::ReportConnection(const char *path)
{
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const char *point = nullptr;
    // The three reads share one failure object, which sd-bus expects to be unset on entry. That
    // holds because a failed read returns before the next one starts.
    int result = sd_bus_get_property(bus, kService, path, kWireless, "ActiveAccessPoint", &failure,
                                     &reply, "o");
    if (result >= 0)
        result = sd_bus_message_read(reply, "o", &point);
    const std::string accessPoint = result >= 0 && point ? point : "";
    sd_bus_message_unref(reply);
    reply = nullptr;
    // The object path "/" stands for no access point, while an empty string means that the read
    // itself failed.
    if (accessPoint.empty() || accessPoint == "/") {
        TraceWriteLarge(traces::kWifiConnectionUnread, TraceThreadId(), "ActiveAccessPoint",
                        accessPoint.empty() ? ErrorText(failure, result) : "none");
        sd_bus_error_free(&failure);
        return;
    }
    const void *bytes = nullptr;
    size_t size = 0;
    result = sd_bus_get_property(bus, kService, accessPoint.c_str(), kAccessPoint, "Ssid", &failure,
                                 &reply, "ay");
    if (result >= 0)
        result = sd_bus_message_read_array(reply, 'y', &bytes, &size);
    // bytes points into the reply, so the text is made before the reply is released. An empty SSID
    // is no failure, which is why the test below looks at result and not at ssid.
    const std::string ssid =
        result >= 0 && bytes ? SsidText(static_cast<const uint8_t *>(bytes), size) : "";
    sd_bus_message_unref(reply);
    if (result < 0) {
        TraceWriteLarge(traces::kWifiConnectionUnread, TraceThreadId(), "Ssid",
                        ErrorText(failure, result));
        sd_bus_error_free(&failure);
        return;
    }
    uint8_t strength = 0;
    result = sd_bus_get_property_trivial(bus, kService, accessPoint.c_str(), kAccessPoint,
                                         "Strength", &failure, 'y', &strength);
    if (result < 0)
        TraceWriteLarge(traces::kWifiConnectionUnread, TraceThreadId(), "Strength",
                        ErrorText(failure, result));
    else
        TraceWriteLarge(traces::kWifiConnection, TraceThreadId(), ssid,
                        static_cast<uint32_t>(strength));
    sd_bus_error_free(&failure);
}

void WifiMonitor::State::Report(const char *path)
{
    std::string interface, product, error;
    if (!ReadText(path, kDevice, "Interface", interface, error))
        interface = "(" + error + ")";
    TraceWriteLarge(traces::kWifiReport, TraceThreadId(), path, interface);
    // An empty product name falls back to the interface, which may itself be the bracketed error
    // text from above.
    std::string description = ReadText(path, kDevice, "Product", product, error) && !product.empty()
                                  ? product
                                  : interface;
    if (description.size() > kDescriptionLimit)
        description.resize(kDescriptionLimit);
    TraceWriteLarge(traces::kWifiDescription, TraceThreadId(), description);
    uint32_t deviceState = 0, mode = 0;
    if (!ReadU32(path, kDevice, "State", deviceState, error)) {
        TraceWriteLarge(traces::kWifiConnectionUnread, TraceThreadId(), "State", error);
        deviceState = UINT32_MAX;
    }
    // The result can be ignored: after a failed read mode is still 0, so an activated device
    // counts as connected and not as ad hoc.
    ReadU32(path, kWireless, "Mode", mode, error);
    const uint32_t state = WifiStateOf(deviceState, mode);
    TraceWriteLarge(traces::kWifiState, TraceThreadId(), state, WifiStateText(state));
    if (state == kStateConnected)
        ReportConnection(path);
    TraceWriteLarge(traces::kWifiReportEnd, TraceThreadId(), path);
}

// A device's StateChanged (new state, old state, reason): a Wi-Fi device whose connection
// completed or ended is reported.
int WifiMonitor::State::OnStateChanged(sd_bus_message *message, void *data, sd_bus_error *)
{
    State &state = *static_cast<State *>(data);
    uint32_t now = 0, before = 0, reason = 0;
    const char *path = sd_bus_message_get_path(message);
    // Tested from cheap to costly: the arguments are in the message, while the sender and the
    // device type each need a blocking call. The steps of an attempt, such as 40 or 70, stop here
    // without one.
    if (!path || sd_bus_message_read(message, "uuu", &now, &before, &reason) < 0 ||
        (now != kDeviceActivated && now != kDeviceDisconnected) ||
        !state.FromNetworkManager(message) || !state.IsWifi(path))
        return 0;
    // Report reads the state afresh, so what it traces may already be newer than the state in the
    // signal.
    state.Report(path);
    return 0;
}

// NetworkManager's own properties changed: the primary connection's type is traced when
// it is among them.
int WifiMonitor::State::OnManagerChanged(sd_bus_message *message, void *data, sd_bus_error *)
{
    State &state = *static_cast<State *>(data);
    const char *interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface ||
        std::strcmp(interface, kManager) != 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return 0;
    bool primary = false;
    // An entry must be consumed whole before its container can be left, hence the skip over the
    // variant. Entering returns 0 at the end of the array. Only the name is looked at, since
    // TracePrimaryConnection fetches the value itself.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char *name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0 || sd_bus_message_skip(message, "v") < 0)
            return 0;
        primary = primary || (name && std::strcmp(name, "PrimaryConnectionType") == 0);
        sd_bus_message_exit_container(message);
    }
    if (primary && state.FromNetworkManager(message))
        state.TracePrimaryConnection();
    return 0;
}

void WifiMonitor::State::Run()
{
    SetThreadName("Wifi Monitor Thread");
    std::string owner, error;
    if (!NameOwner(owner, error)) {
        TraceWriteLarge(traces::kWifiNoNetworkManager, TraceThreadId(), error);
        return;
    }
    // Subscribed before the devices are read, so that no change falls between.
    int result = sd_bus_match_signal(bus, nullptr, nullptr, nullptr, kDevice, "StateChanged",
                                     OnStateChanged, this);
    if (result < 0) {
        TraceWriteLarge(traces::kWifiSubscribeFailed, TraceThreadId(), "StateChanged", -result);
        return;
    }
    // Neither match names a sender, so the callbacks check it themselves. As no slot is asked for,
    // both matches last as long as the bus, and this State must outlive the dispatching.
    result = sd_bus_match_signal(bus, nullptr, nullptr, kManagerPath, kProperties,
                                 "PropertiesChanged", OnManagerChanged, this);
    if (result < 0) {
        TraceWriteLarge(traces::kWifiSubscribeFailed, TraceThreadId(), "PropertiesChanged",
                        -result);
        return;
    }
    TracePrimaryConnection();
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    std::vector<std::string> devices;
    result = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetDevices", &failure,
                                &reply, "");
    // A failure here does not end the monitor: devices stays empty, and the loop below still
    // reports devices when their signals arrive.
    if (result >= 0 && sd_bus_message_enter_container(reply, 'a', "o") >= 0) {
        const char *path = nullptr;
        while (sd_bus_message_read(reply, "o", &path) > 0)
            devices.emplace_back(path);
    } else {
        TraceWriteLarge(traces::kWifiNoNetworkManager, TraceThreadId(),
                        "GetDevices: " + ErrorText(failure, result));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&failure);
    uint32_t wifi = 0;
    for (const std::string &device : devices) {
        if (!IsWifi(device.c_str()))
            continue;
        ++wifi;
        Report(device.c_str());
    }
    TraceWrite(traces::kWifiWatching, TraceThreadId(), wifi);

    for (;;) {
        // Dispatches until nothing is left before polling. A blocking call in a callback can move
        // signals from the socket into sd-bus's own queue, and poll would not wake for those.
        result = sd_bus_process(bus, nullptr);
        if (result > 0)
            continue;
        uint64_t timeout = UINT64_MAX;
        const int events = result < 0 ? result : sd_bus_get_events(bus);
        if (result >= 0 && events >= 0)
            result = sd_bus_get_timeout(bus, &timeout);
        const int fd = sd_bus_get_fd(bus);
        if (result < 0 || events < 0 || fd < 0) {
            const int code = result < 0 ? -result : events < 0 ? -events : -fd;
            TraceWriteLarge(traces::kWifiBusFailed, TraceThreadId(), code, std::strerror(code));
            return;
        }
        pollfd wait[2] = {{fd, static_cast<short>(events), 0}, {stop, POLLIN, 0}};
        // With no deadline from sd-bus (UINT64_MAX), -1 makes poll wait without limit.
        int ms = -1;
        if (timeout != UINT64_MAX) {
            // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, while poll takes a
            // relative one in milliseconds. Rounding up keeps poll from waking just short of the
            // deadline: with 1500 us left, (1500 + 999) / 1000 gives 2 ms. The cap of 60000 keeps
            // the value within an int, and waking early costs only one more round.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                     static_cast<uint64_t>(now.tv_nsec) / 1000u;
            ms =
                timeout <= nowUsec
                    ? 0
                    : static_cast<int>(std::min<uint64_t>((timeout - nowUsec + 999) / 1000, 60000));
        }
        // After EINTR both revents are still 0, so the loop simply goes round again.
        if (poll(wait, 2, ms) < 0 && errno != EINTR) {
            TraceWriteLarge(traces::kWifiBusFailed, TraceThreadId(), errno, std::strerror(errno));
            return;
        }
        // The eventfd is looked at only here, so a request to end waits until the current
        // dispatching, with its blocking calls, is over.
        if (wait[1].revents & POLLIN)
            return;
    }
}

WifiMonitor::WifiMonitor() : state_(std::make_unique<State>()) {}

// Must not run on the monitor's own thread, which would then wait for itself. running is false if
// Start failed or was not called, or if Run has already returned, for instance after a bus
// failure; then there is nothing to wait for.
WifiMonitor::~WifiMonitor()
{
    std::unique_lock<std::mutex> guard(state_->lock);
    if (!state_->running)
        return;
    const uint64_t one = 1;
    (void)!write(state_->stop, &one, sizeof one);
    // The wait gives up the lock, which the thread needs in order to clear running.
    state_->ended.wait(guard, [this] { return !state_->running; });
}

// To be called once per monitor, as it sets bus and stop without regard to earlier values. What
// was opened before a failure stays in the State until its destructor closes it.
bool WifiMonitor::Start()
{
    State &state = *state_;
    const int result = sd_bus_open_system(&state.bus);
    if (result < 0) {
        state.bus = nullptr;
        TraceWriteLarge(traces::kWifiNoSystemBus, TraceThreadId(), -result, std::strerror(-result));
        return false;
    }
    sd_bus_set_method_call_timeout(state.bus, kCallTimeoutUsec);
    state.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.stop < 0) {
        TraceWriteLarge(traces::kWifiNoSystemBus, TraceThreadId(), errno, std::strerror(errno));
        return false;
    }
    // Held across StartThread, so that a thread which ends at once cannot clear running before the
    // true is stored here, which would leave the destructor waiting forever.
    std::lock_guard<std::mutex> guard(state.lock);
    state.running = StartThread([&state] {
        state.Run();
        std::lock_guard<std::mutex> done(state.lock);
        state.running = false;
        // Notified with the lock held: the destructor needs that lock to return from its wait, so
        // it cannot free the State during this call.
        state.ended.notify_all();
    });
    return state.running;
}

void StartWifiMonitor()
{
    // Runs until the process ends, as the other monitors do.
    static WifiMonitor *monitor = new WifiMonitor;
    // If Start fails, the process carries on without the monitor.
    monitor->Start();
}

} // namespace burrowd

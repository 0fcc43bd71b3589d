// The Wi-Fi monitor against a stand-in NetworkManager on a private system bus: the Wi-Fi
// devices reported at the start, connections completed and ended, the primary
// connection's type; other devices, other states and strangers' signals left out; and
// a system without a bus or without NetworkManager.

#include "HostTraces.h"
#include "TraceLogger.h"
#include "WifiMonitor.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace burrowd;
using namespace burrowd::test;

namespace {

// Serves both as the name requested on the bus and as the interface of the manager object.
constexpr const char *kManager = "org.freedesktop.NetworkManager";
constexpr const char *kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char *kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char *kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char *kDevicePath = "/org/freedesktop/NetworkManager/Devices/";
constexpr const char *kPointPath = "/org/freedesktop/NetworkManager/AccessPoint/";

// NetworkManager as the monitor sees it: the manager with its devices and primary
// connection type, each device with its state, and the access points.
class StandInNetworkManager
{
public:
    struct Device
    {
        std::string interface;
        std::string product;
        uint32_t type = 2; // Wi-Fi; 1: ethernet
        uint32_t state = 30;
        uint32_t mode = 2; // infrastructure; 1: ad hoc
        // Counts from 1 into the list of access points, so 2 means the second one; 0 means none.
        int accessPoint = 0;
    };
    struct AccessPoint
    {
        // Raw bytes and not a string, since an SSID may contain any byte, including zero.
        std::vector<uint8_t> ssid;
        uint8_t strength = 0;
    };

    // Keeps a reference to the connection, which must outlive this object. The name is taken
    // first, but calls are answered only once the event loop runs, after every object is
    // registered.
    StandInNetworkManager(sdbus::IConnection &connection, std::vector<Device> devices,
                          std::vector<AccessPoint> points)
        : connection_(connection), devices_(std::move(devices)), points_(std::move(points))
    {
        connection.requestName(kManager);
        manager_ = sdbus::createObject(connection, "/org/freedesktop/NetworkManager");
        manager_->registerMethod("GetDevices").onInterface(kManager).implementedAs([this] {
            std::vector<sdbus::ObjectPath> paths;
            for (size_t i = 0; i < devices_.size(); ++i)
                paths.emplace_back(devicePath(i));
            return paths;
        });
        manager_->registerProperty("PrimaryConnectionType")
            .onInterface(kManager)
            .withGetter([this] { return read(primary_); });
        manager_->finishRegistration();
        for (size_t i = 0; i < devices_.size(); ++i) {
            auto object = sdbus::createObject(connection, devicePath(i));
            // The getters run on the event loop's thread while the test changes the values, so
            // they go through read. They capture the index and look the device up on each call,
            // which is how a later setState becomes visible.
            object->registerProperty("Interface").onInterface(kDevice).withGetter([this, i] {
                return read(devices_[i].interface);
            });
            object->registerProperty("Product").onInterface(kDevice).withGetter(
                [this, i] { return read(devices_[i].product); });
            object->registerProperty("DeviceType").onInterface(kDevice).withGetter([this, i] {
                return read(devices_[i].type);
            });
            object->registerProperty("State").onInterface(kDevice).withGetter(
                [this, i] { return read(devices_[i].state); });
            object->registerSignal("StateChanged")
                .onInterface(kDevice)
                .withParameters<uint32_t, uint32_t, uint32_t>();
            // A wired device has no Wireless interface, so asking it for Mode or ActiveAccessPoint
            // would end in a D-Bus error.
            if (devices_[i].type == 2) {
                object->registerProperty("Mode").onInterface(kWireless).withGetter(
                    [this, i] { return read(devices_[i].mode); });
                object->registerProperty("ActiveAccessPoint")
                    .onInterface(kWireless)
                    .withGetter([this, i] {
                        const int point = read(devices_[i].accessPoint);
                        // NetworkManager gives the path "/" when there is no active access point.
                        // Otherwise the number is appended, so 2 gives the path ending in
                        // AccessPoint/2.
                        return sdbus::ObjectPath(point ? kPointPath + std::to_string(point)
                                                       : std::string("/"));
                    });
            }
            object->finishRegistration();
            // Devices go in before the access points, so a device's index is also its index here;
            // setState relies on that.
            objects_.push_back(std::move(object));
        }
        for (size_t i = 0; i < points_.size(); ++i) {
            auto object = sdbus::createObject(connection, kPointPath + std::to_string(i + 1));
            object->registerProperty("Ssid").onInterface(kAccessPoint).withGetter([this, i] {
                return read(points_[i].ssid);
            });
            object->registerProperty("Strength").onInterface(kAccessPoint).withGetter([this, i] {
                return read(points_[i].strength);
            });
            object->finishRegistration();
            objects_.push_back(std::move(object));
        }
        // Started last: from here on another thread answers calls, and it must not find
        // half-registered objects.
        connection.enterEventLoopAsync();
    }
    // Stops the loop's thread before the members are destroyed, so no getter runs on values that
    // are already gone.
    ~StandInNetworkManager() { connection_.leaveEventLoop(); }

    static std::string devicePath(size_t index) { return kDevicePath + std::to_string(index + 1); }

    // The device's new state (and access point, 0 for none), told by its StateChanged.
    void setState(size_t index, uint32_t state, int accessPoint = 0)
    {
        uint32_t before;
        {
            std::lock_guard<std::mutex> guard(lock_);
            before = devices_[index].state;
            devices_[index].state = state;
            devices_[index].accessPoint = accessPoint;
        }
        // Sent without the lock. The arguments are the new state, the old one and a reason, the
        // order NetworkManager uses.
        objects_[index]
            ->emitSignal("StateChanged")
            .onInterface(kDevice)
            .withArguments(state, before, uint32_t(0));
    }
    void setPrimary(const std::string &type)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            primary_ = type;
        }
        // Must be outside the lock: building the signal calls the property's getter on this
        // thread, and that takes the same non-recursive mutex.
        manager_->emitPropertiesChangedSignal(kManager, {"PrimaryConnectionType"});
    }

private:
    // Returns a copy made under the lock, so the caller never holds a reference into data that
    // setState or setPrimary may change.
    template <typename T> T read(const T &value)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return value;
    }

    sdbus::IConnection &connection_;
    std::mutex lock_;
    std::vector<Device> devices_;
    std::vector<AccessPoint> points_;
    std::string primary_ = "802-11-wireless";
    std::unique_ptr<sdbus::IObject> manager_;
    std::vector<std::unique_ptr<sdbus::IObject>> objects_;
};

// A private bus that plays the system bus for this process.
struct PrivateSystemBus
{
    std::string home = MakeTempFolder("wifi");
    std::unique_ptr<ChildProcess> daemon;
    std::string address;

    PrivateSystemBus()
    {
        std::ofstream(home + "/system.conf") << kPrivateSystemBusConfig;
        // Without forking, the daemon stays the direct child that ChildProcess started. It prints
        // its address on descriptor 1, its standard output, where Output can pick it up.
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + home + "/system.conf", "--nofork",
            "--print-address=1"});
        EXPECT_TRUE(testsupport::waitUntil([&] {
            const std::string output = daemon->Output();
            const size_t newline = output.find('\n');
            // The address counts only once its line is complete; output read too early could hold
            // just part of it.
            if (newline != std::string::npos)
                address = output.substr(0, newline);
            return !address.empty();
        }));
        // Connections to the system bus opened later in this process read this variable, so the
        // object has to be created before any of them. The value stays set after the object is
        // gone.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
};

std::vector<DecodedTraceRecord> OwnTrace()
{
    // Records may still be buffered, so they are flushed before the file is decoded. Each call
    // reads the whole trace of the process again.
    TraceLogger::Instance().Flush();
    return DecodeTraceFile(TraceLogger::Instance().FilePath()).records;
}

// What the monitor traced since the mark, one line a record: "report INTERFACE",
// "description TEXT", "state TEXT", "connection SSID STRENGTH", "primary TYPE",
// "ignored", "watching N".
std::vector<std::string> WifiLog(size_t mark = 0)
{
    // Maps a message id to the first word of its line and to the argument layout for
    // LongArguments. The field numbers used below must fit that layout: the report's third field
    // exists because its layout has three letters.
    const std::map<uint32_t, std::pair<const char *, const char *>> kinds{
        {traces::kWifiReport.MessageId(), {"report", "vss"}},
        {traces::kWifiDescription.MessageId(), {"description", "vs"}},
        {traces::kWifiState.MessageId(), {"state", "vvs"}},
        {traces::kWifiConnection.MessageId(), {"connection", "vsv"}},
        {traces::kWifiPrimaryConnection.MessageId(), {"primary", "vs"}},
        {traces::kWifiSignalIgnored.MessageId(), {"ignored", "vs"}},
    };
    std::vector<std::string> lines;
    size_t index = 0;
    for (const DecodedTraceRecord &record : OwnTrace()) {
        if (record.messageId == traces::kWifiWatching.MessageId()) {
            // The index advances for skipped records as well, so a mark taken from an earlier
            // log's size is exactly the number of lines to pass over. After a log of nine lines,
            // mark 9 makes the tenth matching record the first one returned.
            if (index++ >= mark)
                lines.push_back("watching " + std::to_string(record.values.at(1)));
            continue;
        }
        const auto kind = kinds.find(record.messageId);
        // The order of the two tests matters: a record of an unlisted kind stops at the first and
        // doesn't advance the index, so the mark keeps counting lines and not raw records.
        if (kind == kinds.end() || index++ < mark)
            continue;
        const std::vector<std::string> fields = LongArguments(record, kind->second.second);
        std::string line = kind->second.first;
        if (kind->first == traces::kWifiReport.MessageId())
            line += " " + fields.at(2);
        else if (kind->first == traces::kWifiState.MessageId())
            line += " " + fields.at(2);
        else if (kind->first == traces::kWifiConnection.MessageId())
            line += " " + fields.at(1) + " " + fields.at(2);
        else if (kind->first != traces::kWifiSignalIgnored.MessageId())
            line += " " + fields.at(1);
        lines.push_back(line);
    }
    return lines;
}

// Counts over the whole trace and knows no mark, so a comparison with 1 also requires that no
// earlier test in the process traced the same record.
size_t Count(const TraceDescriptor &descriptor)
{
    return RecordsOf(OwnTrace(), descriptor).size();
}

} // namespace

TEST(WifiState, NetworkManagerDeviceStatesReadAsTheInterfaceStates)
{
    // The mode matters for state 100, where ad hoc gets its own text. 30 and 120 share one text,
    // as do 0 and 20, and 130 stands for a value outside the known states.
    const struct
    {
        uint32_t deviceState, mode;
        const char *text;
    } cases[] = {
        {0, 2, "Not ready"},
        {20, 2, "Not ready"},
        {30, 2, "Not connected"},
        {40, 2, "Attempting to associate with a network"},
        {60, 2, "In process of authenticating"},
        {70, 2, "Auto configuration is discovering settings for the network"},
        {100, 2, "Connected"},
        {100, 1, "First node in a ad hoc network"},
        {110, 2, "Disconnecting"},
        {120, 2, "Not connected"},
        {130, 2, "Unknown state"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(WifiStateText(WifiStateOf(c.deviceState, c.mode)), c.text) << c.deviceState;
}

TEST(WifiMonitor, WithoutABusOrWithoutNetworkManagerItTracesSoAndReportsNothing)
{
    // The folder exists but holds no socket of that name, so connecting fails at once.
    const std::string nowhere = MakeTempFolder("nobus") + "/bus";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere).c_str(), 1);
    {
        // Scoped so that this monitor is gone before the variable is pointed at a working bus.
        WifiMonitor monitor;
        EXPECT_FALSE(monitor.Start());
    }
    EXPECT_EQ(Count(traces::kWifiNoSystemBus), 1u);

    PrivateSystemBus bus;
    WifiMonitor monitor;
    // A bus without NetworkManager is no failure to start; its absence shows only in the trace,
    // which may come later and is therefore waited for.
    ASSERT_TRUE(monitor.Start());
    EXPECT_TRUE(testsupport::waitUntil([] { return Count(traces::kWifiNoNetworkManager) == 1; }));
    EXPECT_TRUE(WifiLog().empty());
}

TEST(WifiMonitor, ReportsWifiDevicesAtTheStartAndWhenAConnectionCompletesOrEnds)
{
    PrivateSystemBus bus;
    auto connection = sdbus::createSystemBusConnection();
    // The wired device is connected too, with state 100, so only its type can keep it out of the
    // reports. wlan0 uses access point 1, hence Office with strength 73.
    StandInNetworkManager manager(*connection,
                                  {{"wlan0", "Wi-Fi 6 AX201", 2, 100, 2, 1},
                                   {"eth0", "Ethernet Connection I219", 1, 100, 2, 0},
                                   {"wlan1", "", 2, 30, 2, 0}},
                                  {{{'O', 'f', 'f', 'i', 'c', 'e'}, 73}, {{'h', 0, 'm', 'e'}, 40}});
    WifiMonitor monitor;
    ASSERT_TRUE(monitor.Start());
    // The watching record is the last one of the start, so once it is there the log can be
    // compared as a whole.
    ASSERT_TRUE(testsupport::waitUntil([] { return Count(traces::kWifiWatching) == 1; }));
    // Each Wi-Fi device once, the ethernet one left out; without a product description
    // the interface's name stands in.
    EXPECT_EQ(WifiLog(), (std::vector<std::string>{
                             "primary 802-11-wireless", "report wlan0", "description Wi-Fi 6 AX201",
                             "state Connected", "connection Office 73", "report wlan1",
                             "description wlan1", "state Not connected", "watching 2"}));
    const size_t mark = WifiLog().size();

    // The ethernet device, a step on the way and a stranger's signal give no report;
    // then the second interface connects (its SSID as the bytes it has), the first one's
    // connection ends and the primary connection becomes the wire.
    manager.setState(1, 30);
    manager.setState(2, 50);
    sd_bus *stranger = nullptr;
    ASSERT_GE(sd_bus_open_system(&stranger), 0);
    // Path, interface, member and arguments are those of a genuine completed connection. Only the
    // sender differs, as this connection doesn't own NetworkManager's name.
    ASSERT_GE(sd_bus_emit_signal(stranger, StandInNetworkManager::devicePath(2).c_str(), kDevice,
                                 "StateChanged", "uuu", 100u, 50u, 0u),
              0);
    // Flushing sends the queued signal before the connection closes; otherwise it could be lost
    // with it.
    sd_bus_flush_close_unref(stranger);
    // The bus promises no order between different senders. Waiting here puts the ignored record
    // ahead of those from the next changes, so the expected list has one fixed order.
    ASSERT_TRUE(testsupport::waitUntil([] { return Count(traces::kWifiSignalIgnored) == 1; }));
    // These three signals come from one sender and arrive in the order sent, which is the order of
    // the expected lines.
    manager.setState(2, 100, 2);
    manager.setState(0, 30);
    manager.setPrimary("802-3-ethernet");
    ASSERT_TRUE(testsupport::waitUntil([&] { return WifiLog(mark).size() >= 9; }))
        << WifiLog(mark).size();
    // The first two changes left no line at all. The zero byte in the SSID appears as the text
    // \x00 and doesn't cut the name off after its first letter.
    EXPECT_EQ(WifiLog(mark),
              (std::vector<std::string>{"ignored", "report wlan1", "description wlan1",
                                        "state Connected", "connection h\\x00me 40", "report wlan0",
                                        "description Wi-Fi 6 AX201", "state Not connected",
                                        "primary 802-3-ethernet"}));
}

// What one local client can cost Meshkeeper, on a private session bus with the
// real program (started by the bus on the first call): advises are capped per
// client connection and in all, and take no thread or descriptor of their own,
// so the user's bus keeps room for new connections; texts that do not fit
// where they go are refused and neither stored nor logged whole; a pairing
// whose call has returned is on the disk, SIGKILL or not.

#include "Certificates.h"
#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <string>
#include <vector>

namespace mb = meshkeeper_bus;

namespace {

constexpr const char *kInterface = "com.vantor.Meshkeeper.IMeshkeeper";

std::string errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const sdbus::Error &error) {
        return error.getName();
    }
    return std::string();
}

// One call of a method by its name on an object of Meshkeeper's.
template <typename... Arguments>
void callOn(sdbus::IConnection &connection, const std::string &path, const std::string &interface,
            const char *method, const Arguments &...arguments)
{
    auto proxy = sdbus::createProxy(connection, mb::kServiceName, path);
    proxy->callMethod(method).onInterface(interface).withArguments(arguments...);
}

// Meshkeeper's process id, starting it first when it does not run.
pid_t meshkeeperPid(sdbus::IConnection &connection)
{
    MeshkeeperProxy(connection).VerifyStatus();
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t pid = 0;
    bus->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(mb::kServiceName))
        .storeResultsTo(pid);
    return pid_t(pid);
}

// Entries of a /proc/PID folder ("task": threads, "fd": descriptors).
std::size_t entriesOf(pid_t pid, const char *what)
{
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, error),
         end;
         it != end; it.increment(error))
        ++count;
    return count;
}

// What a process of its own is answered (its output, "" when it failed).
std::string fromAnotherProcess(const std::string &command)
{
    std::string reply;
    FILE *output = popen((command + " 2>&1").c_str(), "r");
    if (!output)
        return reply;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, output))
        reply += buffer;
    return pclose(output) == 0 ? reply : std::string();
}

// The bytes of the registry store's files and of Meshkeeper's logs.
std::uintmax_t bytesUnder(const std::string &folder, const std::string &prefix = std::string())
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; it != end;
         it.increment(error))
        if (it->is_regular_file(error) && it->path().filename().string().rfind(prefix, 0) == 0)
            total += it->file_size(error);
    return total;
}

std::uintmax_t registryBytes()
{
    return bytesUnder(std::string(std::getenv("XDG_CONFIG_HOME")) + "/Vantor/Registry");
}

std::uintmax_t logBytes()
{
    return bytesUnder(std::getenv("XDG_DATA_HOME"), "Meshkeeper_");
}

// The log's size once every line of the calls made so far is in it: a
// request that logs a line, and its line read back.
std::uintmax_t settledLogBytes(MeshkeeperProxy &meshkeeper)
{
    const std::string marker = "GetWorkstationFriendlyName request.";
    const auto count = [&] {
        const std::string text = meshkeeper_log();
        std::size_t n = 0;
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
            ++n;
        return n;
    };
    const std::size_t before = count();
    meshkeeper.GetWorkstationFriendlyName();
    testsupport::waitUntil([&] { return count() > before; });
    return logBytes();
}

} // namespace

TEST(MeshkeeperBounds, AdvisesBeyondTheCapsAreRefusedAndTheUserKeepsTheBus)
{
    auto connection = sdbus::createSessionBusConnection();
    const pid_t pid = meshkeeperPid(*connection);
    ASSERT_GT(pid, 0);
    const std::size_t threads = entriesOf(pid, "task"), descriptors = entriesOf(pid, "fd");

    // One connection advises 3000 times: the first 32 get cookies, every
    // later one the bus's error for a limit. It reads what it is sent (and
    // has no callback object), so its clients are kept.
    auto advising = sdbus::createSessionBusConnection();
    advising->enterEventLoopAsync();
    MeshkeeperProxy flooding(*advising);
    int accepted = 0;
    std::string refused;
    for (int i = 0; i < 3000; ++i) {
        const std::string error =
            errorOf([&] { flooding.Advise(sdbus::ObjectPath("/client/" + std::to_string(i))); });
        if (error.empty())
            ++accepted;
        else if (refused.empty())
            refused = error;
        else
            ASSERT_EQ(error, refused) << i;
    }
    EXPECT_EQ(accepted, 32);
    EXPECT_EQ(refused, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_TRUE(logHas("this connection has advised 32 clients already"));
    // The advised clients cost no thread and no descriptor of their own.
    std::printf("Meshkeeper before and after the advises: %zu and %zu threads, %zu and %zu "
                "descriptors\n",
                threads, entriesOf(pid, "task"), descriptors, entriesOf(pid, "fd"));
    EXPECT_LE(entriesOf(pid, "task"), threads + 2);
    EXPECT_LE(entriesOf(pid, "fd"), descriptors + 2);
    // An event goes to every one of them; none answers.
    MeshkeeperProxy(*connection).SetWorkstationFriendlyName("desk flooded");
    EXPECT_TRUE(logHas("HandleMeshkeeperUpdate(7) failed"));

    // Another process of the same user connects and is answered by the bus
    // and by Meshkeeper.
    EXPECT_NE(fromAnotherProcess("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                 "/org/freedesktop/DBus org.freedesktop.DBus.GetId")
                  .find("string \""),
              std::string::npos);
    EXPECT_NE(fromAnotherProcess("dbus-send --session --print-reply --dest=com.vantor.Meshkeeper "
                                 "/com/vantor/Meshkeeper com.vantor.Meshkeeper.IMeshkeeper6."
                                 "VerifyStatus"),
              "");

    // All connections together advise 256 clients at most.
    std::vector<std::unique_ptr<sdbus::IConnection>> others;
    std::string overall;
    for (int c = 0; c < 8 && overall.empty(); ++c) {
        others.push_back(sdbus::createSessionBusConnection());
        MeshkeeperProxy other(*others.back());
        for (int i = 0; i < 32 && overall.empty(); ++i)
            overall = errorOf([&] { other.Advise(sdbus::ObjectPath("/client")); });
    }
    EXPECT_EQ(overall, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_TRUE(logHas("256 clients are advised already"));

    // Clients that leave the bus are dropped: advising is open again.
    advising->leaveEventLoop();
    advising.reset();
    others.clear();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return errorOf([&] { MeshkeeperProxy(*connection).Advise(sdbus::ObjectPath("/c")); })
            .empty();
    }));
}

TEST(MeshkeeperBounds, TextsThatDoNotFitAreRefusedNeitherStoredNorLoggedWhole)
{
    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    meshkeeper.VerifyStatus();
    const std::string pem = phonesim::generateSelfSignedEc("phone 7e7e").certificatePem;
    meshkeeper.AddManualPairing("7E7E", "phone", pem);
    const std::string device = meshkeeper.GetPeerDeviceByPin("7E7E");
    const std::string service = meshkeeper.WorkstationService("zel::remote_access");
    Accounts accounts(*connection);

    const std::string huge(1024 * 1024, 'x');
    const std::string eFail = mb::errorName(mb::kEFail);
    const std::string peerDevice = "com.vantor.Meshkeeper.IPeerDevice";
    const std::string workstationService = "com.vantor.Meshkeeper.IWorkstationService";
    const std::string signIn = "com.vantor.Meshkeeper.IVEXIDManager";
    const std::vector<uint8_t> noTxt;
    const struct
    {
        const char *what;
        std::string error;
        std::function<void()> call;
    } cases[] = {
        {"friendly name of 1 MiB", eFail, [&] { meshkeeper.SetWorkstationFriendlyName(huge); }},
        {"friendly name longer than a label", eFail,
         [&] { meshkeeper.SetWorkstationFriendlyName(std::string(64, 'd')); }},
        {"friendly name with a newline", eFail,
         [&] { meshkeeper.SetWorkstationFriendlyName("desk\nfname=other"); }},
        {"friendly name with a control character", eFail,
         [&] { meshkeeper.SetWorkstationFriendlyName("desk\x1b[2J"); }},
        {"friendly name with a C1 control", eFail,
         [&] { meshkeeper.SetWorkstationFriendlyName("desk\xc2\x85two"); }},
        {"pairing pin", eFail, [&] { meshkeeper.AddManualPairing(huge, "phone", pem); }},
        {"pairing type", eFail, [&] { meshkeeper.AddManualPairing("7E7F", huge, pem); }},
        {"pairing type with a newline", eFail,
         [&] { meshkeeper.AddManualPairing("7E7F", "phone\nx", pem); }},
        {"pairing certificate", eFail, [&] { meshkeeper.AddManualPairing("7E7F", "phone", huge); }},
        {"removed pin", eFail, [&] { meshkeeper.RemoveManualPairing(huge); }},
        {"principal's devices", eFail, [&] { meshkeeper.VEXIDPrincipalPeerDevices(huge); }},
        {"workstation service", mb::errorName(mb::kEInvalidArg),
         [&] { meshkeeper.WorkstationService(huge); }},
        {"device by pin", eFail, [&] { meshkeeper.GetPeerDeviceByPin(huge); }},
        {"link enabled", eFail,
         [&] { meshkeeper.EnableVEXIDPeerToPeerLink(huge, mb::kVariantTrue); }},
        {"refresh", eFail, [&] { meshkeeper.RefreshPeerDevices(huge); }},
        {"blacklist", eFail, [&] { meshkeeper.BlacklistDevice(huge, mb::kVariantTrue); }},
        {"service name", eFail,
         [&] { meshkeeper.RegisterP2PService(huge, "tcp", 80, noTxt, 1, "win32_mutex::a"); }},
        {"service name with a newline", eFail,
         [&] { meshkeeper.RegisterP2PService("a\nb", "tcp", 80, noTxt, 1, "win32_mutex::a"); }},
        {"service protocol", eFail,
         [&] { meshkeeper.RegisterP2PService("svc", huge, 80, noTxt, 1, "win32_mutex::a"); }},
        {"TXT data beyond one DNS-SD record", eFail,
         [&] {
             meshkeeper.RegisterP2PService("svc", "tcp", 80, std::vector<uint8_t>(9000, 0), 1,
                                           "win32_mutex::a");
         }},
        {"service monitor", eFail,
         [&] {
             meshkeeper.RegisterP2PService("svc", "tcp", 80, noTxt, 1, "win32_mutex::" + huge);
         }},
        {"browsed service", eFail, [&] { meshkeeper.StartBrowseP2PService(huge, 1); }},
        {"browse stopped", eFail, [&] { meshkeeper.StopBrowseP2PService(huge, 1); }},
        {"certificate name", eFail, [&] { meshkeeper.GenerateP2PCertificate(huge); }},
        {"refresh requested", eFail,
         [&] {
             callOn(*connection, mb::kMeshkeeperPath, std::string(kInterface) + "5",
                    "RequestPeerDeviceRefresh", huge);
         }},
        {"tunnel transport", eFail,
         [&] {
             callOn(*connection, mb::kMeshkeeperPath, std::string(kInterface) + "6",
                    "GetTunnelTransport", huge);
         }},
        {"device service enabled", eFail,
         [&] {
             callOn(*connection, device, peerDevice, "EnableWorkstationService", huge,
                    int16_t(mb::kVariantTrue));
         }},
        {"device service asked", eFail,
         [&] { callOn(*connection, device, peerDevice, "IsWorkstationServiceEnabled", huge); }},
        {"service configuration", eFail,
         [&] {
             callOn(*connection, service, workstationService, "ApplyConfiguration",
                    std::string(512 * 1024, '<'));
         }},
        {"service's device", eFail,
         [&] { callOn(*connection, service, workstationService, "IsDeviceEnabled", huge); }},
        {"sign-in style", eFail,
         [&] {
             callOn(*connection, mb::kVexidManagerPath, signIn, "CreateVEXIDLoginSession", huge,
                    std::string("en-US"));
         }},
        {"sign-in locale", eFail,
         [&] {
             callOn(*connection, mb::kVexidManagerPath, signIn + "3",
                    "CreateOAuthVEXIDLoginSession", std::string(), huge);
         }},
        {"sign-in response", eFail,
         [&] {
             callOn(*connection, mb::kVexidManagerPath, signIn, "VerifyVEXIDLoginSessionResponse",
                    int32_t(1), huge);
         }},
        {"sign-in response (Ex)", eFail,
         [&] {
             callOn(*connection, mb::kVexidManagerPath, signIn + "3",
                    "VerifyVEXIDLoginSessionResponseEx", int32_t(1), huge);
         }},
        {"logout", eFail, [&] { accounts.LogoutPrincipal(huge); }},
        {"principal", eFail, [&] { accounts.GetPrincipal(huge); }},
    };
    for (const auto &entry : cases) {
        const std::uintmax_t registry = registryBytes(), log = settledLogBytes(meshkeeper);
        EXPECT_EQ(errorOf(entry.call), entry.error) << entry.what;
        // The case's request and refusal lines, and the next marker's line.
        EXPECT_LE(settledLogBytes(meshkeeper), log + 600) << entry.what;
        EXPECT_LE(registryBytes(), registry + 200) << entry.what;
    }
    // What fits still goes through, also text that is no ASCII.
    EXPECT_EQ(errorOf([&] { meshkeeper.SetWorkstationFriendlyName("Schreibtisch Jürgen"); }), "");
    EXPECT_EQ(meshkeeper.GetWorkstationFriendlyName(), "Schreibtisch Jürgen");
    meshkeeper.RemoveManualPairing("7E7E");
}

// The pairing's call returns once it is on the disk: a Meshkeeper killed at
// once finds it again when the bus starts it anew.
TEST(MeshkeeperBounds, APairingThatReturnedSurvivesSigkill)
{
    auto connection = sdbus::createSessionBusConnection();
    const pid_t pid = meshkeeperPid(*connection);
    ASSERT_GT(pid, 0);
    MeshkeeperProxy meshkeeper(*connection);
    const std::string pem = phonesim::generateSelfSignedEc("phone 5a5a").certificatePem;
    meshkeeper.AddManualPairing("5A5A", "phone", pem);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return kill(pid, 0) != 0; }));

    const pid_t started = meshkeeperPid(*connection);
    EXPECT_NE(started, pid);
    const std::string path = meshkeeper.GetPeerDeviceByPin("5A5A");
    EXPECT_EQ(path, std::string(mb::kPeerDevicePathPrefix) + "5A5A");
    meshkeeper.RemoveManualPairing("5A5A");
}

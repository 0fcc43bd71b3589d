// Meshkeeper on a private session bus: started by the bus on the first call,
// one instance per bus, advised clients each served on their own, and the end
// on SIGTERM. The cases run in order against one Meshkeeper.

#include "Certificates.h"
#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "com.vantor.MeshkeeperClient_adaptor.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "com.vantor.PeerDevice_proxy.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;

namespace {

// A client with its callback object on a connection of its own. Without a
// running loop it never answers a callback.
class Client
    : public sdbus::AdaptorInterfaces<IMeshkeeperClient_adaptor, IMeshkeeperClient2_adaptor,
                                      IMeshkeeperClient3_adaptor, IMeshkeeperClient4_adaptor,
                                      IMeshkeeperClient5_adaptor>
{
public:
    explicit Client(bool answering = true) : Client(sdbus::createSessionBusConnection(), answering)
    {
    }
    ~Client()
    {
        unregisterAdaptor();
        if (answering_)
            connection_->leaveEventLoop();
    }

    int32_t advise() { return meshkeeper_->Advise(sdbus::ObjectPath("/client")); }
    MeshkeeperProxy &meshkeeper() { return *meshkeeper_; }

    std::vector<int32_t> updates()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return updates_;
    }

private:
    Client(std::unique_ptr<sdbus::IConnection> connection, bool answering)
        : AdaptorInterfaces(*connection, "/client"), connection_(std::move(connection)),
          answering_(answering)
    {
        registerAdaptor();
        meshkeeper_ = std::make_unique<MeshkeeperProxy>(*connection_);
        if (answering_)
            connection_->enterEventLoopAsync();
    }

    void HandleMeshkeeperUpdate(const int32_t &evt) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        updates_.push_back(evt);
    }
    int32_t HandleHwndRequest() override { return 0; }
    void HandleServiceAvailable(const std::string &, const std::string &, const int16_t &,
                                const std::vector<uint8_t> &, const sdbus::ObjectPath &,
                                const int32_t &) override
    {
    }
    void HandleVexidLoginEvent(const std::string &) override {}
    void HandleVexidLogoutEvent(const std::string &, const int32_t &) override {}
    void HandleConnectionStatusEvent(const sdbus::ObjectPath &, const int32_t &, const int32_t &,
                                     const int32_t &, const int32_t &) override
    {
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    bool answering_;
    std::unique_ptr<MeshkeeperProxy> meshkeeper_;
    std::mutex lock_;
    std::vector<int32_t> updates_;
};

std::string errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const sdbus::Error &error) {
        return error.getName();
    }
    return std::string();
}

// What dbus-send, a process of its own, is answered to a call
// ("IMeshkeeperN.Method args").
std::string fromAnotherProcess(const std::string &call)
{
    const std::string command = "dbus-send --session --print-reply --dest=com.vantor.Meshkeeper "
                                "/com/vantor/Meshkeeper com.vantor.Meshkeeper." +
                                call + " 2>&1";
    std::string reply;
    FILE *output = popen(command.c_str(), "r");
    if (!output)
        return reply;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, output))
        reply += buffer;
    pclose(output);
    return reply;
}

const std::vector<int32_t> kOrder{
    mb::MeshkeeperEvent_DevedazName_Changed, mb::MeshkeeperEvent_PeerDeviceUpdate,
    mb::MeshkeeperEvent_DevedazName_Changed, mb::MeshkeeperEvent_PeerDeviceUpdate};

// Raises kOrder: a name change, a pairing by hand, a name change, its removal.
void raiseEvents(MeshkeeperProxy &meshkeeper, const std::string &pin)
{
    const auto pair = phonesim::generateSelfSignedEc("phone " + pin);
    meshkeeper.SetWorkstationFriendlyName("desk one");
    meshkeeper.AddManualPairing(pin, "phone", pair.certificatePem);
    meshkeeper.SetWorkstationFriendlyName("desk two");
    meshkeeper.RemoveManualPairing(pin);
}

} // namespace

TEST(MeshkeeperProgram, TheFirstCallStartsItAndASecondInstanceLeaves)
{
    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    ASSERT_NO_THROW(meshkeeper.VerifyStatus());
    EXPECT_EQ(meshkeeper.WorkstationEcoID().size(), 34u);

    EXPECT_EQ(runMeshkeeper({}), 0);
    EXPECT_TRUE(logHas("Another instance of peer manager is already active, exiting"));
    // The serving instance is untouched.
    EXPECT_NO_THROW(meshkeeper.VerifyStatus());
}

TEST(MeshkeeperProgram, AdvisedClientsGetCookiesInTurnAndEventsInOrder)
{
    Client first, second;
    EXPECT_EQ(first.advise(), 1);
    EXPECT_EQ(second.advise(), 2);

    raiseEvents(first.meshkeeper(), "0A1B2C3D");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return first.updates().size() >= 4 && second.updates().size() >= 4; }));
    EXPECT_EQ(first.updates(), kOrder);
    EXPECT_EQ(second.updates(), kOrder);

    // A cookie is only its own process's to give back or browse with.
    const std::string refused = mb::errorName(mb::kEFail);
    EXPECT_NE(fromAnotherProcess("IMeshkeeper.Unadvise int32:1").find(refused), std::string::npos);
    EXPECT_NE(
        fromAnotherProcess("IMeshkeeper3.StartBrowseP2PService string:svc int32:1").find(refused),
        std::string::npos);
    EXPECT_EQ(errorOf([&] { first.meshkeeper().Unadvise(1); }), "");
    // Giving back an unknown cookie is no failure.
    EXPECT_EQ(errorOf([&] { first.meshkeeper().Unadvise(1); }), "");

    second.meshkeeper().SetWorkstationFriendlyName("desk three");
    EXPECT_TRUE(testsupport::waitUntil([&] { return second.updates().size() == 5; }));
    EXPECT_EQ(first.updates().size(), 4u);
    // Cookies are not reused.
    EXPECT_EQ(first.advise(), 3);
}

TEST(MeshkeeperProgram, AClientThatEndsIsDroppedAndOthersKeepReceiving)
{
    Client staying;
    staying.advise();
    // A process that advises and ends without giving its cookie back.
    std::string reply;
    FILE *output = popen("dbus-send --session --print-reply --dest=com.vantor.Meshkeeper "
                         "/com/vantor/Meshkeeper com.vantor.Meshkeeper.IMeshkeeper.Advise "
                         "objpath:/gone",
                         "r");
    ASSERT_NE(output, nullptr);
    char buffer[256];
    while (fgets(buffer, sizeof buffer, output))
        reply += buffer;
    ASSERT_EQ(pclose(output), 0);
    const auto at = reply.find("int32 ");
    ASSERT_NE(at, std::string::npos) << reply;
    const int cookie = std::stoi(reply.substr(at + 6));
    std::ostringstream line;
    line << "dropping cookie: 0x" << std::hex << cookie;
    EXPECT_TRUE(logHas(line.str()));

    staying.meshkeeper().SetWorkstationFriendlyName("desk four");
    EXPECT_TRUE(testsupport::waitUntil([&] { return staying.updates().size() == 1; }));
}

TEST(MeshkeeperProgram, AClientThatDoesNotAnswerDelaysOnlyItselfAndIsDropped)
{
    // The first call to the silent client waits for its time limit (10 s);
    // the other client gets all events long before that. Then the silent one
    // is taken for a client that stopped reading and dropped.
    Client silent(false), answering;
    const int32_t cookie = silent.advise();
    answering.advise();
    for (int i = 0; i < 8; ++i)
        answering.meshkeeper().SetWorkstationFriendlyName("desk " + std::to_string(i));
    EXPECT_TRUE(testsupport::waitUntil([&] { return answering.updates().size() == 8; }));
    std::ostringstream dropped;
    dropped << "stopped reading; dropping cookie: 0x" << std::hex << cookie;
    EXPECT_TRUE(logHas(dropped.str()));
    answering.meshkeeper().SetWorkstationFriendlyName("desk after");
    EXPECT_TRUE(testsupport::waitUntil([&] { return answering.updates().size() == 9; }));
}

TEST(MeshkeeperProgram, SignInCallsWithoutASessionFail)
{
    auto connection = sdbus::createSessionBusConnection();
    Accounts accounts(*connection);

    const std::string eFail = mb::errorName(mb::kEFail);
    const std::string hash(40, 'a');
    EXPECT_TRUE(accounts.VEXIDPrincipals().empty());
    EXPECT_EQ(errorOf([&] { accounts.GetPrincipal(hash); }), eFail);
    EXPECT_EQ(errorOf([&] { accounts.LogoutPrincipal(hash); }), eFail);
    EXPECT_EQ(errorOf([&] { accounts.CancelVEXIDLoginSession(77); }), eFail);
    EXPECT_EQ(errorOf([&] { accounts.VerifyVEXIDLoginSessionResponse(77, "ids://x"); }), eFail);
    // A token that names no session carries no login error: its message is 0.
    try {
        accounts.VerifyVEXIDLoginSessionResponseEx(77, "ids://x");
        ADD_FAILURE() << "an unknown token was verified";
    } catch (const sdbus::Error &error) {
        EXPECT_EQ(error.getName(), eFail);
        EXPECT_EQ(error.getMessage(), "0");
    }
}

TEST(MeshkeeperProgram, MalformedIdsAndOversizedRecordsAreRefused)
{
    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    const std::string pem = phonesim::generateSelfSignedEc("phone").certificatePem;
    const std::string eFail = mb::errorName(mb::kEFail);
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"pin with a path", [&] { meshkeeper.AddManualPairing("../../x", "phone", pem); }},
        {"pin too long", [&] { meshkeeper.AddManualPairing("0123456789", "phone", pem); }},
        {"pin not hex", [&] { meshkeeper.RemoveManualPairing("pin-1"); }},
        {"empty pin", [&] { meshkeeper.GetTunnelTransport(""); }},
        {"blacklist", [&] { meshkeeper.BlacklistDevice("a/b", mb::kVariantTrue); }},
        {"hash upper case",
         [&] { meshkeeper.EnableVEXIDPeerToPeerLink(std::string(40, 'A'), mb::kVariantTrue); }},
        {"hash short", [&] { meshkeeper.RefreshPeerDevices("abc"); }},
        {"not a certificate", [&] { meshkeeper.AddManualPairing("0A0B", "phone", "text"); }},
        {"TXT over 64 KiB",
         [&] {
             meshkeeper.RegisterP2PService("svc", "tcp", 80, std::vector<uint8_t>(70000, 'a'), 1,
                                           "");
         }},
        {"WAN registration",
         [&] { meshkeeper.RegisterWanP2PService("e", "svc", "tcp", 80, {}, ""); }}};
    for (const auto &call : calls)
        EXPECT_EQ(errorOf(call.second), eFail) << call.first;
    EXPECT_TRUE(meshkeeper.PeerDevices().empty());
    EXPECT_NO_THROW(meshkeeper.VerifyStatus());
}

// A device's object lives as long as its pairing: gone with it, and made again
// at the same path when the phone is paired again.
TEST(MeshkeeperProgram, ADeviceObjectGoesWithItsDevice)
{
    class Device : public sdbus::ProxyInterfaces<IPeerDevice_proxy>
    {
    public:
        Device(sdbus::IConnection &connection, const std::string &path)
            : ProxyInterfaces(connection, mb::kServiceName, path)
        {
            registerProxy();
        }
        ~Device() { unregisterProxy(); }
    };
    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    const std::string pem = phonesim::generateSelfSignedEc("phone 5e5e").certificatePem;
    meshkeeper.AddManualPairing("5E5E", "phone", pem);
    const std::string path = meshkeeper.GetPeerDeviceByPin("5E5E");
    Device device(*connection, path);
    EXPECT_EQ(device.pin(), "5E5E");
    EXPECT_EQ(device.IsWorkstationServiceEnabled("zel::remote_access"), mb::kVariantFalse);

    meshkeeper.RemoveManualPairing("5E5E");
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return errorOf([&] { device.pin(); }) == "org.freedesktop.DBus.Error.UnknownObject";
    }));
    EXPECT_EQ(errorOf([&] { device.IsWorkstationServiceEnabled("zel::remote_access"); }),
              "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(errorOf([&] { meshkeeper.GetPeerDeviceByPin("5E5E"); }), mb::errorName(mb::kEFail));

    meshkeeper.AddManualPairing("5E5E", "phone", pem);
    EXPECT_EQ(std::string(meshkeeper.GetPeerDeviceByPin("5E5E")), path);
    EXPECT_EQ(device.pin(), "5E5E") << "the same path serves the phone paired again";
    meshkeeper.RemoveManualPairing("5E5E");
}

TEST(MeshkeeperProgram, TheDiagnosticsDocumentListsTheWorkstationAndItsDevices)
{
    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    const std::string pem = phonesim::generateSelfSignedEc("phone").certificatePem;
    meshkeeper.AddManualPairing("0C0D", "phone", pem);
    const std::string document = meshkeeper.GetP2pDiagnosticInfo();
    EXPECT_EQ(0u, document.rfind("<P2PDiagnosticInformation><WorkStationInformation><Id>" +
                                     meshkeeper.WorkstationEcoID() + "</Id>",
                                 0))
        << document;
    EXPECT_NE(std::string::npos, document.find("<PairedDevice><Uid>0C0D</Uid>")) << document;
    const std::string end = "</P2PDiagnosticInformation>";
    EXPECT_EQ(document.size() - end.size(), document.rfind(end));
    meshkeeper.RemoveManualPairing("0C0D");
}

// The peer manager keeps a browsing client until it stops browsing; one that
// leaves the bus, or gives its cookie back, while it browses must not keep
// its callback worker, which the program waits for when it ends.
TEST(MeshkeeperProgram, BrowsingClientsThatLeaveOrUnadviseKeepNoWorker)
{
    int32_t left = 0;
    {
        Client leaving;
        left = leaving.advise();
        leaving.meshkeeper().StartBrowseP2PService("_invoke._tcp", left);
    }
    std::ostringstream line;
    line << "dropping cookie: 0x" << std::hex << left;
    EXPECT_TRUE(logHas(line.str()));

    Client unadvising;
    const int32_t cookie = unadvising.advise();
    unadvising.meshkeeper().StartBrowseP2PService("_invoke._tcp", cookie);
    EXPECT_EQ(errorOf([&] { unadvising.meshkeeper().Unadvise(cookie); }), "");
}

// A client that leaves the bus while it browses is taken off the peer
// manager's browse lists, so no later sighting is posted (and logged as no
// longer valid) for it; the other browser of the same service keeps its browse.
TEST(MeshkeeperProgram, AClientThatLeavesWhileBrowsingIsNoLongerBrowsing)
{
    Client staying;
    const int32_t kept = staying.advise();
    staying.meshkeeper().StartBrowseP2PService("_shared._tcp", kept);
    int32_t left = 0;
    {
        Client leaving;
        left = leaving.advise();
        leaving.meshkeeper().StartBrowseP2PService("_alone._tcp", left);
        leaving.meshkeeper().StartBrowseP2PService("_shared._tcp", left);
        leaving.meshkeeper().StartBrowseP2PService("_alone._tcp", left);
    }
    std::ostringstream dropped;
    dropped << "dropping cookie: 0x" << std::hex << left;
    ASSERT_TRUE(logHas(dropped.str()));
    // The peer manager was told to stop both browses before the client was
    // dropped; the service that only it browsed is no longer browsed at all.
    const std::string log = meshkeeper_log();
    const auto alone = log.find("handle_stop_service_browse Service: _alone._tcp");
    ASSERT_NE(alone, std::string::npos) << log;
    EXPECT_EQ(log.find("handle_stop_service_browse Service: _alone._tcp", alone + 1),
              std::string::npos);
    EXPECT_NE(log.find("No remaining clients browsing for service", alone), std::string::npos);
    const auto shared = log.find("handle_stop_service_browse Service: _shared._tcp");
    ASSERT_NE(shared, std::string::npos) << log;
    EXPECT_LT(std::max(alone, shared), log.find(dropped.str()));

    // The staying client's browse is the one left on the list: stopping it
    // empties the list.
    const auto emptied = [] {
        const std::string text = meshkeeper_log();
        const std::string line = "No remaining clients browsing for service";
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    };
    const std::size_t before = emptied();
    staying.meshkeeper().StopBrowseP2PService("_shared._tcp", kept);
    EXPECT_TRUE(testsupport::waitUntil([&] { return emptied() == before + 1; }));
}

TEST(MeshkeeperProgram, SigtermEndsTheProgramAfterItsLastLine)
{
    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t pid = 0;
    bus->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(mb::kServiceName))
        .storeResultsTo(pid);
    ASSERT_GT(pid, 0u);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid_t(pid), SIGTERM), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return kill(pid_t(pid), 0) != 0; }));
    // No worker of a client that left or unadvised is waited for (that wait
    // gives up after 15 s); the bound leaves room for a loaded machine.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took.count(), 10000) << "ms from SIGTERM to the end";
    EXPECT_TRUE(logHas("Meshkeeper stopping"));
    EXPECT_EQ(meshkeeper_log().find("did not end in time"), std::string::npos);
}

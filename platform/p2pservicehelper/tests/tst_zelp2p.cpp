// ZelP2PServiceHelper against the real Meshkeeper, started by the private
// session bus on the library's first call, with the simulated cloud for the
// account calls. The cases share the one Meshkeeper and run in order.

#include "Certificates.h"
#include "DiagnosticInfo.h"
#include "LibraryRecords.h"
#include "MeshkeeperBus.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "base/session_bus_daemon.h"
#include "meshkeeper/meshkeeper_log.h"
#include "registry/reg_key.h"
#include "zel_p2p.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mb = meshkeeper_bus;

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool waitFor(const std::function<bool()> &condition)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(20), condition);
}

// The bus daemon's view of Meshkeeper, and the calls the library does not make.
class Bus
{
public:
    Bus()
        : connection_(sdbus::createSessionBusConnection()),
          bus_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")),
          meshkeeper_(sdbus::createProxy(*connection_, mb::kServiceName, mb::kMeshkeeperPath))
    {
    }

    bool running()
    {
        bool has = false;
        bus_->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(mb::kServiceName))
            .storeResultsTo(has);
        return has;
    }

    uint32_t pid()
    {
        uint32_t pid = 0;
        bus_->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(mb::kServiceName))
            .storeResultsTo(pid);
        return pid;
    }

    // What programs the bus starts find in their environment.
    void setActivationEnvironment(const std::map<std::string, std::string> &values)
    {
        bus_->callMethod("UpdateActivationEnvironment")
            .onInterface("org.freedesktop.DBus")
            .withArguments(values);
    }

    void setWorkstationName(const std::string &name)
    {
        meshkeeper_->callMethod("SetWorkstationFriendlyName")
            .onInterface("com.vantor.Meshkeeper.IMeshkeeper")
            .withArguments(name);
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> bus_;
    std::unique_ptr<sdbus::IProxy> meshkeeper_;
};

testsupport::CloudSim *g_cloud = nullptr;
const testsupport::SeedAccount &g_account = testsupport::alice;

// The simulated cloud, named by the account settings, and the environment
// Meshkeeper is started with: its CA bundle and a machine registry of its own.
class CloudEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        g_cloud = new testsupport::CloudSim;
        if (!g_cloud->start()) {
            ADD_FAILURE() << g_cloud->error();
            return;
        }
        const std::string machine = env("TMPDIR") + "/machine-registry";
        ::setenv("VANTOR_MACHINE_REGISTRY", machine.c_str(), 1);
        RegKey key(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\VantorId", true, KEY_READ_WRITE);
        ASSERT_TRUE(key.WriteString("vexid_server_override", g_cloud->oauthUrl()));
        ASSERT_TRUE(key.WriteString("korv_server_override", g_cloud->bridgeUrl()));
        Bus().setActivationEnvironment(
            {{"VANTOR_ROOT_CA_BUNDLE", g_cloud->caFile()}, {"VANTOR_MACHINE_REGISTRY", machine}});
    }
    void TearDown() override
    {
        delete g_cloud;
        g_cloud = nullptr;
    }
};

const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new CloudEnvironment);

// Two phones paired by hand, the second with a type too long for a record.
const std::string kLongType(200, 'T');

struct Phone
{
    const char *pin;
    std::string type;
    phonesim::KeyPair pair;
};

std::vector<Phone> &phones()
{
    static std::vector<Phone> list = {
        {"2A5B", "Vantor", phonesim::generateSelfSignedEc("phone 2a5b")},
        {"77FF", kLongType, phonesim::generateSelfSignedEc("phone 77ff")},
    };
    return list;
}

class ZelP2P : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zel_p2p_set_event_callback(onEvent); }

    void SetUp() override
    {
        ASSERT_NE(g_cloud, nullptr);
        ASSERT_EQ(zel_p2p_initialize(), 0);
        static bool paired = false;
        if (!paired) {
            for (const Phone &phone : phones())
                ASSERT_EQ(zel_p2p_add_manual_pairing(phone.pin, phone.type.c_str(),
                                                     phone.pair.certificatePem.c_str()),
                          0)
                    << phone.pin;
            paired = true;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
        g_sightings.clear();
    }
    void TearDown() override { zel_p2p_uninitialize(); }

    // A whole OAuth sign-in through the library: the principal's record.
    static zel_vexid_principal signIn()
    {
        internal_zel_vexid_login_session session{};
        EXPECT_EQ(zel_vexid_start_oauth_login_session("", "en-US", &session), 0);
        const std::string landing =
            g_cloud->signInAsBrowser(field(&session, 2056), field(&session, 4112),
                                     field(&session, 6168), g_account.email, g_account.password);
        EXPECT_EQ(landing.rfind(field(&session, 0) + "?", 0), 0u) << landing;
        zel_vexid_principal principal{};
        uint32_t error = 99;
        EXPECT_EQ(zel_vexid_verify_login_session_ex(at<int32_t>(&session, 10280), landing.c_str(),
                                                    &error, &principal),
                  0);
        EXPECT_EQ(error, 0u);
        return principal;
    }
};

TEST(ZelP2PStart, ActivationStartsTheServiceOnTheFirstCall)
{
    Bus bus;
    int count = 0;
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_NOT_INITIALIZED);
    EXPECT_FALSE(bus.running());

    ASSERT_EQ(zel_p2p_initialize(), 0);
    EXPECT_TRUE(bus.running());
    EXPECT_EQ(zel_p2p_initialize(), 0) << "a second initialise keeps the link";
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return meshkeeper_log().find("Unadvise peer manager client") != std::string::npos; }));
}

TEST_F(ZelP2P, PeerDeviceRecordsCarryTheSpecifiedOffsets)
{
    int count = 0;
    ASSERT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_BUFFER_TOO_SMALL);
    ASSERT_EQ(count, 2);
    int small = 1;
    std::vector<zel_p2p_peer_device> one(1);
    EXPECT_EQ(zel_p2p_get_peer_devices(one.data(), &small), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 2);

    std::vector<unsigned char> buffer(812 * 2, 0xEE);
    ASSERT_EQ(
        zel_p2p_get_peer_devices(reinterpret_cast<zel_p2p_peer_device *>(buffer.data()), &count),
        0);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
        const unsigned char *record = buffer.data() + 812 * i;
        const bool first = field(record, 40) == "2A5B";
        SCOPED_TRACE(field(record, 40));
        EXPECT_EQ(field(record, 40), first ? "2A5B" : "77FF");
        EXPECT_EQ(field(record, 0), "") << "no address before the phone is seen on a link";
        EXPECT_EQ(field(record, 168), "") << "a phone paired by hand has no name yet";
        EXPECT_EQ(field(record, 296), "");
        EXPECT_EQ(field(record, 424), first ? "Vantor" : std::string(127, 'T'))
            << "cut to leave its terminator";
        const std::string sha1 = field(record, 552);
        EXPECT_EQ(sha1.size(), 40u);
        EXPECT_EQ(sha1.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sha1;
        EXPECT_EQ(field(record, 680), "") << "not linked through an account";
        EXPECT_EQ(at<uint32_t>(record, 808), 0u);
    }
}

TEST_F(ZelP2P, WorkstationAndDeviceCertificates)
{
    char uid[64];
    int length = sizeof uid;
    ASSERT_EQ(zel_p2p_get_workstation_uid(uid, &length), 0);
    EXPECT_EQ(std::strlen(uid), 34u);
    EXPECT_EQ(length, 34);
    length = 5;
    EXPECT_EQ(zel_p2p_get_workstation_uid(uid, &length), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 35);

    // The workstation's certificate is the tunnel manager's, which is not part
    // of this test.
    zel_p2p_certificate certificate = nullptr;
    EXPECT_LT(zel_p2p_get_workstation_certificate(&certificate), 0);
    EXPECT_EQ(certificate, nullptr);

    char pem[8192];
    ASSERT_EQ(zel_p2p_get_device_certificate("2A5B", &certificate), 0);
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(certificate, pem, &length), 0);
    EXPECT_EQ(phonesim::fingerprint(std::string(pem, size_t(length))),
              phonesim::fingerprint(phones()[0].pair.certificatePem));
    length = sizeof pem;
    EXPECT_NE(zel_p2p_certificate_key_pem(certificate, pem, &length), 0)
        << "a paired phone's certificate has no key";
    zel_p2p_free_certificate(certificate);

    certificate = nullptr;
    EXPECT_LT(zel_p2p_get_device_certificate("0000", &certificate), 0)
        << "unknown pin: the service's E_FAIL";
    EXPECT_EQ(certificate, nullptr);

    // Certificates are made by the tunnel manager too.
    EXPECT_LT(zel_p2p_generate_certificate("Invoke", &certificate), 0);
    EXPECT_EQ(certificate, nullptr);
}

TEST_F(ZelP2P, PairingAndBlacklistCalls)
{
    const auto extra = phonesim::generateSelfSignedEc("phone 5c5c");
    ASSERT_EQ(zel_p2p_add_manual_pairing("5C5C", "Vantor", extra.certificatePem.c_str()), 0);
    int count = 0;
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(zel_p2p_remove_manual_pairing("5C5C"), 0);
    EXPECT_NE(zel_p2p_remove_manual_pairing("5C5C"), 0) << "already removed";
    EXPECT_LT(zel_p2p_add_manual_pairing("5C5D", "Vantor", "not a certificate"), 0);
    EXPECT_EQ(zel_p2p_remove_manual_pairing(nullptr), ZEL_P2P_INVALID_ARGUMENT);
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2);

    // Only account-linked phones are blacklisted; for this one the call does nothing.
    EXPECT_EQ(zel_p2p_blacklist_device("2A5B", 1), 0);
    EXPECT_EQ(zel_p2p_blacklist_device("2A5B", 0), 0);
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2);

    int linked = -1;
    ASSERT_EQ(zel_p2p_is_peerdevice_vexid_peer("2A5B", &linked), 0);
    EXPECT_EQ(linked, 0) << "paired by hand only";
    EXPECT_EQ(zel_p2p_request_vexid_peer_device_refresh(nullptr), 0);
}

TEST_F(ZelP2P, SignInSession)
{
    std::vector<unsigned char> record(10288, 0xEE);
    auto *session = reinterpret_cast<internal_zel_vexid_login_session *>(record.data());
    session->reply_kind = 1;
    ASSERT_EQ(zel_vexid_start_oauth_login_session("", "en-US", session), 0);
    EXPECT_NE(field(record.data(), 0), "") << "return URL";
    EXPECT_EQ(field(record.data(), 2056).rfind(g_cloud->oauthUrl(), 0), 0u) << "login URL";
    EXPECT_NE(field(record.data(), 4112), "") << "header";
    EXPECT_NE(field(record.data(), 6168), "") << "post data";
    EXPECT_NE(field(record.data(), 8224), "") << "app id";
    const int32_t handle = at<int32_t>(record.data(), 10280);
    EXPECT_EQ(at<int32_t>(record.data(), 10284), 1) << "the reply kind is the caller's";
    EXPECT_EQ(zel_vexid_cancel_login_session(handle), 0);
    zel_vexid_principal principal;
    uint32_t error = 99;
    EXPECT_NE(zel_vexid_verify_login_session_ex(handle, "https://x/?code=a", &error, &principal), 0)
        << "a cancelled session is gone";
    EXPECT_EQ(error, 0u) << "no login error when the token names no session";

    principal = signIn();
    EXPECT_EQ(field(&principal, 0), g_account.email);
    const std::string hash = field(&principal, 512);
    EXPECT_EQ(hash.size(), 40u);
    EXPECT_EQ(field(&principal, 640), "") << "the display name is always empty";

    zel_vexid_principal again;
    ASSERT_EQ(zel_vexid_get_principal(hash.c_str(), &again), 0);
    EXPECT_EQ(field(&again, 0), g_account.email);
    EXPECT_NE(zel_p2p_get_enabled_vexid_principal(&again), 0) << "signed in, not linked";

    EXPECT_EQ(zel_vexid_logout_principal(hash.c_str()), 0);
    EXPECT_NE(zel_vexid_get_principal(hash.c_str(), &again), 0);
}

TEST_F(ZelP2P, CourierdServiceRegistrationAndAddressLookup)
{
    // No phone has been seen on a link, so no address names one.
    unsigned char address[16];
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::2a5b", address), 1);
    char uid[128];
    EXPECT_NE(zel_p2p_get_peerdevice_uid_by_ipv6(address, uid), 0);

    zel_p2p_txt_record txt = nullptr;
    ASSERT_EQ(zel_p2p_txt_record_create(&txt), 0);
    ASSERT_EQ(zel_p2p_txt_record_add_value(txt, "txtvers", "1", 1), 0);
    ASSERT_EQ(zel_p2p_txt_record_add_value(txt, "protovers", "2", 1), 0);
    EXPECT_EQ(zel_p2p_txt_record_add_value(txt, "bad=key", "2", 1), ZEL_P2P_INVALID_ARGUMENT);
    EXPECT_EQ(zel_p2p_txt_record_add_value(txt, "long", std::string(300, 'x').c_str(), 300),
              ZEL_P2P_INVALID_ARGUMENT);
    ASSERT_EQ(zel_p2p_register_existing_service("invoke", 3, "tcp", 50443, txt), 0);
    zel_p2p_txt_record_release(txt);

    // The library holds the service's lock file; Meshkeeper has it open.
    std::string lockPath;
    for (const auto &entry :
         std::filesystem::directory_iterator(env("XDG_RUNTIME_DIR") + "/vantor"))
        lockPath = entry.path().string();
    ASSERT_FALSE(lockPath.empty());
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lockPath;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the library holds the service's lock";
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "released with the library";
    ::close(fd);
    EXPECT_NE(::access(lockPath.c_str(), F_OK), 0);
}

TEST_F(ZelP2P, BrowseStartsAndStopsPerType)
{
    int context = 0;
    ASSERT_EQ(zel_p2p_start_service_browse("invoke", &context, onBrowse), 0);
    EXPECT_EQ(zel_p2p_stop_service_browse("invoke"), 0);
    EXPECT_EQ(zel_p2p_stop_service_browse("invoke"), 0) << "stopping no browse is no failure";
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_TRUE(g_sightings.empty()) << "no phone announces anything";
}

TEST_F(ZelP2P, EventsArriveInOrderWithTheirRecords)
{
    const auto extra = phonesim::generateSelfSignedEc("phone 5c5c");
    ASSERT_EQ(zel_p2p_add_manual_pairing("5C5C", "Vantor", extra.certificatePem.c_str()), 0);
    ASSERT_TRUE(waitFor([] { return !g_events.empty(); }));
    const zel_vexid_principal principal = signIn();
    const std::string hash = field(&principal, 512);
    const auto has = [](int type) {
        for (const auto &event : g_events)
            if (event.type == type)
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return has(ZEL_P2P_EVENT_VEXID_LOGIN); }));
    ASSERT_EQ(zel_vexid_logout_principal(hash.c_str()), 0);
    ASSERT_TRUE(waitFor([] {
        for (const auto &event : g_events)
            if (event.type == ZEL_P2P_EVENT_VEXID_LOGOUT &&
                at<int32_t>(event.data.data(), 128) == zel_vexid_logout_reason_user_requested)
                return true;
        return false;
    }));
    Bus().setWorkstationName("Desk " + std::to_string(::getpid()));
    EXPECT_TRUE(waitFor([] { return g_events.back().type == ZEL_P2P_EVENT_WORKSTATION_NAME; }));
    EXPECT_EQ(zel_p2p_remove_manual_pairing("5C5C"), 0);

    // The pairing's update, the sign-in, the logout asked for, the name change,
    // in that order, all on the library's one thread.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &event : g_events) {
        EXPECT_NE(event.thread, std::this_thread::get_id());
        EXPECT_EQ(event.thread, g_events[0].thread) << "one library thread";
    }
    const auto find = [&](size_t from, const std::function<bool(const Received &)> &match) {
        for (size_t i = from; i < g_events.size(); ++i)
            if (match(g_events[i]))
                return i;
        return g_events.size();
    };
    const size_t paired =
        find(0, [](const Received &event) { return event.type == ZEL_P2P_EVENT_PEER_UPDATE; });
    ASSERT_LT(paired, g_events.size());
    const size_t login = find(paired, [&](const Received &event) {
        return event.type == ZEL_P2P_EVENT_VEXID_LOGIN && field(event.data.data(), 0) == hash;
    });
    ASSERT_LT(login, g_events.size());
    const size_t logout = find(login, [&](const Received &event) {
        return event.type == ZEL_P2P_EVENT_VEXID_LOGOUT && field(event.data.data(), 0) == hash &&
               at<int32_t>(event.data.data(), 128) == zel_vexid_logout_reason_user_requested;
    });
    ASSERT_LT(logout, g_events.size());
    EXPECT_LT(
        find(logout,
             [](const Received &event) { return event.type == ZEL_P2P_EVENT_WORKSTATION_NAME; }),
        g_events.size());
}

TEST_F(ZelP2P, DiagnosticRecord)
{
    zel_p2p_diagnostic_info *info = nullptr;
    const time_t before = time(nullptr);
    ASSERT_EQ(zel_p2p_get_diagnostic_info(&info), 0);
    ASSERT_NE(info, nullptr);
    struct tm stamp
    {
    };
    stamp.tm_sec = at<int32_t>(info, 28);
    stamp.tm_min = at<int32_t>(info, 32);
    stamp.tm_hour = at<int32_t>(info, 36);
    stamp.tm_mday = at<int32_t>(info, 40);
    stamp.tm_mon = at<int32_t>(info, 44);
    stamp.tm_year = at<int32_t>(info, 48);
    const time_t taken = timegm(&stamp);
    EXPECT_GE(taken, before);
    EXPECT_LE(taken, before + 5);

    ASSERT_EQ(info->peer_count, 2);
    std::vector<std::string> pins;
    for (int i = 0; i < info->peer_count; ++i) {
        pins.push_back(info->peers[i].pin);
        EXPECT_EQ(info->peers[i].transport_state, 0) << "not connected";
        EXPECT_EQ(info->peers[i].last_event, nullptr) << "no WAN call";
    }
    std::sort(pins.begin(), pins.end());
    EXPECT_EQ(pins, (std::vector<std::string>{"2A5B", "77FF"}));
    EXPECT_EQ(std::string(info->xml).rfind("<P2PDiagnosticInformation>", 0), 0u);
    zel_p2p_free_diagnostic_info(info);
    zel_p2p_free_diagnostic_info(info); // a second free is ignored
    zel_p2p_free_diagnostic_info(nullptr);
}

void uninitialiseOnEvent(int type, const void *data)
{
    onEvent(type, data);
    if (type == ZEL_P2P_EVENT_PEER_UPDATE)
        zel_p2p_uninitialize();
}

TEST_F(ZelP2P, UninitialiseFromACallback)
{
    // Any peer update from now on lets go of the library inside the callback:
    // the pairing's, or one still on its way from an earlier case.
    zel_p2p_set_event_callback(uninitialiseOnEvent);
    const auto extra = phonesim::generateSelfSignedEc("phone 5c5c");
    const int added = zel_p2p_add_manual_pairing("5C5C", "Vantor", extra.certificatePem.c_str());
    EXPECT_TRUE(added == 0 || added == ZEL_P2P_NOT_INITIALIZED) << added;
    int count = 0;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return zel_p2p_get_peer_devices(nullptr, &count) == ZEL_P2P_NOT_INITIALIZED; }));
    zel_p2p_set_event_callback(onEvent);
    ASSERT_EQ(zel_p2p_initialize(), 0);
    zel_p2p_remove_manual_pairing("5C5C");
}

TEST(ZelP2PClients, AClientThatLeavesTheBusIsDropped)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(zel_p2p_initialize() == 0 ? 0 : 1); // ends without letting go
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(testsupport::waitUntil([] {
        return meshkeeper_log().find(" left the bus; dropping cookie") != std::string::npos;
    })) << meshkeeper_log();
}

TEST(DiagnosticParser, RejectsWhatIsNotADiagnosticsDocument)
{
    for (const char *text :
         {"", "<P2PDiagnosticInformation>", "<Other/>", "garbage <<<", "\xff\xfe"})
        EXPECT_EQ(zel_p2p_internal::buildDiagnosticInfo(text), nullptr) << text;
    zel_p2p_diagnostic_info *empty =
        zel_p2p_internal::buildDiagnosticInfo("<P2PDiagnosticInformation/>");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->peer_count, 0);
    EXPECT_EQ(empty->peers, nullptr);
    EXPECT_EQ(empty->vpn_status, 0);
    zel_p2p_internal::freeDiagnosticInfo(empty);
}

TEST_F(ZelP2P, AKilledServiceIsNoticedAndReinitialised)
{
    Bus bus;
    const uint32_t pid = bus.pid();
    ASSERT_GT(pid, 0u);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    EXPECT_TRUE(waitFor([] {
        for (const auto &event : g_events)
            if (event.type == ZEL_P2P_EVENT_CONNECTION_LOST)
                return true;
        return false;
    }));
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    ASSERT_EQ(zel_p2p_initialize(), 0) << "activation starts the service again";
    EXPECT_NE(bus.pid(), pid);
    int count = 0;
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2) << "the pairings were kept";
}

// The session bus goes away under an initialised library (the session ends
// before the program does): the connection is reported lost and the program
// goes on. Its own bus, which starts Meshkeeper from the build's services.
TEST(ZelP2PClients, TheEndOfTheSessionBusIsAConnectionLost)
{
    pid_t daemon = -1;
    const std::string address = startSessionBusDaemon(daemon);
    ASSERT_FALSE(address.empty());

    const std::string saved = env("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    zel_p2p_set_event_callback(onEvent);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
    }
    const int started = zel_p2p_initialize();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    ASSERT_EQ(started, 0);
    endSessionBusDaemon(daemon);
    EXPECT_TRUE(waitFor([] {
        return std::any_of(g_events.begin(), g_events.end(), [](const auto &event) {
            return event.type == ZEL_P2P_EVENT_CONNECTION_LOST;
        });
    }));
    zel_p2p_uninitialize();
}

} // namespace

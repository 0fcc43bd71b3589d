// ZelP2PServiceHelper against a scripted stand-in for Meshkeeper: the bus
// failures the library maps, and what only a phone on the network makes the
// real program send (sightings, connection progress) with records at their
// field limits.

#include "DiagnosticInfo.h"
#include "LibraryRecords.h"
#include "MeshkeeperBus.h"
#include "meshkeeper/FakeMeshkeeperControl.h"
#include "zel_p2p.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mb = meshkeeper_bus;

const char *const kScript = R"({
  "ecoid": "WS-ECOID-0001",
  "certificate": "-----BEGIN CERTIFICATE-----\nROOT\n-----END CERTIFICATE-----\n",
  "ipv6": "fd00::10",
  "generatedKey": "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n",
  "generatedCertificate": "-----BEGIN CERTIFICATE-----\nINVOKE\n-----END CERTIFICATE-----\n",
  "enabled": ["HASH-A"],
  "fail": ["RequestPeerDeviceRefresh-never"],
  "devices": [
    {"pin": "2A5B", "type": "Vantor", "name": "Work phone", "osVersion": "10.3.1", "ipv6": "fd00::2a5b",
     "certificate": "-----BEGIN CERTIFICATE-----\nPHONE\n-----END CERTIFICATE-----\n",
     "certificateSha1": "AB12CD", "hash": "HASH-A", "hardwareId": 3000000000},
    {"pin": "77FF", "type": "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", "name": "Spare", "osVersion": "11.0.0", "ipv6": "fd00::77ff",
     "certificate": "", "hash": "", "manual": true, "hardwareId": 7}
  ],
  "principals": [{"hash": "HASH-A", "email": "ann@example.org", "displayName": "Ann"}],
  "session": {"returnUrl": "https://return.example/", "loginUrl": "https://login.example/start",
              "header": "X-A: 1\r\nX-B: 2", "postData": "a=b", "appid": "APPID", "handle": 42},
  "verify": {"response": "good-reply", "principal": "HASH-A", "error": 7},
  "sightings": [{"service": "invoke", "pin": "2A5B", "port": 4443, "flags": 1}],
  "diagnostics": "<P2PDiagnosticInformation><WorkStationInformation><Id>WS</Id><TunnelIpv6>fd00::10</TunnelIpv6><Ipv6Enabled>false</Ipv6Enabled><TunnelAdapterInfo><IsFound>false</IsFound></TunnelAdapterInfo><TunnelManagerConnected>true</TunnelManagerConnected><TunnelManagerApiInitialized>true</TunnelManagerApiInitialized><VpnStatus>blocked</VpnStatus><TunnelPacketCount>1234</TunnelPacketCount><P2PEnabledVexidPrincipals><ActiveVexidPrincipal>HASH-A</ActiveVexidPrincipal><KorvInformation><LastUpdate></LastUpdate></KorvInformation><SipRegistered>true</SipRegistered></P2PEnabledVexidPrincipals><PairedDevices><PairedDevice><Uid>2A5B</Uid><IsBlacklisted>true</IsBlacklisted><TunnelState><Connected>true</Connected><Transport>WIFI</Transport></TunnelState><AdvertisedServices><Service><Name>invoke</Name></Service><Service><Name>friendly</Name></Service></AdvertisedServices><InvalidWanServices></InvalidWanServices><KnownEndpoints></KnownEndpoints><WanConnectionInfo><WanConnection><Uid>c1</Uid><StartTime>2026-03-04T05:06:07</StartTime><LastSipErrorCode>480</LastSipErrorCode></WanConnection></WanConnectionInfo></PairedDevice><PairedDevice><Uid>77FF</Uid><IsBlacklisted>false</IsBlacklisted><TunnelState><Connected>false</Connected></TunnelState><AdvertisedServices></AdvertisedServices><InvalidWanServices><Service><Name>x</Name></Service></InvalidWanServices></PairedDevice></PairedDevices><UsbDevices><UsbDevice><Uid>2A5B</Uid><NetworkAdapter><Name>usb0</Name><CiscoFilterBindingEnabled>true</CiscoFilterBindingEnabled></NetworkAdapter></UsbDevice></UsbDevices></WorkStationInformation><DetectedIssues></DetectedIssues></P2PDiagnosticInformation>"
})";

std::vector<std::string> g_logLines;

void onLog(int, const char *text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logLines.push_back(text);
}

bool waitEvents(size_t count)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return g_events.size() >= count; });
}

bool waitSightings(size_t count)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return g_sightings.size() >= count; });
}

class ZelP2P : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        FakeMeshkeeperControl::writeScript(kScript);
        zel_p2p_set_log_callback(onLog);
        zel_p2p_set_event_callback(onEvent);
    }

    void SetUp() override
    {
        ASSERT_EQ(zel_p2p_initialize(), 0);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
        g_sightings.clear();
    }
    void TearDown() override { zel_p2p_uninitialize(); }

    FakeMeshkeeperControl fake;
};

// A reply the library cannot take (the service lacks the call or refuses its arguments) is a
// bad reply; any other bus failure means the service could not be reached.
TEST_F(ZelP2P, BusErrorNamesMapToResults)
{
    const struct
    {
        const char *name;
        int expected;
    } cases[] = {
        {"org.freedesktop.DBus.Error.UnknownMethod", ZEL_P2P_BAD_REPLY},
        {"org.freedesktop.DBus.Error.UnknownInterface", ZEL_P2P_BAD_REPLY},
        {"org.freedesktop.DBus.Error.UnknownObject", ZEL_P2P_BAD_REPLY},
        {"org.freedesktop.DBus.Error.InvalidArgs", ZEL_P2P_BAD_REPLY},
        {"org.freedesktop.DBus.Error.InvalidSignature", ZEL_P2P_BAD_REPLY},
        {"org.freedesktop.DBus.Error.InconsistentMessage", ZEL_P2P_BAD_REPLY},
        {"org.freedesktop.DBus.Error.NoReply", ZEL_P2P_UNREACHABLE},
    };
    for (const auto &c : cases) {
        fake.failWith("WorkstationEcoID", c.name);
        char uid[64];
        int length = sizeof uid;
        EXPECT_EQ(zel_p2p_get_workstation_uid(uid, &length), c.expected) << c.name;
    }
    fake.failWith("WorkstationEcoID", "");
    char uid[64];
    int length = sizeof uid;
    EXPECT_EQ(zel_p2p_get_workstation_uid(uid, &length), 0);
}

// What the real program gives only with a tunnel manager, an account link or
// a phone on a link: the workstation's certificate, a linked principal, a
// phone's address; and values its store never holds: a hardware id above
// 2^31, a phone without a certificate.
TEST_F(ZelP2P, RecordsOfValuesAtTheirLimits)
{
    char uid[64];
    int length = sizeof uid;
    ASSERT_EQ(zel_p2p_get_workstation_uid(uid, &length), 0);
    EXPECT_STREQ(uid, "WS-ECOID-0001");
    zel_p2p_certificate root = nullptr;
    ASSERT_EQ(zel_p2p_get_workstation_certificate(&root), 0);
    char pem[4096];
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(root, pem, &length), 0);
    EXPECT_EQ(std::string(pem, size_t(length)),
              "-----BEGIN CERTIFICATE-----\nROOT\n-----END CERTIFICATE-----\n");
    zel_p2p_free_certificate(root);

    zel_p2p_certificate generated = nullptr;
    ASSERT_EQ(zel_p2p_generate_certificate("Invoke", &generated), 0);
    EXPECT_TRUE(fake.called("GenerateP2PCertificate Invoke"));
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(generated, pem, &length), 0);
    EXPECT_NE(std::string(pem).find("INVOKE"), std::string::npos);
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_key_pem(generated, pem, &length), 0);
    EXPECT_NE(std::string(pem).find("PRIVATE KEY"), std::string::npos);
    zel_p2p_free_certificate(generated);

    zel_vexid_principal principal;
    ASSERT_EQ(zel_p2p_get_enabled_vexid_principal(&principal), 0);
    EXPECT_EQ(field(&principal, 0), "ann@example.org");
    EXPECT_EQ(field(&principal, 512), "HASH-A");
    EXPECT_EQ(field(&principal, 640), "Ann");

    unsigned char address[16];
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::2a5b", address), 1);
    char pin[128];
    ASSERT_EQ(zel_p2p_get_peerdevice_uid_by_ipv6(address, pin), 0);
    EXPECT_STREQ(pin, "2A5B");

    std::vector<zel_p2p_peer_device> list(2);
    int count = 2;
    ASSERT_EQ(zel_p2p_get_peer_devices(list.data(), &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(at<uint32_t>(&list[0], 808), 3000000000u);
    EXPECT_EQ(field(&list[0], 168), "Work phone");
    EXPECT_EQ(field(&list[0], 296), "10.3.1");
    EXPECT_EQ(field(&list[0], 680), "HASH-A");
    zel_p2p_certificate certificate = nullptr;
    EXPECT_NE(zel_p2p_get_device_certificate("77FF", &certificate), 0) << "no certificate";
    EXPECT_EQ(certificate, nullptr);
    int linked = -1;
    ASSERT_EQ(zel_p2p_is_peerdevice_vexid_peer("2A5B", &linked), 0);
    EXPECT_EQ(linked, 1);
}

TEST_F(ZelP2P, BrowseReportsSightingsOnTheLibraryThread)
{
    int context = 0;
    ASSERT_EQ(zel_p2p_start_service_browse("invoke", &context, onBrowse), 0);
    ASSERT_TRUE(waitSightings(1)) << "the known sighting is reported at the start";
    fake.announce("invoke", "77FF", 8443, mb::eSF_WanRegister);
    fake.announce("invoke", "2A5B", 4443, 0);
    fake.announce("friendly", "2A5B", 1, mb::eSF_LanRegister); // not browsed
    ASSERT_TRUE(waitSightings(3));
    EXPECT_EQ(zel_p2p_stop_service_browse("invoke"), 0);
    EXPECT_NE(zel_p2p_stop_service_browse("invoke"), 0) << "no browse of that type";

    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_sightings.size(), 3u);
    const Sighting &a = g_sightings[0];
    EXPECT_EQ(a.name, "invoke");
    EXPECT_EQ(a.context, &context);
    EXPECT_EQ(a.port, 4443);
    EXPECT_EQ(a.found, 1);
    EXPECT_STREQ(a.device.pin, "2A5B");
    EXPECT_STREQ(a.device.ipv6_address, "fd00::2a5b");
    EXPECT_STREQ(g_sightings[1].device.pin, "77FF");
    // A browse record carries a text as wide as its field whole, unterminated.
    EXPECT_EQ(std::string(g_sightings[1].device.type, 128), std::string(128, 'T'));
    EXPECT_STREQ(g_sightings[1].device.name, "Spare");
    EXPECT_EQ(g_sightings[1].port, 8443);
    EXPECT_EQ(g_sightings[1].flags, mb::eSF_WanRegister);
    EXPECT_EQ(g_sightings[2].found, 0) << "flags 0: the service went away";
}

TEST_F(ZelP2P, EventsArriveInOrderWithTheirRecords)
{
    fake.fireUpdate(mb::MeshkeeperEvent_PeerDeviceUpdate);
    fake.fireUpdate(mb::MeshkeeperEvent_PrincipalUpdate); // no event of the library
    fake.fireLogin("HASH-A");
    fake.fireLogout("HASH-A", mb::VexidLogout_Reason_Timeout);
    fake.fireUpdate(mb::MeshkeeperEvent_DevedazName_Changed);
    fake.fireStatus("2A5B", 1, 5, 3, 9);
    ASSERT_TRUE(waitEvents(5));

    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_events.size(), 5u);
    const int expected[] = {0, 1, 2, 3, 5};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g_events[i].type, expected[i]);
        EXPECT_NE(g_events[i].thread, std::this_thread::get_id());
        EXPECT_EQ(g_events[i].thread, g_events[0].thread) << "one library thread";
    }
    EXPECT_EQ(field(g_events[1].data.data(), 0), "HASH-A");
    EXPECT_EQ(field(g_events[2].data.data(), 0), "HASH-A");
    EXPECT_EQ(at<int32_t>(g_events[2].data.data(), 128), 1);
    const unsigned char *status = g_events[4].data.data();
    EXPECT_EQ(field(status, 40), "2A5B");
    EXPECT_EQ(field(status, 168), "Work phone");
    EXPECT_EQ(at<int32_t>(status, 812), 1);
    EXPECT_EQ(at<int32_t>(status, 816), 5);
    EXPECT_EQ(at<int32_t>(status, 820), 3);
}

} // namespace

// A client killed before it withdrew its services leaves its lock files: the
// library's start clears those of ended processes that nobody holds, and only
// those.
TEST(ZelP2PStart, StaleServiceLocksAreClearedAtStart)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(runtime && *runtime);
    const std::string folder = std::string(runtime) + "/vantor";
    ::mkdir(folder.c_str(), 0700);
    // A process that ended, and one that runs (this test's child).
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // A process that ended and was not reaped yet holds no file any more.
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    ASSERT_GT(zombie, 0);
    const pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(running, 0);
    const auto path = [&](const std::string &name) { return folder + "/" + name; };
    const auto make = [&](const std::string &name) {
        const int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << name;
        return fd;
    };
    const std::string endedLock = "p2psvc-" + std::to_string(ended) + "-1.lock";
    const std::string heldLock = "p2psvc-" + std::to_string(ended) + "-2.lock";
    const std::string runningLock = "p2psvc-" + std::to_string(running) + "-1.lock";
    const std::string zombieLock = "p2psvc-" + std::to_string(zombie) + "-1.lock";
    const std::string otherName = "p2psvc-" + std::to_string(ended) + "-1.lock.old";
    const std::string linked = "p2psvc-" + std::to_string(ended) + "-3.lock";
    ::close(make(endedLock));
    ::close(make(zombieLock));
    // Until the child is a zombie.
    for (siginfo_t info{}; ::waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT) != 0;) {
    }
    const int held = make(heldLock);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ::close(make(runningLock));
    ::close(make(otherName));
    ASSERT_EQ(::symlink(path(otherName).c_str(), path(linked).c_str()), 0);

    FakeMeshkeeperControl::writeScript(kScript);
    ASSERT_EQ(zel_p2p_initialize(), 0);
    zel_p2p_uninitialize();
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);

    const auto exists = [&](const std::string &name) {
        struct stat st;
        return ::lstat(path(name).c_str(), &st) == 0;
    };
    EXPECT_FALSE(exists(endedLock));
    EXPECT_FALSE(exists(zombieLock)) << "its process ended, not reaped yet";
    EXPECT_TRUE(exists(heldLock)) << "its lock is held";
    EXPECT_TRUE(exists(runningLock)) << "its process runs";
    EXPECT_TRUE(exists(otherName)) << "not a lock's name";
    EXPECT_TRUE(exists(linked)) << "a link, not a file";
    ::close(held);
    for (const std::string &name : {heldLock, runningLock, otherName, linked})
        ::unlink(path(name).c_str());
}

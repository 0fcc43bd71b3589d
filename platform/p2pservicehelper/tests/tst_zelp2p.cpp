// ZelP2PServiceHelper against the fake Meshkeeper on a private session bus.

#include "DiagnosticInfo.h"
#include "FakeMeshkeeperControl.h"
#include "zel_p2p.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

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

// Everything the library hands to the callbacks, in arrival order.
struct Received
{
    int type;
    std::vector<unsigned char> data;
    std::thread::id thread;
};

struct Sighting
{
    std::string name;
    void *context;
    int flags;
    uint16_t port;
    zel_p2p_peer_device device;
    int found;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<Received> g_events;
std::vector<Sighting> g_sightings;
std::vector<std::string> g_logLines;

void onEvent(int type, const void *data)
{
    size_t size = 0;
    if (type == ZEL_P2P_EVENT_VEXID_LOGIN || type == ZEL_P2P_EVENT_VEXID_LOGOUT)
        size = sizeof(zel_p2p_vexid_event);
    else if (type == ZEL_P2P_EVENT_CONNECTION_STATUS)
        size = sizeof(zel_p2p_connection_status);
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back({type, std::vector<unsigned char>(bytes, bytes + (data ? size : 0)),
                        std::this_thread::get_id()});
    g_changed.notify_all();
}

void onLog(int, const char *text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logLines.push_back(text);
}

void onBrowse(const char *name, void *context, int flags, uint16_t port, int,
              const zel_p2p_peer_device *device, int found)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sightings.push_back({name, context, flags, port, *device, found});
    g_changed.notify_all();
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

std::string field(const void *record, size_t offset)
{
    return std::string(static_cast<const char *>(record) + offset);
}

template <typename T> T at(const void *record, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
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

TEST(ZelP2PStart, ActivationStartsTheServiceOnTheFirstCall)
{
    FakeMeshkeeperControl::writeScript(kScript);
    FakeMeshkeeperControl fake;
    int count = 0;
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_NOT_INITIALIZED);
    EXPECT_FALSE(fake.running());

    ASSERT_EQ(zel_p2p_initialize(), 0);
    EXPECT_TRUE(fake.running());
    EXPECT_TRUE(fake.calledWithPrefix("Advise "));
    EXPECT_EQ(zel_p2p_initialize(), 0) << "a second initialise keeps the link";
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    EXPECT_TRUE(fake.calledWithPrefix("Unadvise "));
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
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
    const unsigned char *first = buffer.data();
    EXPECT_EQ(field(first, 0), "fd00::2a5b");
    EXPECT_EQ(field(first, 40), "2A5B");
    EXPECT_EQ(field(first, 168), "Work phone");
    EXPECT_EQ(field(first, 296), "10.3.1");
    EXPECT_EQ(field(first, 424), "Vantor");
    EXPECT_EQ(field(first, 552), "AB12CD");
    EXPECT_EQ(field(first, 680), "HASH-A");
    EXPECT_EQ(at<uint32_t>(first, 808), 3000000000u);
    const unsigned char *second = buffer.data() + 812;
    EXPECT_EQ(field(second, 40), "77FF");
    EXPECT_EQ(field(second, 424), std::string(127, 'T')) << "cut to leave its terminator";
    EXPECT_EQ(field(second, 680), "");
}

TEST_F(ZelP2P, WorkstationAndDeviceCertificates)
{
    char uid[64];
    int length = sizeof uid;
    ASSERT_EQ(zel_p2p_get_workstation_uid(uid, &length), 0);
    EXPECT_STREQ(uid, "WS-ECOID-0001");
    EXPECT_EQ(length, 13);
    length = 5;
    EXPECT_EQ(zel_p2p_get_workstation_uid(uid, &length), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 14);

    zel_p2p_certificate certificate = nullptr;
    ASSERT_EQ(zel_p2p_get_workstation_certificate(&certificate), 0);
    char pem[4096];
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(certificate, pem, &length), 0);
    EXPECT_EQ(std::string(pem, size_t(length)),
              "-----BEGIN CERTIFICATE-----\nROOT\n-----END CERTIFICATE-----\n");
    zel_p2p_free_certificate(certificate);

    ASSERT_EQ(zel_p2p_get_device_certificate("2A5B", &certificate), 0);
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(certificate, pem, &length), 0);
    EXPECT_NE(std::string(pem).find("PHONE"), std::string::npos);
    length = sizeof pem;
    EXPECT_NE(zel_p2p_certificate_key_pem(certificate, pem, &length), 0)
        << "a paired phone's certificate has no key";
    zel_p2p_free_certificate(certificate);

    EXPECT_NE(zel_p2p_get_device_certificate("77FF", &certificate), 0) << "no certificate";
    EXPECT_EQ(certificate, nullptr);
    EXPECT_LT(zel_p2p_get_device_certificate("0000", &certificate), 0)
        << "unknown pin: the service's E_FAIL";

    ASSERT_EQ(zel_p2p_generate_certificate("Invoke", &certificate), 0);
    EXPECT_TRUE(fake.called("GenerateP2PCertificate Invoke"));
    length = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(certificate, pem, &length), 0);
    EXPECT_NE(std::string(pem).find("INVOKE"), std::string::npos);
    char key[2048];
    length = sizeof key;
    ASSERT_EQ(zel_p2p_certificate_key_pem(certificate, key, &length), 0);
    EXPECT_NE(std::string(key).find("PRIVATE KEY"), std::string::npos);
    zel_p2p_free_certificate(certificate);
}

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

TEST_F(ZelP2P, PairingAccountAndBlacklistCalls)
{
    struct Case
    {
        const char *what;
        int result;
        const char *recorded;
    };
    const std::string pem = "-----BEGIN CERTIFICATE-----\nNEW\n-----END CERTIFICATE-----\n";
    const Case cases[] = {
        {"add pairing", zel_p2p_add_manual_pairing("5C5C", "Vantor", pem.c_str()),
         "AddManualPairing 5C5C Vantor"},
        {"remove pairing", zel_p2p_remove_manual_pairing("5C5C"), "RemoveManualPairing 5C5C"},
        {"clear blacklist", zel_p2p_blacklist_device("2A5B", 0), "BlacklistDevice 2A5B 0"},
        {"blacklist", zel_p2p_blacklist_device("2A5B", 1), "BlacklistDevice 2A5B -1"},
        {"enable principal", zel_p2p_enable_vexid_principal("HASH-B", 1),
         "EnableVEXIDPeerToPeerLink HASH-B -1"},
        {"refresh, no hash", zel_p2p_request_vexid_peer_device_refresh(nullptr),
         "RequestPeerDeviceRefresh "},
        {"refresh", zel_p2p_request_vexid_peer_device_refresh("HASH-A"),
         "RequestPeerDeviceRefresh HASH-A"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, 0) << c.what;
        EXPECT_TRUE(fake.called(c.recorded)) << c.what;
    }
    EXPECT_LT(zel_p2p_add_manual_pairing("5C5D", "Vantor", "not a certificate"), 0);
    EXPECT_NE(zel_p2p_remove_manual_pairing("5C5C"), 0) << "already removed";
    EXPECT_EQ(zel_p2p_remove_manual_pairing(nullptr), ZEL_P2P_INVALID_ARGUMENT);

    int linked = -1;
    ASSERT_EQ(zel_p2p_is_peerdevice_vexid_peer("2A5B", &linked), 0);
    EXPECT_EQ(linked, 1);
    ASSERT_EQ(zel_p2p_is_peerdevice_vexid_peer("77FF", &linked), 0);
    EXPECT_EQ(linked, 0);

    zel_vexid_principal principal;
    ASSERT_EQ(zel_p2p_get_enabled_vexid_principal(&principal), 0);
    EXPECT_EQ(field(&principal, 0), "ann@example.org");
    EXPECT_EQ(field(&principal, 512), "HASH-A");
    EXPECT_EQ(field(&principal, 640), "Ann");
    // Restore the link state the other tests share.
    EXPECT_EQ(zel_p2p_enable_vexid_principal("HASH-B", 0), 0);
}

TEST_F(ZelP2P, SignInSession)
{
    std::vector<unsigned char> record(10288, 0xEE);
    auto *session = reinterpret_cast<internal_zel_vexid_login_session *>(record.data());
    session->reply_kind = 1;
    ASSERT_EQ(zel_vexid_start_oauth_login_session("ufplhg-gzv", "en", session), 0);
    EXPECT_TRUE(fake.called("CreateOAuthVEXIDLoginSession ufplhg-gzv en"));
    EXPECT_EQ(field(record.data(), 0), "https://return.example/");
    EXPECT_EQ(field(record.data(), 2056), "https://login.example/start");
    EXPECT_EQ(field(record.data(), 4112), "X-A: 1\r\nX-B: 2");
    EXPECT_EQ(field(record.data(), 6168), "a=b");
    EXPECT_EQ(field(record.data(), 8224), "APPID");
    EXPECT_EQ(at<int32_t>(record.data(), 10280), 42);
    EXPECT_EQ(at<int32_t>(record.data(), 10284), 1) << "the reply kind is the caller's";

    zel_vexid_principal principal;
    uint32_t error = 99;
    EXPECT_NE(zel_vexid_verify_login_session_ex(42, "bad-reply", &error, &principal), 0);
    EXPECT_EQ(error, 7u);
    ASSERT_EQ(zel_vexid_verify_login_session_ex(42, "good-reply", &error, &principal), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(field(&principal, 512), "HASH-A");

    EXPECT_EQ(zel_vexid_cancel_login_session(42), 0);
    EXPECT_TRUE(fake.called("CancelVEXIDLoginSession 42"));
    EXPECT_EQ(zel_vexid_logout_principal("HASH-A"), 0);
    EXPECT_TRUE(fake.called("LogoutPrincipal HASH-A"));
    ASSERT_EQ(zel_vexid_get_principal("HASH-A", &principal), 0);
    EXPECT_EQ(field(&principal, 0), "ann@example.org");
    EXPECT_NE(zel_vexid_get_principal("HASH-Z", &principal), 0);
}

TEST_F(ZelP2P, CourierdServiceRegistrationAndAddressLookup)
{
    unsigned char address[16];
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::2a5b", address), 1);
    char uid[128];
    ASSERT_EQ(zel_p2p_get_peerdevice_uid_by_ipv6(address, uid), 0);
    EXPECT_STREQ(uid, "2A5B");
    address[15] ^= 1;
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

    std::string line;
    ASSERT_TRUE(fake.calledWithPrefix(
        "RegisterP2PService invoke tcp 50443 3 .txtvers=1.protovers=2 win32_mutex::", &line));
    const std::string lockName = line.substr(line.find("win32_mutex::") + 13);
    const std::string lockPath =
        std::string(std::getenv("XDG_RUNTIME_DIR")) + "/vantor/" + lockName;
    const int fd = ::open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << lockPath;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the library holds the service's lock";
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "released with the library";
    ::close(fd);
    EXPECT_NE(::access(lockPath.c_str(), F_OK), 0);
}

TEST_F(ZelP2P, BrowseReportsSightingsOnTheLibraryThread)
{
    int context = 0;
    ASSERT_EQ(zel_p2p_start_service_browse("invoke", &context, onBrowse), 0);
    ASSERT_TRUE(waitSightings(1)) << "the known sighting is reported at the start";
    fake.announce("invoke", "77FF", 8443, 2);
    fake.announce("invoke", "2A5B", 4443, 0);
    fake.announce("friendly", "2A5B", 1, 1); // not browsed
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
    EXPECT_EQ(g_sightings[1].flags, 2);
    EXPECT_EQ(g_sightings[2].found, 0) << "flags 0: the service went away";
}

TEST_F(ZelP2P, EventsArriveInOrderWithTheirRecords)
{
    fake.fireUpdate(1);
    fake.fireUpdate(2); // principal update: no event of the library
    fake.fireLogin("HASH-A");
    fake.fireLogout("HASH-A", 1);
    fake.fireUpdate(7);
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

TEST_F(ZelP2P, DiagnosticRecord)
{
    zel_p2p_diagnostic_info *info = nullptr;
    const time_t before = time(nullptr);
    ASSERT_EQ(zel_p2p_get_diagnostic_info(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(at<int32_t>(info, 4), 1) << "IPv6 disabled";
    EXPECT_EQ(at<int32_t>(info, 8), 1);
    EXPECT_EQ(at<int32_t>(info, 12), 1);
    EXPECT_EQ(at<int32_t>(info, 16), 2) << "VPN blocked";
    EXPECT_EQ(at<int32_t>(info, 20), 1);
    EXPECT_EQ(at<int32_t>(info, 64), 1234);
    EXPECT_EQ(info->tunnel_adapter_missing, 1);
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

    ASSERT_EQ(at<int32_t>(info, 68), 2);
    const zel_p2p_peer_diagnostic *peers = info->peers;
    EXPECT_EQ(field(&peers[0], 0), "2A5B");
    EXPECT_EQ(at<int32_t>(&peers[0], 132), 2) << "two sightings";
    EXPECT_EQ(at<int32_t>(&peers[0], 136), 2) << "Wi-Fi";
    EXPECT_EQ(peers[0].blacklist_count, 1);
    ASSERT_NE(peers[0].last_event, nullptr);
    EXPECT_EQ(peers[0].last_event->time.year, 126);
    EXPECT_EQ(peers[0].last_event->time.mon, 2);
    EXPECT_EQ(peers[0].last_event->time.hour, 5);
    EXPECT_EQ(peers[0].last_event->code, 480);
    EXPECT_EQ(at<int32_t>(&peers[1], 128), 1) << "invalid WAN services";
    EXPECT_EQ(peers[1].transport_state, 0);
    EXPECT_EQ(peers[1].last_event, nullptr);
    ASSERT_EQ(info->usb_adapter_count, 1);
    EXPECT_STREQ(info->usb_adapters[0].filter_driver, "csco_acnamfd");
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
    zel_p2p_set_event_callback(uninitialiseOnEvent);
    fake.fireUpdate(1);
    ASSERT_TRUE(waitEvents(1));
    int count = 0;
    for (int i = 0; i < 100 && zel_p2p_get_peer_devices(nullptr, &count) != ZEL_P2P_NOT_INITIALIZED;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_NOT_INITIALIZED);
    zel_p2p_set_event_callback(onEvent);
    ASSERT_EQ(zel_p2p_initialize(), 0);
}

TEST(ZelP2PClients, AClientThatLeavesTheBusIsDropped)
{
    FakeMeshkeeperControl::writeScript(kScript);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(zel_p2p_initialize() == 0 ? 0 : 1); // ends without letting go
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    FakeMeshkeeperControl fake;
    bool dropped = false;
    for (int i = 0; i < 250 && !dropped; ++i) {
        dropped = fake.calledWithPrefix("vanished ");
        if (!dropped)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(dropped);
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
    const uint32_t pid = fake.pid();
    ASSERT_GT(pid, 0u);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(waitEvents(1));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_events.front().type, ZEL_P2P_EVENT_CONNECTION_LOST);
    }
    EXPECT_EQ(zel_p2p_uninitialize(), 0);
    ASSERT_EQ(zel_p2p_initialize(), 0) << "activation starts the service again";
    EXPECT_NE(fake.pid(), pid);
    int count = 0;
    EXPECT_EQ(zel_p2p_get_peer_devices(nullptr, &count), ZEL_P2P_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2);
}

} // namespace

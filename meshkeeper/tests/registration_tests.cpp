// The registration service client and an account's peer-to-peer link against the
// simulated cloud, signed in as alice through the account manager: the request
// bodies and the reading of the service's replies, the desktop registration with
// the removal of stale registrations of the same workstation, the status check on
// a test clock, address and certificate updates, and the unregistration with its
// retries.
#include "Certificates.h"
#include "account/account_manager.h"
#include "account/vexid_principal.h"
#include "account/vexid_profile_ex.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "crossplatform/certificates/x509_certificate.h"
#include "manual_clock.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/cloud_requests.h"
#include "meshkeeper/configuration_fixture.h"
#include "registration/korv_client.h"
#include "registration/registration_client.h"
#include "tunnel_addresses.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace zel::vexidex;
using testsupport::alice;
using zel::korv::korv_client;

namespace {

// The account manager's own classes, not the peer manager's view of them.
using zel::vexidex::account_manager;
using zel::vexidex::registration_client;
using zel::vexidex::vexid_principal;

const char workstation_ecoid[] = "0123456789abcdef0123456789abcdef";
// The expected record ids (ws-0001-0, ws-0001-1 and on) and many expected request targets spell
// this id out, so a change here has to be carried into those literals too.
const char device_id[] = "ws-0001";
// Ends right after the opening root tag, so an expected or scripted body is this text plus the
// child elements and a closing tag. The closing tag is left to each use because the two body
// builders write it differently.
const std::string body_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><korv-vexidbridge "
                              "xmlns=\"urn:zel:xml:vtdap:korv-vexidbridge\">";

// A JSON string literal.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Escapes the quote, the backslash, line feed and carriage return. The line feeds matter
        // most: a PEM certificate has one per line, and JSON allows no raw control character
        // inside a string. Other control characters pass through unchanged, so text holding a tab,
        // for example, would not give valid JSON.
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + "\"";
}

// Fills a record in one call, with the record class fixed at 1. The data is taken by value and
// moved in, so a caller that passes a temporary pays for no copy.
zel::korv::p2p_service_record service_record(const std::string &id, const std::string &name,
                                             std::uint32_t lease, std::uint16_t type,
                                             std::vector<unsigned char> data)
{
    zel::korv::p2p_service_record r;
    r.id = id;
    r.name = name;
    r.lease_time = lease;
    r.record_class = 1;
    r.record_type = type;
    r.data = std::move(data);
    return r;
}

// Generated at the first call and kept for the rest of the process. Tests compare the text at the
// bridge with a later call, and host names are derived from its fingerprint, so each call has to
// return the same certificate.
const std::string &workstation_certificate()
{
    static const std::string pem = phonesim::generateSelfSigned("workstation").certificatePem;
    return pem;
}

// A second certificate kept in the same way. It serves as the certificate of a foreign desktop or
// phone and also as the workstation's own renewed certificate.
const std::string &other_certificate()
{
    static const std::string pem = phonesim::generateSelfSigned("another desktop").certificatePem;
    return pem;
}

// Returns a fresh value each time, so a test can change one field and hand the result to the
// client. The push address contains an ampersand on purpose: the registration body must show it as
// a=1&amp;b=2.
client_information workstation()
{
    client_information info;
    info.device_id = device_id;
    info.certificate = workstation_certificate();
    info.device_type = "devedaz[windows]";
    info.os_version = "Debian 12";
    info.app_version = "3.1.0";
    info.push_address = "push://desk?a=1&b=2";
    info.ipv6_address = zel::devedaz_utility::ipv6_address_from_string("fd00::7");
    return info;
}

// The account's devices at the bridge by id.
std::map<std::string, boost::property_tree::ptree> bridge_devices()
{
    std::map<std::string, boost::property_tree::ptree> devices;
    // Called without an argument, which leaves the recorded requests in place. Tests rely on this
    // when they look at the devices first and check the requests afterwards; state(true) makes the
    // recording start over.
    const auto state = cloud->state();
    for (const auto &account : state.get_child("accounts")) {
        // The default value makes an account without a login compare unequal and be skipped. When
        // alice has no account at the bridge the result is an empty map.
        if (account.second.get("login", "") != alice.email)
            continue;
        // get_child throws when the account has no devices node, while get with a default does
        // not. If an id occurred twice, the later device would replace the earlier one in the map.
        for (const auto &device : account.second.get_child("devices"))
            devices[device.second.get("id", "")] = device.second;
    }
    return devices;
}

// An empty method selects requests of each kind. The order is the one in which the bridge's
// requests were recorded, and the tests compare whole sequences.
std::vector<recorded_request> bridge_requests(const std::string &method = {})
{
    std::vector<recorded_request> list;
    // Requests answered with 401 are left out, so one that is turned away for its credentials and
    // then repeated counts once in the expected lists.
    for (const auto &r : recorded_requests(*cloud, "bridge"))
        if (r.status != 401 && (method.empty() || r.method == method))
            list.push_back(r);
    return list;
}

// What the bridge received, one request per line, for failure messages.
std::string described(const std::vector<recorded_request> &requests)
{
    std::string text;
    for (const auto &r : requests)
        text += r.method + " " + r.target + " " + std::to_string(r.status) + "\n";
    return text;
}

// Reduces requests to "METHOD target", keeping their order, so that comparing against a list
// checks the sequence as well as the set. The target includes the query, such as ?bridge=true.
std::vector<std::string> targets(const std::vector<recorded_request> &requests)
{
    std::vector<std::string> list;
    for (const auto &r : requests)
        list.push_back(r.method + " " + r.target);
    return list;
}

// Compares the whole line including name, colon, space and value, and is case-sensitive. A header
// that only starts with the given text does not match.
bool has_header(const recorded_request &request, const std::string &line)
{
    return std::find(request.headers.begin(), request.headers.end(), line) != request.headers.end();
}

// The log shows times in local time, so the expected text converts the same way: seconds since the
// epoch to a UTC ptime, then to the time zone of the machine running the test. Building the text
// here keeps the tests independent of that zone.
std::string local_time_text(std::time_t time)
{
    return boost::posix_time::to_simple_string(
        boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(
            boost::posix_time::from_time_t(time)));
}

// Gives each test alice signed in, none of her devices at the bridge, an empty log and a clock
// that moves only when the test advances it. The client is not created here, because many tests
// seed devices or script faults before they start it.
class registration_test : public cloud_account_test
{
protected:
    void SetUp() override
    {
        // The simulated cloud is shared by the tests, so what an earlier one left behind has to be
        // undone first: scripted faults, the device limit and alice's devices. A limit of 0 means
        // no limit; with 1 and one seeded phone the workstation would be refused.
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        cloud->clearFaults();
        ASSERT_TRUE(cloud->controlBridge("{\"device_limit\": 0}"));
        ASSERT_TRUE(cloud->controlBridge("{\"login\": " + quoted(alice.email) +
                                         ", \"clear_devices\": true}"));
        manager = std::make_unique<account_manager>(workstation_ecoid);
        manager->set_rpc_server(notifier);
        sign_in();
        // Signing in writes log lines too. Clearing them here lets the tests count log text from
        // zero.
        log.clear();
    }
    void TearDown() override
    {
        // Released in the reverse order of creation: the client was built on the principal, and
        // the principal came from the manager.
        client.reset();
        principal.reset();
        manager.reset();
        // The logs are printed only for a failed test and only when SHOW_LOG is set; its value
        // does not matter.
        if (::testing::Test::HasFailure() && std::getenv("SHOW_LOG"))
            std::cerr << log.text() << "\ncloudsim:\n" << cloud->log();
    }

    void sign_in()
    {
        // A failed assertion here leaves only this helper, not the calling test, and the principal
        // then keeps its former value. RegistrationOutcomes calls this again after each case that
        // ended in a logout.
        const sign_in_result signed_in = oauth_sign_in(*manager, *cloud, alice);
        ASSERT_EQ(signed_in.result, 0);
        principal = signed_in.principal;
        // Starts the request recording over, so the requests made while signing in do not show up
        // in the expected lists.
        cloud->state(true);
    }

    void seed(const std::string &devices)
    {
        // The text is one or more JSON objects joined by commas and goes straight into the array.
        // Seeding adds to what the account already has: a test can register ws-0001 first, seed
        // phone-1 and go on using both.
        ASSERT_TRUE(cloud->controlBridge("{\"login\": " + quoted(alice.email) + ", \"devices\": [" +
                                         devices + "]}"));
    }
    static std::string seeded(const std::string &id, const std::string &type,
                              const std::string &certificate)
    {
        return "{\"id\": " + quoted(id) + ", \"type\": " + quoted(type) +
               ", \"certificate\": " + quoted(certificate) + "}";
    }

    void make_client(const client_information &info = workstation())
    {
        // Only builds the client in its stopped state; the test calls start itself. That gap is
        // used to check what a stopped client does with updates, or to connect to its signal
        // before the first device update.
        client = std::make_shared<registration_client>(info, principal);
    }

    // Counts occurrences of a piece of text, not whole lines, since the log was last cleared. A
    // short prefix therefore counts each longer message that contains it, which some tests use to
    // show that a message came exactly once in any form.
    std::size_t logged(const std::string &text) { return count_of(log.text(), text); }
    // Waits until text was logged count times in all.
    bool wait_logged(const std::string &text, std::size_t count = 1)
    {
        // Needed because work set off by the manual clock may finish after advance returns. The
        // count is a total, so a message that was already logged satisfies the wait at once; to
        // wait for a new one, ask for one more than before.
        return testsupport::waitUntil([&] { return logged(text) >= count; });
    }

    // The same clock the client reads: a status check that runs after an advance of 1800 s logs
    // this time plus 1800.
    std::time_t now() const { return zel::devedaz_utility::clock_time(); }

    // Declared first, so it is destroyed last, after the manager, the principal and the client
    // that run on it.
    scoped_manual_clock clock;
    std::shared_ptr<recording_notifier> notifier = std::make_shared<recording_notifier>();
    std::unique_ptr<account_manager> manager;
    vexid_principal::pointer principal;
    std::shared_ptr<registration_client> client;
};

// ---- the registration service client ----

TEST_F(registration_test, RequestBodiesAreTheServicesFormatByteForByte)
{
    // The certificate body closes with a space before the bracket and the services body without
    // one. XML accepts both, but the comparison is on bytes, so a tidier closing tag would fail
    // here.
    EXPECT_EQ(korv_client::certificate_body("X"),
              body_head + "<certificate>X</certificate></korv-vexidbridge >");
    EXPECT_EQ(korv_client::services_body({}), body_head + "</korv-vexidbridge>");
    zel::korv::p2p_service_record record =
        service_record("d-1", "h.cert.example", 86400, 28, std::vector<unsigned char>(16, 0));
    // The 16 bytes become an address starting 20 01. The first three bytes 20 01 00 encode to
    // IAEA, and the single byte left after five groups of three gives the closing AA==.
    record.data[0] = 0x20;
    record.data[1] = 0x01;
    EXPECT_EQ(korv_client::services_body({record}),
              body_head + "<p2pService><serviceID>d-1</serviceID><serviceName>h.cert.example"
                          "</serviceName><serviceLeaseTime>86400</serviceLeaseTime><serviceClass>1"
                          "</serviceClass><serviceType>28</serviceType><serviceData>"
                          "IAEAAAAAAAAAAAAAAAAAAA==</serviceData></p2pService></korv-vexidbridge>");

    // What goes out is that body: the bridge reads the certificate text from it.
    korv_client korv(principal->profile(), device_id);
    // The push address needs escaping in the XML. It is checked below as read back by the bridge,
    // where it has to be a&b again.
    zel::korv::device_registration registration{"devedaz[windows]", "os", "app", "a&b"};
    ASSERT_EQ(korv.register_client(registration), vexid_success);
    ASSERT_EQ(korv.update_client_certificate("X"), vexid_success);
    const auto puts = bridge_requests("PUT");
    ASSERT_EQ(puts.size(), 2u);
    // puts[0] is the registration and puts[1] the certificate. The length is compared with the
    // builder's output here, and the content through what the bridge stored.
    EXPECT_EQ(puts[1].body_bytes, korv_client::certificate_body("X").size());
    const auto devices = bridge_devices();
    ASSERT_EQ(devices.count(device_id), 1u);
    EXPECT_EQ(devices.at(device_id).get("certificate", ""), "X");
    EXPECT_EQ(devices.at(device_id).get("push_address", ""), "a&b");
}

// The bridge keeps each device's entries with their leases, and any device of the
// account reads them.
TEST_F(registration_test, BridgeKeepsEntriesPerDeviceWithTheirLeases)
{
    korv_client korv(principal->profile(), device_id);
    ASSERT_EQ(korv.register_client({"devedaz[windows]", "os", "app", ""}), vexid_success);
    // The seeded entry names no lease. Reading it back below yields 86400 s, the value the bridge
    // fills in.
    seed("{\"id\": \"phone-1\", \"type\": \"smartphone\", \"services\": [{\"id\": \"p-0\", "
         "\"name\": \"h.example\", \"type\": 28, \"data\": \"IAEAAAAAAAAAAAAAAAAAAA==\"}]}");
    const auto record = [](const std::string &id, std::uint32_t lease, std::uint16_t type,
                           std::vector<unsigned char> data) {
        return service_record(id, "n-" + id, lease, type, std::move(data));
    };
    // One entry with a short lease and one with a day's lease, of different types, so that the
    // filters and the expiry below can tell them apart. The bytes fb ff are chosen because their
    // encoding shows which base64 alphabet is in use.
    ASSERT_EQ(korv.add_client_services({record("ws-0001-0", 100, 28, {1, 2}),
                                        record("ws-0001-1", 86400, 12, {0xfb, 0xff})}),
              vexid_success);
    // The same id again replaces the entry.
    ASSERT_EQ(korv.add_client_services({record("ws-0001-0", 100, 28, {3})}), vexid_success);
    // Works on a copy of the device map because operator[] needs a mutable one. An unknown id
    // would insert an empty node there, and get_child would then throw.
    const auto entries = [&](const std::string &id) {
        std::string text;
        auto devices = bridge_devices();
        for (const auto &e : devices[id].get_child("services"))
            text += (text.empty() ? "" : ",") + e.second.get("id", "") + " " +
                    e.second.get("type", "") + " " + e.second.get("data", "");
        return text;
    };
    // The single byte 3 encodes to Aw==, which shows that the second call replaced the data 1, 2.
    // The bytes fb ff give -_8= in the URL alphabet, where the standard one would give +/8=.
    // Padding is kept.
    EXPECT_EQ(entries(device_id), "ws-0001-0 28 Aw==,ws-0001-1 12 -_8=");

    std::vector<zel::korv::p2p_service_record> read;
    ASSERT_EQ(korv.get_peer_services("phone-1", read), vexid_success);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "h.example");
    EXPECT_EQ(read[0].lease_time, 86400u);
    EXPECT_EQ(read[0].data.size(), 16u);

    // Reads a property by its URN and returns the numeric result, a space and the service ids
    // found, for example the success code followed by "ws-0001-0,ws-0001-1". The number 11 is the
    // length of <serviceID>, so the text from there to the next < is the id.
    const auto listed = [&](const std::string &urn) {
        std::string body, ids;
        const vexid_result result = principal->profile()->get_property(urn, body);
        for (auto at = body.find("<serviceID>"); at != std::string::npos;
             at = body.find("<serviceID>", at + 1))
            ids +=
                (ids.empty() ? "" : ",") + body.substr(at + 11, body.find('<', at + 11) - at - 11);
        return std::to_string(result) + " " + ids;
    };
    const std::string own = "urn:vexid:device:" + std::string(device_id) + ":p2pservice";
    const std::string ok = std::to_string(vexid_success) + " ";
    EXPECT_EQ(listed(own), ok + "ws-0001-0,ws-0001-1");
    EXPECT_EQ(listed(own + ":serviceType:12"), ok + "ws-0001-1");
    // Both entries have class 1, so the filter leaves nothing, and the service answers with no
    // content, not with an empty success.
    EXPECT_EQ(listed(own + ":serviceClass:2"), std::to_string(vexid_no_content) + " ");
    // The entry with a lease of 100 s is left out and the one with 86400 s stays: the filter asks
    // for entries that last the given 3600 s.
    EXPECT_EQ(listed(own + ":timeout:3600"), ok + "ws-0001-1");
    // Asked by account and not by device, the listing joins the type 28 entries of the phone and
    // the workstation.
    EXPECT_EQ(listed("urn:vexid:ecoid:" + alice.ecoid + ":p2pservice:serviceType:28"),
              ok + "p-0,ws-0001-0");

    // Leases run out on the bridge's clock.
    ASSERT_TRUE(cloud->controlBridge("{\"advance_seconds\": 100}"));
    // An advance of exactly the lease, 100 s, is enough to end the entry.
    EXPECT_EQ(entries(device_id), "ws-0001-1 12 -_8=");
    // An entry that ran out is reported as not found. The client's DNS update treats that answer
    // as a completed removal, which a later test checks.
    EXPECT_EQ(korv.remove_client_service("ws-0001-0"), vexid_not_found);
    EXPECT_EQ(korv.remove_client_service("ws-0001-1"), vexid_success);
    // The last entry has just been removed, so a new one is added to give the removal of all
    // entries something to do.
    ASSERT_EQ(korv.add_client_services({record("ws-0001-2", 100, 28, {1})}), vexid_success);
    EXPECT_EQ(korv.remove_all_client_services(), vexid_success);
    EXPECT_EQ(entries(device_id), "");
    // Removing all services touches only the device the client was built for; the phone's entry
    // stays.
    EXPECT_EQ(entries("phone-1"), "p-0 28 IAEAAAAAAAAAAAAAAAAAAA==");
}

// Each case scripts one reply to a GET, makes the matching client call and compares the result
// code and the out value written as text. The out value matters for failures too: it shows whether
// a bad reply leaves the caller's data alone.
TEST_F(registration_test, RepliesAreReadAsTheServiceMeansThem)
{
    korv_client korv(principal->profile(), device_id);
    // Given without the query. The client asks for this path with ?bridge=true, and the scripted
    // fault still applies to it.
    const std::string listing_path = "/korv-bridge/subscriber/" + alice.ecoid + "/device";
    const auto device = [](const std::string &id, const std::string &type) {
        return "<device><deviceID>" + id + "</deviceID><type>" + type + "</type></device>";
    };
    const auto service = [](const std::string &children) {
        return "<p2pService>" + children + "</p2pService>";
    };
    // Selects the client call and the path for a case. The two device kinds use the same listing
    // and differ only in whether desktops are wanted.
    enum kind
    {
        certificate,
        devices,
        desktops_too,
        services,
    };
    const struct
    {
        const char *name;
        kind what;
        unsigned status; // the scripted answer
        std::string reply;
        vexid_result result;
        std::string read; // what the out value holds afterwards
    } cases[] = {
        {"two certificates", certificate, 200,
         body_head + "<certificate>A</certificate><certificate>B</certificate></korv-vexidbridge>",
         vexid_success, "A"},
        {"no certificate element", certificate, 200,
         body_head + "<other>A</other></korv-vexidbridge>", vexid_unexpected_error, ""},
        {"empty certificate", certificate, 200,
         body_head + "<certificate></certificate></korv-vexidbridge>", vexid_unexpected_error, ""},
        {"certificate not XML", certificate, 200, "certificate: A", vexid_unexpected_error, ""},
        {"entity not expanded", certificate, 200,
         "<!DOCTYPE r [<!ENTITY e \"A\">]>" + body_head + "<certificate>&e;</certificate>" +
             "</korv-vexidbridge>",
         vexid_unexpected_error, ""},
        {"phones only", devices, 200,
         body_head + device("p-1", "smartphone") + device("d-1", "Devedaz[Windows]") +
             device("WS-0001", "smartphone") + "<device><type>tablet</type></device>" +
             "</korv-vexidbridge>",
         vexid_success, "pre,p-1 smartphone"},
        {"desktops too", desktops_too, 200,
         body_head + device("p-1", "smartphone") + device("d-1", "Devedaz[Windows]") +
             device("Ws-0001", "devedaz[windows]") + "</korv-vexidbridge>",
         vexid_success, "pre,p-1 smartphone,d-1 Devedaz[Windows]"},
        {"listing not XML", devices, 200, "<device>", vexid_unexpected_error, "pre"},
        {"hostile device ids", desktops_too, 200,
         body_head + device("../x", "smartphone") + device("a b", "smartphone") +
             device("c&#13;&#10;X-Evil: 1", "smartphone") + device(std::string(129, 'a'), "phone") +
             device("ok_1.a", "smartphone") + "</korv-vexidbridge>",
         vexid_success, "pre,ok_1.a smartphone"},
        {"service entries", services, 200,
         body_head + service("<serviceLeaseTime>1</serviceLeaseTime>") +
             service("<serviceID>s1</serviceID><serviceLeaseTime>abc</serviceLeaseTime>"
                     "<serviceClass>70000</serviceClass><serviceType>-1</serviceType>"
                     "<serviceData>QUI=</serviceData>") +
             service("<serviceID>s2</serviceID><serviceName>h.example</serviceName>"
                     "<serviceLeaseTime>86400</serviceLeaseTime><serviceClass>+1</serviceClass>"
                     "<serviceType>28</serviceType><serviceData>IAEAAAAAAAAAAAAAAAAAAA=="
                     "</serviceData>") +
             service("<serviceID>../y</serviceID>") + "</korv-vexidbridge>",
         vexid_success, "s1  0 0 65535 2,s2 h.example 86400 1 28 16"},
        {"no service entries", services, 204, "", vexid_no_content, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the answer scripted for the previous case, which may have been for the same
        // path.
        cloud->clearFaults();
        const std::string path = c.what == certificate ? "/korv-bridge/device/peer-1/certificate"
                                 : c.what == services  ? "/korv-bridge/device/peer-1/p2pservice"
                                                       : listing_path;
        // The refuse field carries the status of the scripted answer even when that is 200 or 204;
        // the bridge's own answer is replaced either way.
        ASSERT_TRUE(cloud->addFaults(
            "{\"faults\": [{\"path\": " + quoted(path) +
            ", \"method\": \"GET\", \"refuse\": " + std::to_string(c.status) +
            ", \"body\": " + quoted(c.reply) + ", \"content_type\": \"application/xml\"}]}"));
        // Remembers where this case's log lines begin. The log itself is not cleared, because the
        // totals after the loop count over the cases together.
        const std::size_t logged_before = log.text().size();
        std::string read;
        vexid_result result = vexid_success;
        if (c.what == certificate) {
            result = korv.get_peer_certificate("peer-1", read);
        } else if (c.what == services) {
            std::vector<zel::korv::p2p_service_record> records;
            result = korv.get_peer_services("peer-1", records);
            // Writes each record as id, name, lease, class, type and data length. In the "service
            // entries" case s1 has no name, hence two spaces; its lease abc and class 70000 become
            // 0, its type -1 becomes 65535, and QUI= is two bytes. For s2 the class +1 reads as 1.
            // The entry without an id and the one with ../y are dropped.
            for (const auto &r : records)
                read += (read.empty() ? "" : ",") + r.id + " " + r.name + " " +
                        std::to_string(r.lease_time) + " " + std::to_string(r.record_class) + " " +
                        std::to_string(r.record_type) + " " + std::to_string(r.data.size());
        } else {
            // The list starts with one element to show that results are appended and that an
            // unreadable listing leaves it as it was. Own entries such as WS-0001 and Ws-0001 are
            // skipped whatever their case, and so is a device without an id. Desktops are
            // recognised regardless of case, and left out unless asked for.
            std::vector<std::shared_ptr<zel::korv::peer_device_information>> list = {
                std::make_shared<zel::korv::peer_device_information>(
                    zel::korv::peer_device_information{"pre", ""})};
            result = korv.get_peer_devices(list, c.what == desktops_too);
            for (const auto &d : list)
                read += (read.empty() ? "" : ",") + d->device_id + (d->type.empty() ? "" : " ") +
                        d->type;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(read, c.read);
        const std::string text = log.text().substr(logged_before);
        // The malformed device id contains a line break followed by a header-like text. It must
        // not appear in the log, not even in a message about skipping that device.
        EXPECT_EQ(text.find("X-Evil"), std::string::npos);
        // A peer that publishes nothing is an ordinary answer, so it writes no log line.
        if (c.what == services && c.result == vexid_no_content) {
            EXPECT_EQ(text, "");
        }
    }
    cloud->clearFaults();
    const std::string text = log.text();
    // Totals over the table. The message about the missing id comes from the first service entry;
    // two entries are dropped as a whole, that one and ../y; the lease abc is reported once, and
    // its entry is still kept. The texts must match the client's wording letter by letter.
    EXPECT_EQ(count_of(text, "korv [parse_peer_service] No service id found"), 1u);
    EXPECT_EQ(count_of(text, "An error occuring parsing a service entry"), 2u);
    EXPECT_EQ(count_of(text, "korv [parse_peer_service] error converting leasetime"), 1u);

    // Ids that are not plain names never make a request.
    cloud->state(true);
    std::string certificate_text;
    std::vector<zel::korv::p2p_service_record> records;
    // Covers a path separator, a space, a line break and the empty id, each with four calls. Each
    // call has to fail on the id alone.
    for (const std::string id : {"../x", "a b", "c\r\nX-Evil: 1", ""}) {
        EXPECT_EQ(korv.get_peer_certificate(id, certificate_text), vexid_bad_input);
        EXPECT_EQ(korv.get_peer_services(id, records), vexid_bad_input);
        EXPECT_EQ(korv.delete_peer_certificate(id), vexid_bad_input);
        EXPECT_EQ(korv.unregister_peer(id), vexid_bad_input);
    }
    // Looks at the recorded requests directly and not through bridge_requests, which would hide
    // one answered with 401.
    EXPECT_TRUE(recorded_requests(*cloud, "bridge").empty());
}

// ---- the peer-to-peer link ----

TEST_F(registration_test, StartRegistersTheWorkstationAndRemovesOnlyItsOwnStaleRegistrations)
{
    const std::string ours = workstation_certificate();
    // The four seeds differ in what decides about removal. old-ws has the same type, ignoring
    // case, and the same certificate, so it goes. other-os has our certificate but another type,
    // other-desk our type but another certificate, and phone-1 our certificate but a phone's type;
    // these three stay.
    seed(seeded("old-ws", "DEVEDAZ[Windows]", ours) + ", " +
         seeded("other-os", "devedaz[linux]", ours) + ", " +
         seeded("other-desk", "devedaz[windows]", other_certificate()) + ", " +
         seeded("phone-1", "smartphone", ours));
    make_client();
    ASSERT_EQ(client->start(), 0);
    EXPECT_EQ(client->state(), vexid_peer_to_peer_client_state::started);

    const auto devices = bridge_devices();
    ASSERT_EQ(devices.count(device_id), 1u);
    const auto &registered = devices.at(device_id);
    // The registration body as the bridge received it, with the ampersand of the push address
    // escaped.
    EXPECT_EQ(registered.get("registration", ""),
              body_head + "<deviceRegistration><ecoID>" + alice.ecoid +
                  "</ecoID><device><type>devedaz[windows]</type><swVersion><osVer>Debian 12"
                  "</osVer><appVer>3.1.0</appVer></swVersion><pushAddress>"
                  "push://desk?a=1&amp;b=2</pushAddress></device></deviceRegistration>"
                  "</korv-vexidbridge>");
    EXPECT_TRUE(registered.get("has_certificate", false));
    EXPECT_EQ(registered.get("certificate", ""), ours);
    EXPECT_EQ(devices.count("old-ws"), 0u);
    for (const char *kept : {"other-os", "other-desk", "phone-1"})
        EXPECT_EQ(devices.count(kept), 1u) << kept;

    const std::string bridge = "/korv-bridge";
    // The order is part of the check. Only desktops of our type are asked for their certificate,
    // so other-os and phone-1 cause no request in the first pass. A stale device loses its
    // certificate before its registration. Our own certificate follows the cleanup, and the DELETE
    // on p2pservice then clears entries left from an earlier run.
    const std::vector<std::string> expected = {
        "PUT " + bridge + "/device/ws-0001",
        "GET " + bridge + "/subscriber/" + alice.ecoid + "/device?bridge=true",
        "GET " + bridge + "/device/old-ws/certificate",
        "DELETE " + bridge + "/device/old-ws/certificate",
        "DELETE " + bridge + "/device/old-ws",
        "GET " + bridge + "/device/other-desk/certificate",
        "PUT " + bridge + "/device/ws-0001/certificate",
        "DELETE " + bridge + "/device/ws-0001/p2pservice",
        // The first peer device update: the phone, not the desktops.
        "GET " + bridge + "/subscriber/" + alice.ecoid + "/device?bridge=true",
        "GET " + bridge + "/device/phone-1/certificate",
        "GET " + bridge + "/device/phone-1/p2pservice",
    };
    const auto sent = bridge_requests();
    EXPECT_EQ(targets(sent), expected);
    for (const auto &r : sent) {
        EXPECT_LT(r.status, 300u) << r.target;
        // The removal of a stale registration is sent in that device's name: the header carries
        // old-ws and not the workstation's own id.
        if (r.target.find("old-ws") != std::string::npos && r.method == "DELETE") {
            EXPECT_TRUE(has_header(r, "X-Device-ID: old-ws")) << r.target;
        }
    }

    // The first registration's duties ran once, and the status check is armed.
    EXPECT_EQ(logged("[do_peer_device_update] Found: "), 1u);
    EXPECT_EQ(logged("[update_client_information] Registering new AAAA record"), 1u);
    // Taken after start and before the advance. The clock has not moved in between, so the status
    // check is expected exactly 1800 s from here.
    const std::time_t started = now();
    clock->advance(std::chrono::seconds(1800));
    ASSERT_TRUE(wait_logged("[do_status_check] Time: " + local_time_text(started + 1800)));
    // A second start is refused with 1 and only logs; the running registration stays as it is.
    EXPECT_EQ(client->start(), 1);
    EXPECT_EQ(logged("[start] invalid state. State: started"), 1u);
}

// Runs start against each way a registration can end. The result is 2 when the client's own data
// is incomplete, and then no request is sent; 1 when the service turns the registration down; 0 on
// success. Only a 403 and an exceeded device limit log the account out; a 500 does not.
TEST_F(registration_test, RegistrationOutcomes)
{
    const std::string registration = "/korv-bridge/device/ws-0001";
    const struct
    {
        const char *name;
        std::function<void(client_information &)> change;
        std::string faults;
        std::string devices; // seeded
        unsigned device_limit;
        int result;
        int logout_reason; // -1: none
        bool requests;
    } cases[] = {
        {"no certificate", [](client_information &info) { info.certificate.clear(); }, "", "", 0, 2,
         -1, false},
        {"no address", [](client_information &info) { info.ipv6_address = {}; }, "", "", 0, 2, -1,
         false},
        {"registration refused", nullptr,
         "{\"path\": \"" + registration + "\", \"method\": \"PUT\", \"refuse\": 403}", "", 0, 1,
         logout_peer_registration_denied, true},
        {"device limit", nullptr, "", seeded("phone-1", "smartphone", other_certificate()), 1, 1,
         logout_peer_device_count_exceeded, true},
        {"service error", nullptr,
         "{\"path\": \"" + registration + "\", \"method\": \"PUT\", \"refuse\": 500}", "", 0, 1, -1,
         true},
        {"registered", nullptr, "", "", 0, 0, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A case that ends in a logout leaves the principal offline, so the next case needs a new
        // sign-in. The others keep the session.
        if (!principal || !principal->is_logged_in()) {
            sign_in();
        }
        cloud->clearFaults();
        if (!c.faults.empty()) {
            ASSERT_TRUE(cloud->addFaults("{\"faults\": [" + c.faults + "]}"));
        }
        // Devices are cleared before the limit is set and the seeds come last, so a case starts
        // with exactly its own. In the device limit case phone-1 takes the one place there is.
        ASSERT_TRUE(cloud->controlBridge("{\"login\": " + quoted(alice.email) +
                                         ", \"clear_devices\": true}"));
        ASSERT_TRUE(
            cloud->controlBridge("{\"device_limit\": " + std::to_string(c.device_limit) + "}"));
        if (!c.devices.empty())
            seed(c.devices);
        cloud->state(true);
        // The notifier keeps the events of the earlier cases, so this case's events are those from
        // this position on.
        const std::size_t events_before = notifier->events().size();

        client_information info = workstation();
        // Cases without a change hold an empty std::function, and calling that would throw.
        if (c.change)
            c.change(info);
        make_client(info);
        EXPECT_EQ(client->start(), c.result);
        // The client counts as started even when the registration failed, which is why each case
        // stops it below.
        EXPECT_EQ(client->state(), vexid_peer_to_peer_client_state::started);
        EXPECT_EQ(!bridge_requests().empty(), c.requests);
        // Only a success does the first registration's duties and arms the check.
        EXPECT_EQ(!client->last_korv_update().is_neg_infinity(), c.result == 0);

        // Held in a variable so that both iterators below come from the same vector.
        const auto events = notifier->events();
        const std::vector<std::string> logouts(events.begin() + events_before, events.end());
        if (c.logout_reason < 0) {
            EXPECT_TRUE(logouts.empty());
            EXPECT_TRUE(principal->is_logged_in());
        } else {
            // Expects a single event with the hash of the account and the reason translated to the
            // number the notifier's receiver is given.
            EXPECT_EQ(logouts, std::vector<std::string>{
                                   "logout " + principal->ecoid_hash() + " " +
                                   std::to_string(component_logout_reason(c.logout_reason))});
            EXPECT_EQ(principal->state(), principal_offline);
            // The client sees its principal go offline and tells its owner.
            EXPECT_TRUE(wait_logged("[do_handle_principal_state_update] VEXID principal offline"));
        }
        client->stop();
        client.reset();
        // The next case waits for the same messages. Without clearing, lines of this case would
        // satisfy those waits at once.
        log.clear();
    }
    cloud->clearFaults();
}

// Walks one clock through seven days and names the moments by their distance from the login. That
// works because the registration happens in the same second: nothing advances the clock between
// sign-in and start.
TEST_F(registration_test, StatusCheckRunsOnTheClock)
{
    const std::time_t login = principal->last_login_time();
    make_client();
    ASSERT_EQ(client->start(), 0);
    const std::string check = "[do_status_check] Time: ";
    const std::string revalidation = "[do_status_check] Revalidating login state";
    const std::string dns_run = "[do_korv_dns_update] Register for next update";
    // The first DNS record run, 10 s after the registration; then the records are
    // withdrawn, so that no renewal stands in for the login's revalidation.
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(wait_logged(dns_run));
    client->unregister_immediate_all_p2p_services();
    cloud->state(true);

    // Every 1800 s; a registration that is not due sends nothing.
    clock->advance(std::chrono::seconds(1789));
    // Together 10 + 1789 + 1 = 1800 s since the registration. Splitting the advance takes the
    // clock to 1799 s first, just before the check is due.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(wait_logged(check));
    EXPECT_EQ(logged(check + local_time_text(login + 1800)), 1u);
    // The recording began after the first DNS run, so an empty list means that the check itself
    // sent nothing. The received requests are printed when it fails.
    EXPECT_TRUE(bridge_requests().empty()) << described(bridge_requests());

    // Half a day after the last device update the devices are asked for.
    clock->advance(std::chrono::seconds(43200));
    ASSERT_TRUE(wait_logged(check, 2));
    // 1800 + 43200 = 45000. The check that runs after the long jump logs the time the clock has
    // reached. The last device update was made at the registration, 45000 s ago, which is more
    // than half a day.
    EXPECT_EQ(logged(check + local_time_text(login + 45000)), 1u);
    ASSERT_TRUE(wait_logged(
        "[request_korv_peer_device_update] Queuing peer device update to occur in 1 seconds."));
    clock->advance(std::chrono::seconds(1));
    // The first of the two updates was made during start.
    ASSERT_TRUE(wait_logged("[do_peer_device_update] Found: ", 2));
    cloud->state(true);

    // The update's requests renewed the login, so a day after the first login
    // there is nothing to revalidate.
    EXPECT_GT(principal->last_login_time(), login);
    // The device update came at 45001 s, and 45001 + 41399 = 86400, exactly one day after the
    // login.
    clock->advance(std::chrono::seconds(41399));
    ASSERT_TRUE(wait_logged(check, 3));
    EXPECT_EQ(logged(check + local_time_text(login + 86400)), 1u);
    // Now 88200 s, which is 43199 s after the last device update and so one second short of half a
    // day. No further update is queued, and the request list checked below stays empty.
    clock->advance(std::chrono::seconds(1800));
    ASSERT_TRUE(wait_logged(check + local_time_text(login + 88200)));
    EXPECT_EQ(logged(revalidation), 0u);
    EXPECT_TRUE(principal->is_logged_in());
    EXPECT_TRUE(bridge_requests().empty()) << described(bridge_requests());

    // Seven days after the registration it is made again.
    clock->advance(std::chrono::seconds(604801 - 88200));
    ASSERT_TRUE(
        wait_logged("[do_status_check] Devedaz registration period exceeded.  Re-register."));
    // The log line is written before the requests are made, so the test also waits for both of
    // them. Only PUT requests are counted, because a registration sends others along.
    ASSERT_TRUE(testsupport::waitUntil([] { return bridge_requests("PUT").size() == 2; }));
    EXPECT_EQ(targets(bridge_requests("PUT")),
              (std::vector<std::string>{"PUT /korv-bridge/device/ws-0001",
                                        "PUT /korv-bridge/device/ws-0001/certificate"}));
    EXPECT_EQ(logged("[do_status_check_timer] error"), 0u);
}

// Passes the client an update while stopped, then a new address, then a new certificate, and tells
// the effects apart by the log and the bridge's requests. The clock is not advanced, so queued DNS
// work sends nothing during this test.
TEST_F(registration_test, AddressAndCertificateUpdatesRegisterAgainAndRebuildTheRecords)
{
    make_client();
    client_information changed = workstation();
    changed.certificate = other_certificate();
    client->update_client_information(changed);
    // An update before start is dropped and not kept for later: start then registers the
    // certificate the client was built with.
    EXPECT_EQ(logged("[update_client_information] invalid state. State: stopped"), 1u);
    ASSERT_EQ(client->start(), 0);
    EXPECT_EQ(bridge_devices().at(device_id).get("certificate", ""), workstation_certificate());
    const std::string rebuilt = "[update_client_information] Registering new AAAA record";
    EXPECT_EQ(logged(rebuilt), 1u);
    cloud->state(true);

    // A new address rebuilds the records only.
    client_information moved = workstation();
    moved.ipv6_address = zel::devedaz_utility::ipv6_address_from_string("fd00::8");
    client->update_client_information(moved);
    ASSERT_TRUE(wait_logged(rebuilt, 2));
    EXPECT_EQ(logged("[update_client_information] Updating IPV6 Address from fd00::7 to fd00::8"),
              1u);
    // A change of address alone needs no new registration. The rebuilt record waits in the DNS
    // queue until the clock moves.
    EXPECT_TRUE(bridge_requests().empty());

    // A new certificate registers again and rebuilds the records, the address unchanged.
    moved.certificate = other_certificate();
    client->update_client_information(moved);
    ASSERT_TRUE(wait_logged(rebuilt, 3));
    EXPECT_EQ(logged("[update_client_information] Updating Certificate."), 1u);
    // The address is reported along with the certificate although it is the same before and after.
    EXPECT_EQ(logged("[update_client_information] Updating IPV6 Address from fd00::8 to fd00::8"),
              1u);
    EXPECT_EQ(targets(bridge_requests("PUT")),
              (std::vector<std::string>{"PUT /korv-bridge/device/ws-0001",
                                        "PUT /korv-bridge/device/ws-0001/certificate"}));
    // The bridge now holds the new certificate under the unchanged device id.
    EXPECT_EQ(bridge_devices().at(device_id).get("certificate", ""), other_certificate());
}

// ---- the workstation's DNS records ----

TEST(certificate_dns_name, IsTheFingerprintsHexadecimalLabelsUnderTheBridgeDomain)
{
    // One byte more than a SHA-1 fingerprint, so that a length of 21 can be tried without reading
    // past the end. The value af in the last place shows that letters are written in capitals.
    std::vector<unsigned char> bytes(21);
    for (unsigned i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i);
    bytes[19] = 0xaf;
    EXPECT_EQ(certificate_dns_name(bytes.data(), 20),
              "00.01.02.03.04.05.06.07.08.09.0A.0B.0C.0D.0E.0F.10.11.12.AF.cert." +
                  std::string(korv_bridge_domain));
    // A length other than 20 yields an empty name in both directions, too short and too long.
    EXPECT_EQ(certificate_dns_name(bytes.data(), 19), "");
    EXPECT_EQ(certificate_dns_name(bytes.data(), 21), "");
}

// Adds the expected side of the DNS tests: it derives from the workstation's certificate and
// address the entry the bridge should show, and reads back the entries that are there.
class dns_record_test : public registration_test
{
protected:
    static std::string host_name()
    {
        // The host name follows from the certificate, so a renewed certificate also means a new
        // name for the address record and for the service records that point to it.
        const auto fingerprint =
            zel::certificate::X509Certificate::from_pem(workstation_certificate())
                ->sha1_fingerprint();
        return certificate_dns_name(fingerprint.data(), fingerprint.size());
    }
    static std::string address_data(const char *address)
    {
        // The record data is the 16 raw bytes of the address in base64url, not its text form.
        const auto parsed = zel::devedaz_utility::ipv6_address_from_string(address);
        std::string text;
        zel::devedaz_utility::base64url_encode(parsed.bytes, text, sizeof parsed.bytes);
        return text;
    }
    // The workstation's entries at the bridge: "id name class type lease data".
    static std::vector<std::string> entries()
    {
        std::vector<std::string> list;
        // Needs the workstation to be registered: for an unknown id the map would insert an empty
        // node and get_child would throw. Entries keep the bridge's order, and the comparisons
        // depend on it.
        auto devices = bridge_devices();
        for (const auto &e : devices[device_id].get_child("services"))
            list.push_back(e.second.get("id", "") + " " + e.second.get("name", "") + " " +
                           e.second.get("class", "") + " " + e.second.get("type", "") + " " +
                           e.second.get("lease", "") + " " + e.second.get("data", ""));
        return list;
    }
    static std::string aaaa(const std::string &id, const char *address)
    {
        // An address record is expected with class 1, type 28 and a lease of 86400 s, whatever
        // address it carries.
        return id + " " + host_name() + " 1 28 86400 " + address_data(address);
    }
    void move_to(const char *address)
    {
        // Starts from the usual data, so the certificate is unchanged and only the address record
        // is rebuilt.
        client_information moved = workstation();
        moved.ipv6_address = zel::devedaz_utility::ipv6_address_from_string(address);
        client->update_client_information(moved);
    }
    // Counts the runs that succeeded. A run whose batch is refused does not log this line, which
    // the failure test depends on.
    std::size_t runs() { return logged("[do_korv_dns_update] Register for next update"); }
    const std::string queued = "[request_korv_dns_update] Queuing korv dns update to occur in ";
};

TEST_F(dns_record_test, TheAaaaRecordReachesTheBridgeThroughTheQueue)
{
    make_client();
    ASSERT_EQ(client->start(), 0);
    EXPECT_EQ(logged("[update_client_information] Initializing WAN hostname: " + host_name()), 1u);
    EXPECT_EQ(logged("[request_korv_dns_update] queuing initial korv dns update"), 1u);
    EXPECT_EQ(logged(queued + "10 seconds."), 1u);
    // Starting only queues the record. Nothing is posted until the clock has passed the delay of
    // 10 s.
    EXPECT_TRUE(bridge_requests("POST").empty());
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs() == 1; }));
    EXPECT_EQ(entries(), std::vector<std::string>{aaaa("ws-0001-0", "fd00::7")});
    cloud->state(true);

    // A run 100 s after the last waits 5 s longer; the old record is deleted.
    clock->advance(std::chrono::seconds(100));
    move_to("fd00::8");
    ASSERT_TRUE(wait_logged(queued + "15 seconds."));
    clock->advance(std::chrono::seconds(15));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs() == 2; }));
    // Each rebuilt record gets the next number, so the new address appears as ws-0001-1 and the
    // number 0 is not used again.
    EXPECT_EQ(entries(), std::vector<std::string>{aaaa("ws-0001-1", "fd00::8")});
    EXPECT_EQ(targets(bridge_requests()),
              (std::vector<std::string>{"DELETE /korv-bridge/device/ws-0001/p2pservice/ws-0001-0",
                                        "POST /korv-bridge/device/ws-0001/p2pservice"}));
    cloud->state(true);

    // Three requests give one run, 20 s on; records never sent are dropped quietly.
    move_to("fd00::9");
    ASSERT_TRUE(wait_logged(queued + "20 seconds."));
    move_to("fd00::a");
    move_to("fd00::b");
    // The requests for fd00::a and fd00::b find the one for fd00::9 still waiting and do not
    // extend its delay.
    ASSERT_TRUE(wait_logged("[request_korv_dns_update] korv dns update already pending", 2));
    clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs() == 3; }));
    // The addresses 9, a and b took the numbers 2, 3 and 4, and only the last one is sent. The
    // deletion below names ws-0001-1 alone, because 2 and 3 had not reached the bridge.
    EXPECT_EQ(entries(), std::vector<std::string>{aaaa("ws-0001-4", "fd00::b")});
    EXPECT_EQ(targets(bridge_requests()),
              (std::vector<std::string>{"DELETE /korv-bridge/device/ws-0001/p2pservice/ws-0001-1",
                                        "POST /korv-bridge/device/ws-0001/p2pservice"}));

    // 300 s or more after the last run the queue waits 10 s again.
    clock->advance(std::chrono::seconds(400));
    move_to("fd00::c");
    // The second time this delay is logged; the first was at start.
    ASSERT_TRUE(wait_logged(queued + "10 seconds.", 2));
    EXPECT_EQ(logged("[do_korv_dns_update_timer] error"), 0u);
}

TEST_F(dns_record_test, FailuresKeepTheRecordsAndRenewalComesAtFourFifthsOfTheLease)
{
    make_client();
    ASSERT_EQ(client->start(), 0);
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs() == 1; }));

    // The old entry ran out at the bridge (not found counts as removed) and the
    // batch is refused: the new record stays to be sent, the queue is free again.
    ASSERT_TRUE(cloud->controlBridge("{\"advance_seconds\": 86400}"));
    // Refuses one batch only, so the next POST reaches the bridge. The advance above moved the
    // bridge's clock but not the client's, so the client still believes its entry is alive.
    ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": "
                                 "\"/korv-bridge/device/ws-0001/p2pservice\", \"method\": "
                                 "\"POST\", \"refuse\": 500, \"times\": 1}]}"));
    move_to("fd00::8");
    ASSERT_TRUE(wait_logged(queued + "15 seconds."));
    clock->advance(std::chrono::seconds(15));
    // The missing space before "failed" belongs to the message as it is logged, and the text has
    // to match it.
    ASSERT_TRUE(wait_logged("[do_korv_dns_update]add client_service ws-0001-1failed Error: 0x"));
    EXPECT_EQ(logged("[do_korv_dns_update] remove_client_service - record not found"), 1u);
    EXPECT_TRUE(entries().empty());
    // The failed run does not count as finished, so the number stays at that of the first run.
    EXPECT_EQ(runs(), 1u);
    move_to("fd00::9");
    // The failed run still lengthened the delay from 15 to 20 s.
    ASSERT_TRUE(wait_logged(queued + "20 seconds."));
    clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs() == 2; }));
    // The refused record ws-0001-1 was replaced before it could be sent again, so the entry that
    // arrives is number 2.
    EXPECT_EQ(entries(), std::vector<std::string>{aaaa("ws-0001-2", "fd00::9")});
    cloud->state(true);

    // The status check renews a record once fewer than 7200 s remain before
    // 80 % of its lease (69120 s) has passed.
    clock->advance(std::chrono::seconds(69120 - 7200 + 60));
    // The record is now 69120 - 7200 + 60 = 61980 s old. That leaves 7140 s until four fifths of
    // its lease, fewer than 7200, so the status check marks it for renewal.
    ASSERT_TRUE(wait_logged("[do_status_check] Request renew DNS record"));
    ASSERT_TRUE(wait_logged(queued + "10 seconds.", 2));
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs() == 3; }));
    // A renewal posts the same record under its old id, which replaces the entry and starts its
    // lease again. Nothing has to be deleted for that.
    EXPECT_EQ(targets(bridge_requests("POST")),
              (std::vector<std::string>{"POST /korv-bridge/device/ws-0001/p2pservice"}));
    EXPECT_TRUE(bridge_requests("DELETE").empty());
    EXPECT_EQ(entries(), std::vector<std::string>{aaaa("ws-0001-2", "fd00::9")});
}

// ---- WAN service records ----

class wan_service_test : public dns_record_test
{
protected:
    static std::string domain() { return korv_bridge_domain; }
    static std::string encoded(const std::vector<std::uint8_t> &bytes)
    {
        std::string text;
        // An empty vector may have a null data pointer, so the encoder is not called for it and
        // the text stays empty.
        if (!bytes.empty())
            zel::devedaz_utility::base64url_encode(bytes.data(), text, bytes.size());
        return text;
    }
    static std::vector<std::uint8_t> name_data(const std::string &name)
    {
        zel::devedaz_utility::byte_buffer buffer;
        // Produces the name in DNS wire format, with a length byte before each label, as PTR and
        // SRV data need it. The expectation catches a name the buffer refuses.
        EXPECT_GT(buffer.put_dns_name(name), 0);
        return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
    }
    static std::vector<std::uint8_t> srv_data(std::uint16_t port, const std::string &host)
    {
        // SRV data: priority 0, weight 0, the port with its high byte first, then the host name.
        // Port 4443 is 0x115B and gives the bytes 11 5B.
        std::vector<std::uint8_t> data = {
            0, 0, 0, 0, std::uint8_t(port >> 8), std::uint8_t(port & 0xff)};
        const auto name = name_data(host);
        data.insert(data.end(), name.begin(), name.end());
        return data;
    }
    // The four entries of a service as the bridge shows them, from the first id on.
    static std::vector<std::string> service_entries(int first, const std::string &name,
                                                    const std::string &instance, std::uint16_t port,
                                                    const std::vector<std::uint8_t> &txt,
                                                    std::uint32_t lease = 86400,
                                                    const std::string &host = host_name())
    {
        const std::string id = std::string(device_id) + "-";
        const std::string owner = instance + "._kp2p._tcp." + domain();
        const auto line = [&](int n, const std::string &record, int type,
                              const std::vector<std::uint8_t> &data) {
            return id + std::to_string(first + n) + " " + record + " 1 " + std::to_string(type) +
                   " " + std::to_string(lease) + " " + encoded(data);
        };
        // The order follows the ids: a PTR for the service type, a PTR for the subtype that
        // carries the service's name, then the SRV and TXT records of the instance. Both PTRs lead
        // to the instance. Only the SRV record contains the host name, so a new host name affects
        // only this one.
        return {line(0, "_kp2p._tcp." + domain(), 12, name_data(owner)),
                line(1, "_" + name + "._sub._kp2p._tcp." + domain(), 12, name_data(owner)),
                line(2, owner, 33, srv_data(port, host)), line(3, owner, 16, txt)};
    }
    // The lease given here is not necessarily the one published. The tests see 0 and 60 come out
    // as 86400 s, while 172800 is kept.
    static p2p_service_info service(const std::string &name, std::uint16_t port, dnstxtmap txt = {},
                                    std::int32_t lease = 0)
    {
        p2p_service_info info;
        info.name = name;
        info.protocol = "tcp";
        info.port = port;
        info.txt = std::move(txt);
        info.lease_time = lease;
        return info;
    }
    static std::vector<std::uint8_t> bytes(const std::string &text)
    {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // Waits until the bridge shows exactly these entries of the workstation.
    static void expect_entries(const std::vector<std::string> &expected)
    {
        // Waits first and then compares once more, so that a failure prints both lists and not
        // just a false condition.
        EXPECT_TRUE(testsupport::waitUntil([&] { return entries() == expected; }));
        EXPECT_EQ(entries(), expected);
    }
    // Puts the lists one after the other. The order of the parts has to be the order at the
    // bridge.
    static std::vector<std::string> joined(std::vector<std::vector<std::string>> parts)
    {
        std::vector<std::string> all;
        for (auto &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }
};

TEST_F(wan_service_test, EachServiceIsFourRecordsAtTheBridgeByteForByte)
{
    make_client();
    ASSERT_EQ(client->start(), 0);
    // The address record has number 0, so the services take the numbers 1 to 4, 5 to 8 and 9 to
    // 12. The pair a=1 becomes a length byte 3 followed by its three characters.
    client->register_p2p_service("k1", service("files", 4443, {{"a", bytes("1")}}));
    client->register_p2p_service("k2", service("long", 80, {}, 172800));
    // The longest pair that fits is kept (length byte 255), a longer one left out.
    client->register_p2p_service("k3",
                                 service("short", 81,
                                         {{std::string(200, 'k'), bytes(std::string(54, 'v'))},
                                          {std::string(201, 'k'), bytes(std::string(54, 'v'))}},
                                         60));
    // Start had already queued a run, so each of the three registrations finds one pending and
    // joins it.
    ASSERT_TRUE(wait_logged("[request_korv_dns_update] korv dns update already pending", 3));
    EXPECT_EQ(logged("[do_register_p2p_service] Invalid txt record value.  Service: short"), 1u);
    clock->advance(std::chrono::seconds(10));
    // A key of 200 characters, the equals sign and a value of 54 make 255, the most one length
    // byte can state. With a key of 201 the pair would be 256 long. A service without pairs is
    // published as a single zero byte.
    std::vector<std::uint8_t> kept_pair = {255};
    const auto pair = bytes(std::string(200, 'k') + "=" + std::string(54, 'v'));
    kept_pair.insert(kept_pair.end(), pair.begin(), pair.end());
    expect_entries(joined({{aaaa("ws-0001-0", "fd00::7")},
                           service_entries(1, "files", "k1", 4443, {3, 'a', '=', '1'}),
                           service_entries(5, "long", "k2", 80, {0}, 172800),
                           service_entries(9, "short", "k3", 81, kept_pair)}));
    cloud->state(true);

    // Registering a service again replaces its four records; one not yet sent is
    // replaced without a request.
    client->register_p2p_service("k1b", service("files", 4444));
    client->register_p2p_service("k1c", service("files", 4445));
    ASSERT_TRUE(wait_logged("Found previous service registration.", 2));
    clock->advance(std::chrono::seconds(15));
    // The replacements went to the end of the list. The first took the numbers 13 to 16 and was
    // replaced before the run, so the entries at the bridge are 17 to 20.
    expect_entries(joined({{aaaa("ws-0001-0", "fd00::7")},
                           service_entries(5, "long", "k2", 80, {0}, 172800),
                           service_entries(9, "short", "k3", 81, kept_pair),
                           service_entries(17, "files", "k1c", 4445, {0})}));
    std::vector<std::string> expected_targets;
    // Only the four records that had been sent need a deletion; the one POST that follows carries
    // the four new records together.
    for (int id = 1; id <= 4; ++id)
        expected_targets.push_back("DELETE /korv-bridge/device/ws-0001/p2pservice/ws-0001-" +
                                   std::to_string(id));
    expected_targets.push_back("POST /korv-bridge/device/ws-0001/p2pservice");
    EXPECT_EQ(targets(bridge_requests()), expected_targets);

    // Withdrawing marks the records for the next run; an unknown service only logs.
    client->unregister_p2p_service(service("long", 0));
    client->unregister_p2p_service(service("nothing", 0));
    ASSERT_TRUE(wait_logged("Unable to locate service: nothing"));
    cloud->state(true);
    // At 1825 s the status check is due and queues the run for the withdrawn service. The last run
    // was 1800 s ago, more than 300, so the delay is back at 10 s. The service was found by its
    // name although it was registered with port 80 and withdrawn with port 0.
    clock->advance(std::chrono::seconds(1800));
    ASSERT_TRUE(wait_logged(queued + "10 seconds.", 2));
    clock->advance(std::chrono::seconds(10));
    expect_entries(joined({{aaaa("ws-0001-0", "fd00::7")},
                           service_entries(9, "short", "k3", 81, kept_pair),
                           service_entries(17, "files", "k1c", 4445, {0})}));
}

// A renewed certificate changes the workstation's host name. The address record is replaced under
// a new id, and the SRV record has to follow to the new name.
TEST_F(wan_service_test, ANewHostNameRewritesTheSrvRecords)
{
    make_client();
    ASSERT_EQ(client->start(), 0);
    client->register_p2p_service("k1", service("files", 4443));
    clock->advance(std::chrono::seconds(10));
    expect_entries(
        joined({{aaaa("ws-0001-0", "fd00::7")}, service_entries(1, "files", "k1", 4443, {0})}));
    cloud->state(true);

    client_information renewed = workstation();
    renewed.certificate = other_certificate();
    client->update_client_information(renewed);
    // The message quotes the name that is being given up, the one derived from the old
    // certificate.
    ASSERT_TRUE(
        wait_logged("[update_client_information] Update WAN hostname.  Current: " + host_name()));
    clock->advance(std::chrono::seconds(15));
    const auto fingerprint =
        zel::certificate::X509Certificate::from_pem(other_certificate())->sha1_fingerprint();
    const std::string new_host = certificate_dns_name(fingerprint.data(), fingerprint.size());
    // The address record 0 is gone and its successor 5 stands at the end. The service keeps the
    // ids 1 to 4 and its place, with the new host in the data of number 3.
    expect_entries(joined({service_entries(1, "files", "k1", 4443, {0}, 86400, new_host),
                           {"ws-0001-5 " + new_host + " 1 28 86400 " + address_data("fd00::7")}}));
    // The SRV record was sent again under its id, the others stayed as they were.
    ASSERT_TRUE(wait_logged("[do_korv_dns_update]update record name: k1._kp2p._tcp."));
    // Counted by the common prefix, so an update of another record would raise the number as well.
    EXPECT_EQ(logged("[do_korv_dns_update]update record name: "), 1u);
}

TEST_F(wan_service_test, RequestsOutsideTheStartedStateOrAfterAWithdrawalAreDropped)
{
    make_client();
    client->register_p2p_service("k1", service("files", 4443));
    // Registering a service on a stopped client is refused with this message, whose prefix is that
    // of another operation.
    EXPECT_EQ(logged("[update_client_information] invalid state. State: stopped"), 1u);
    ASSERT_EQ(client->start(), 0);
    // Withdraws the published records at once and turns service updates off for this client. Both
    // later requests are logged and ignored, the registration as well as the withdrawal.
    client->unregister_immediate_all_p2p_services();
    client->register_p2p_service("k1", service("files", 4443));
    client->unregister_p2p_service(service("files", 4443));
    ASSERT_TRUE(
        wait_logged("Unregister p2p service ignored; service updates disabled. Service: files"));
    EXPECT_EQ(logged("Register p2p service ignored; service updates disabled. Service: files"), 1u);
    clock->advance(std::chrono::seconds(10));
    clock->advance(std::chrono::seconds(1800));
    // Passing the DNS delay and a status check shows that neither brings the records back.
    ASSERT_TRUE(wait_logged("[do_status_check] Time:", 1));
    EXPECT_TRUE(entries().empty());
}

// ---- the peer device table ----

const std::string &phone_certificate(int n)
{
    // Three certificates made together at the first call and kept, so an address derived from one
    // stays the same through a test. The index must be 0, 1 or 2; it is not checked.
    static const std::string pems[] = {phonesim::generateSelfSigned("phone one").certificatePem,
                                       phonesim::generateSelfSigned("phone two").certificatePem,
                                       phonesim::generateSelfSigned("phone three").certificatePem};
    return pems[n];
}

// Adds the means to read the client's table of peer devices, to ask for updates in both ways,
// queued or awaited, and to count the signals that announce a new table.
class peer_device_test : public registration_test
{
protected:
    // A phone with a certificate, its friendly service, a service of its own and
    // its AAAA record; phone is the rest of the "phone" object.
    static std::string phone(const std::string &id, const std::string &type,
                             const std::string &certificate, const std::string &phone)
    {
        return "{\"id\": " + quoted(id) + ", \"type\": " + quoted(type) +
               ", \"certificate\": " + quoted(certificate) + ", \"phone\": {" + phone + "}}";
    }
    void start_client()
    {
        make_client();
        // Connected before start, because the first device update runs inside start and its signal
        // would be missed otherwise.
        updates_connection = client->connect_peer_devices_updated(
            [this](const registration_client::pointer &) { ++updates; });
        ASSERT_EQ(client->start(), 0);
    }
    peer_device_table table()
    {
        peer_device_table devices;
        // Hands out a copy, so what a test holds does not change with later updates. The call
        // succeeds on a stopped client too, with an empty table.
        EXPECT_EQ(client->peer_devices(devices), 0);
        return devices;
    }
    std::vector<std::string> ids()
    {
        std::vector<std::string> list;
        for (const auto &device : table())
            list.push_back(device.first);
        return list;
    }
    int refresh()
    {
        std::future<int> result;
        // There are two results: the return value says whether the request was accepted, the
        // future how the update ended. Waiting on the future makes the call synchronous for the
        // test.
        EXPECT_EQ(client->refresh_peer_devices(result), 0);
        return result.get();
    }
    // Requests an update and waits until it is queued with that delay.
    bool request(long seconds, std::size_t count = 1)
    {
        client->request_peer_device_update();
        // The delay is part of the text that is waited for, so a request queued with another delay
        // does not count. The count is the total for this delay since the log was last cleared.
        return wait_logged(queued + std::to_string(seconds) + " seconds.", count);
    }
    std::size_t listings()
    {
        std::size_t n = 0;
        // Counts listing requests since the recording last started over, whatever their outcome
        // other than 401.
        for (const auto &r : bridge_requests("GET"))
            n += r.target.find("/device?bridge=true") != std::string::npos;
        return n;
    }

    const std::string queued =
        "[request_korv_peer_device_update] Queuing peer device update to occur in ";
    // Atomic because the signal may arrive on another thread than the one running the test.
    std::atomic<int> updates{0};
    // The connected function refers to this fixture. Declared after the counter, the connection is
    // dropped before the counter is destroyed.
    boost::signals2::scoped_connection updates_connection;
};

TEST_F(peer_device_test, TheTableHoldsTheAccountsPhonesWithWhatTheyPublish)
{
    // Each seed stands for one rule of the table. Desktops are left out whatever the case of their
    // type, phone-3 is left out for want of a certificate, and phone-4 is kept although none of
    // its entries can be read. phone-2 claims the address that belongs to phone one's certificate.
    seed(phone("phone-1", "smartphone", phone_certificate(0),
               "\"fname\": \"Pixel\", \"os\": \"14\", \"hwid\": \"1f\", \"service\": {\"name\": "
               "\"files\", \"port\": 4443, \"txt\": {\"k\": \"v\"}}") +
         ", " +
         // Publishes an address that is not its own: tabled without one.
         phone("phone-2", "tablet", phone_certificate(1),
               "\"fname\": \"Borrowed\", \"address\": \"" +
                   zel::devedaz_utility::ipv6_address_to_string(tunnel_addresses::derive(
                       *zel::certificate::X509Certificate::from_pem(phone_certificate(0)))) +
                   "\"") +
         ", " + phone("desk-1", "DEVEDAZ[Mac]", phone_certificate(2), "\"fname\": \"Desk\"") +
         ", " + phone("desk-2", "devedaz[windows]", phone_certificate(2), "") + ", " +
         // Without a certificate, or without records.
         "{\"id\": \"phone-3\", \"type\": \"smartphone\"}, " +
         // Record data that is no base64url, or longer than a record holds.
         "{\"id\": \"phone-4\", \"type\": \"smartphone\", \"certificate\": " +
         quoted(phone_certificate(2)) +
         ", \"services\": [{\"id\": \"bad-1\", \"type\": 16, \"data\": \"QUJD!!\"}, "
         "{\"id\": \"bad-3\", \"type\": 16, \"data\": \"QU=JD\"}]}");
    // A phone that publishes more data than a record can hold.
    korv_client big_phone(principal->profile(), "phone-5");
    ASSERT_EQ(big_phone.register_client({"smartphone", "14", "1.0", ""}), vexid_success);
    ASSERT_EQ(big_phone.update_client_certificate(phone_certificate(2)), vexid_success);
    // 70000 bytes are more than the 65535 a 16-bit record length can express. Encoded they are
    // 23334 groups of four, which is the 93336 characters named in the log line below.
    ASSERT_EQ(big_phone.add_client_services({service_record(
                  "big-1", "big", 86400, 16, std::vector<unsigned char>(70000, 'A'))}),
              vexid_success);
    // The seeded phone publishes its friendly service, its own and its address.
    EXPECT_EQ(bridge_devices()["phone-1"].get_child("services").size(), 9u);

    start_client();
    EXPECT_EQ(updates, 1);
    // phone-3 and both desktops are absent, and so is the workstation itself.
    EXPECT_EQ(ids(), (std::vector<std::string>{"phone-1", "phone-2", "phone-4", "phone-5"}));
    // Kept in a variable because the references below point into it.
    auto devices = table();
    const peer_device_record &one = devices["phone-1"];
    EXPECT_EQ(one.device_type, "smartphone");
    EXPECT_EQ(one.certificate, phone_certificate(0));
    EXPECT_EQ(one.friendly_name, "Pixel");
    EXPECT_EQ(one.os_version, "14");
    // The published text 1f is read as hexadecimal.
    EXPECT_EQ(one.hardware_id, 0x1fu);
    EXPECT_EQ(one.ipv6_address,
              tunnel_addresses::derive(
                  *zel::certificate::X509Certificate::from_pem(phone_certificate(0))));
    // The nine entries come together as two services of four records each, and the remaining
    // address record ends up in the address field.
    ASSERT_EQ(one.services.size(), 2u);
    EXPECT_EQ(one.services[0].name, "files");
    EXPECT_EQ(one.services[0].port, 4443);
    EXPECT_EQ(one.services[0].lease_time, 86400);
    EXPECT_EQ(one.services[0].txt, (dnstxtmap{{"k", {'v'}}}));
    EXPECT_EQ(one.services[1].name, "friendly");

    const peer_device_record &two = devices["phone-2"];
    // Only the address is rejected. The name the phone publishes is still taken, and an absent
    // hardware id reads as 0.
    EXPECT_EQ(two.friendly_name, "Borrowed");
    EXPECT_EQ(two.hardware_id, 0u);
    EXPECT_TRUE(zel::devedaz_utility::is_unspecified(two.ipv6_address));
    EXPECT_EQ(logged("Peer ipv6 does not belong to its certificate; ignored. Peer: phone-2"), 1u);

    const peer_device_record &four = devices["phone-4"];
    EXPECT_TRUE(four.services.empty());
    EXPECT_EQ(logged("[do_peer_device_update] Peer: phone-4 Services found: 0"), 1u);
    EXPECT_TRUE(devices["phone-5"].services.empty());
    // The lengths identify the entries: QUJD!! has 6 characters, the oversized one 93336, and
    // QU=JD, with padding in the middle, 5.
    for (const char *skipped :
         {"(6 characters); entry skipped", "(93336 characters); entry skipped",
          "(5 characters); entry skipped"})
        EXPECT_EQ(logged(skipped), 1u) << skipped;
    EXPECT_EQ(client->last_korv_update(), boost::posix_time::from_time_t(now()));

    // A phone that left the account leaves the table; stop empties it.
    ASSERT_TRUE(
        cloud->controlBridge("{\"login\": " + quoted(alice.email) + ", \"clear_devices\": true}"));
    // The workstation is put back as well, since clearing removed its registration with the rest.
    // Its own entry must not show up in the table.
    seed(seeded(device_id, "devedaz[windows]", workstation_certificate()) + ", " +
         seeded("phone-4", "smartphone", phone_certificate(2)));
    // One second beyond the ten within which a refresh is answered without asking the service.
    clock->advance(std::chrono::seconds(11));
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(ids(), std::vector<std::string>{"phone-4"});
    EXPECT_EQ(client->stop(), 0);
    EXPECT_TRUE(table().empty());
}

TEST_F(peer_device_test, UpdatesBackOffAndRefreshesWithinTenSecondsNeedNoRequest)
{
    // The registration's own update fails: the table was never filled.
    const std::string listing = "/korv-bridge/subscriber/" + alice.ecoid + "/device";
    // Two refusals are needed because start reads the listing twice, once to look for stale
    // registrations and once for the table. Neither failure makes start itself fail.
    ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": " + quoted(listing) +
                                 ", \"refuse\": 500, \"times\": 2}]}"));
    start_client();
    EXPECT_EQ(updates, 0);
    // A failed update leaves the time of the last one at negative infinity, the mark that there
    // has been none.
    EXPECT_EQ(client->last_korv_update(), boost::posix_time::ptime(boost::posix_time::neg_infin));
    ASSERT_TRUE(request(1));
    EXPECT_EQ(logged("[request_korv_peer_device_update] queuing peer device update"), 1u);
    // A request while one is queued changes nothing and only logs.
    client->request_peer_device_update();
    ASSERT_TRUE(wait_logged("[request_korv_peer_device_update] update already pending"));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return updates == 1; }));

    // Each request within 300 s of the last update waits 20 s longer, up to 600 s.
    for (long delay = 21; delay <= 600; delay += 20) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(request(delay));
        clock->advance(std::chrono::seconds(delay));
        // With delay 21 the second update is expected, with 41 the third, and with 581, the last
        // turn of the loop, the thirtieth.
        ASSERT_TRUE(testsupport::waitUntil([&] { return updates == 2 + (delay - 21) / 20; }));
    }
    // 581 + 20 would be 601, so this is the first delay that is cut to 600.
    ASSERT_TRUE(request(600));
    clock->advance(std::chrono::seconds(600));
    ASSERT_TRUE(testsupport::waitUntil([&] { return updates == 31; }));
    clock->advance(std::chrono::seconds(300));
    // After 300 s without an update the delay starts again at 1 s, which is logged here for the
    // second time.
    ASSERT_TRUE(request(1, 2));

    // A refresh 5 s after an update answers at once, without a request, and
    // cancels the queued one; later requests queue again.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return updates == 32; }));
    ASSERT_TRUE(request(21, 2));
    cloud->state(true);
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(logged("[do_peer_device_refresh] cancelling queued peer device update request."), 1u);
    EXPECT_EQ(logged("[do_peer_device_refresh] Last refresh request within limits. No update "
                     "required."),
              1u);
    // 35 s after the last update the cancelled request, due at 21 s, would have run. No listing
    // and no signal show that it did not.
    clock->advance(std::chrono::seconds(30));
    EXPECT_EQ(listings(), 0u);
    EXPECT_EQ(updates, 32);
    ASSERT_TRUE(request(41));

    // A failed listing keeps the table and sends no signal.
    ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": " + quoted(listing) +
                                 ", \"refuse\": 500, \"times\": 1}]}"));
    clock->advance(std::chrono::seconds(41));
    // The first of the two messages dates from the failed update during start.
    ASSERT_TRUE(wait_logged("[do_peer_device_update] get_peer_devices failed.  Error: 0x", 2));
    EXPECT_EQ(updates, 32);
    // The last successful update is 76 s old by now, so this refresh does ask the service, and the
    // signal is sent again.
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(updates, 33);
}

TEST_F(registration_test, HostileIdsInTheListingNeverReachARequest)
{
    const std::string ours = workstation_certificate();
    // The three malformed entries have our type and our certificate, so only their ids keep them
    // from being treated as stale registrations. old-ws differs from them in nothing but a
    // well-formed id.
    seed(seeded("../x", "devedaz[windows]", ours) + ", " + seeded("a b", "devedaz[windows]", ours) +
         ", " + seeded("c\r\nX-Evil: 1", "devedaz[windows]", ours) + ", " +
         seeded("old-ws", "devedaz[windows]", ours));
    make_client();
    ASSERT_EQ(client->start(), 0);
    // Read twice: for stale registrations, then for the peer device table.
    EXPECT_EQ(logged("[get_peer_devices] Skipping device with a malformed id"), 6u);
    for (const auto &r : recorded_requests(*cloud, "bridge")) {
        // Looks for the escaped forms too: encoding a malformed id into the path would be as wrong
        // as sending it raw.
        for (const char *part : {"..", "%2F", "a%20b", "%0D", "%0A"})
            EXPECT_EQ(r.target.find(part), std::string::npos) << r.target;
        for (const auto &line : r.headers)
            EXPECT_EQ(line.find("X-Evil"), std::string::npos) << line;
    }
    const auto devices = bridge_devices();
    EXPECT_EQ(devices.count("old-ws"), 0u);
    // No request can name these devices, so they stay at the bridge while old-ws is removed.
    for (const char *kept : {"../x", "a b", "c\r\nX-Evil: 1"})
        EXPECT_EQ(devices.count(kept), 1u);
    EXPECT_EQ(log.text().find("X-Evil"), std::string::npos);
}

// Three ways out of a registration: a stop that succeeds at once, one that keeps failing until it
// is forced, and one that ends when the service no longer knows the certificate.
TEST_F(registration_test, StopUnregistersAndRetriesWhileTheServiceCannotAnswer)
{
    // A service that answers: one stop unregisters.
    make_client();
    ASSERT_EQ(client->start(), 0);
    EXPECT_EQ(client->stop(), 0);
    EXPECT_FALSE(client->is_running());
    EXPECT_EQ(bridge_devices().count(device_id), 0u);
    // Stopping twice is harmless: the second call returns 0 and only logs.
    EXPECT_EQ(client->stop(), 0);
    EXPECT_EQ(logged("vexid_peer_to_peer_client already stopping."), 1u);

    const std::string retry = "Retry desktop unregistration in 60 seconds";
    // Removing the certificate is the request refused in the second case. With that alone failing,
    // the whole unregistration counts as not done.
    const std::string certificate_path = "/korv-bridge/device/ws-0001/certificate";
    const struct
    {
        const char *name;
        std::string faults;
    } refusals[] = {
        {"connections refused", "{\"prefix\": \"/korv-bridge/\", \"refuse\": \"close\"}"},
        {"server error",
         "{\"path\": \"" + certificate_path + "\", \"method\": \"DELETE\", \"refuse\": 500}"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        cloud->clearFaults();
        make_client();
        // The faults are added only after the start, because the first of them would block the
        // registration as well.
        ASSERT_EQ(client->start(), 0);
        log.clear();
        ASSERT_TRUE(cloud->addFaults("{\"faults\": [" + c.faults + "]}"));
        // A failed stop returns 1 and leaves the client in the stopping state, neither running
        // normally nor finished.
        EXPECT_EQ(client->stop(), 1);
        EXPECT_EQ(client->state(), vexid_peer_to_peer_client_state::stopping);
        // Begins the retries on the timer. A second call while they are under way is refused and
        // logged.
        client->request_stop();
        ASSERT_TRUE(wait_logged(retry));
        client->request_stop();
        EXPECT_EQ(logged("vexid_peer_to_peer_client::request_stop invalid state. State: stopping"),
                  1u);
        // Starts at 2 because request_stop already produced the first message and the count is a
        // total. Each failed attempt after 60 s announces the next one.
        for (std::size_t attempt = 2; attempt <= 3; ++attempt) {
            clock->advance(std::chrono::seconds(60));
            ASSERT_TRUE(wait_logged(retry, attempt));
        }
        EXPECT_TRUE(client->is_running());
        EXPECT_EQ(bridge_devices().count(device_id), 1u);
        // Gives up on the service and ends the client at once, while the retries are still
        // pending.
        client->force_stop();
        EXPECT_FALSE(client->is_running());
        EXPECT_EQ(logged("do_devedaz_unregistration. forced: 1"), 1u);
        client.reset();
    }

    // A 404 ends the retries: the registration is gone at the service.
    cloud->clearFaults();
    make_client();
    ASSERT_EQ(client->start(), 0);
    log.clear();
    ASSERT_TRUE(cloud->addFaults("{\"faults\": [" + refusals[1].faults + "]}"));
    EXPECT_EQ(client->stop(), 1);
    EXPECT_EQ(logged("[force_stop] invalid state. State: stopping"), 0u);
    // No retry is under way yet, so the forced stop is refused with a log line. In the loop above
    // it worked because request_stop had come first.
    client->force_stop();
    EXPECT_EQ(logged("[force_stop] invalid state. State: stopping"), 1u);
    client->request_stop();
    ASSERT_TRUE(wait_logged(retry));
    cloud->clearFaults();
    // Replaces the server error for the same request, so the attempt after the next 60 s is the
    // first to get the 404.
    ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": \"" + certificate_path +
                                 "\", \"method\": \"DELETE\", \"refuse\": 404}]}"));
    clock->advance(std::chrono::seconds(60));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !client->is_running(); }));
    // The count stays at the one message from request_stop: no further attempt was scheduled.
    EXPECT_EQ(logged(retry), 1u);
    // Only the certificate's removal was answered with the scripted 404. The device is gone as
    // well, so its own removal was still sent after that answer.
    EXPECT_EQ(bridge_devices().count(device_id), 0u);
    cloud->clearFaults();
}

} // namespace

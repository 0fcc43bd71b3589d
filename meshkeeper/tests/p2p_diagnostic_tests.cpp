// The diagnostics document as written from gathered values (golden files of
// whole documents, hostile texts that must stay text) and this platform's
// checks of the network set-up over folders that stand for /sys and /proc.
#include "peer_manager/p2p_diagnostic.h"
#include "peer_manager/peer_manager.h"
#include "xml_texts.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace du = zel::devedaz_utility;
namespace pd = p2p_diagnostic;
namespace fs = boost::filesystem;
using boost::posix_time::time_from_string;

// Fills diagnostics reports by hand, checks the XML that write_document makes of them, and then
// runs the platform's network checks over a temporary folder tree. Three report builders feed the
// golden comparison, and stopped() is also the base on which the text tests replace single fields.
// The document tests read the output back with xml_texts, so they judge the decoded text as well
// as the raw bytes. The SystemChecks tests write interface and setting files first and then ask a
// checks object built on the same roots. The last test uses the real machine's interfaces instead.
pd::address ip(const std::string &text)
{
    return du::ipv6_address_from_string(text);
}

// The connected time follows from ice: 42 when ICE succeeded and 0 otherwise. Address and start
// time are constants, so the golden output does not change from run to run.
pd::wan_call_state call(const std::string &uid, const std::string &pin, std::int32_t state,
                        const std::string &state_text, bool ice, bool invite_failed,
                        std::int32_t code, const std::string &reason)
{
    pd::wan_call_state c;
    c.uid = uid;
    c.device_pin = pin;
    c.address = "fd12:3456:789a:1::a1";
    c.start_time = time_from_string("2026-03-04 05:06:07");
    c.ice_successful = ice;
    c.invite_failed = invite_failed;
    c.time_connected = ice ? 42 : 0;
    c.state = state;
    c.state_text = state_text;
    c.last_sip_error_code = code;
    c.last_sip_error_text = reason;
    return c;
}

// The tunnel service stopped: nothing connected, no checks ran, one manually
// paired phone without an address and a principal that never updated.
pd::report stopped()
{
    pd::report r;
    r.workstation_id = "W-0123456789abcdef";
    r.vpn_state = 2;
    // The empty braces leave the update time unset. TimeText expects a default time to be written
    // as empty text.
    r.principals.push_back({std::string(40, 'a'), {}, false});
    pd::paired_device phone;
    phone.pin = "B2";
    phone.friendly_name = "Phone B2";
    phone.os_version = "14.2";
    phone.manually_paired = true;
    phone.transport_state = 0x104; // never read for a device without an address
    r.devices.push_back(phone);
    return r;
}

// Everything up: three phones (one on the tunnel over Wi-Fi with services,
// endpoints and calls; one blacklisted and not connected; one whose name needs
// escaping) and two on USB.
pd::report healthy()
{
    pd::report r;
    r.workstation_id = "W-0123456789abcdef";
    r.tunnel_ipv6 = ip("fd12:3456:789a::1");
    r.ipv6_enabled = true;
    // No problem with code 6 is the pair the TunnelAdapter cases expect for an adapter whose
    // operstate is "up".
    r.tunnel_adapter = pd::device_status{false, 6};
    r.tunnel_manager_connected = true;
    r.tunnel_library_initialized = true;
    r.vpn_state = 0;
    // The largest 32-bit unsigned value: written through a signed 32-bit type it would come out as
    // -1.
    r.packet_count = 4294967295u;
    // The first principal's time has a fraction and the second's has none, so both forms that
    // time_text produces reach the golden file.
    r.principals.push_back(
        {std::string(40, 'a'), time_from_string("2026-03-04 05:06:07.250"), true});
    r.principals.push_back({std::string(40, 'b'), time_from_string("2026-03-04 05:06:07"), false});

    pd::paired_device a1;
    a1.pin = "A1";
    a1.friendly_name = "Phone A1";
    a1.os_version = "14.2";
    a1.ipv6 = ip("fd12:3456:789a:1::a1");
    a1.vexid_ecoid_hash = std::string(40, 'a');
    a1.transport_state = 0x103;
    const auto seen = time_from_string("2026-03-04 05:00:00");
    // The name "friendly" occurs at two addresses, so a name alone does not identify an entry. The
    // flags 3, 1 and 2 cover two bits set together and each one alone.
    a1.services = {{"friendly", ip("fd12:3456:789a:1::a1"), 3, seen},
                   {"friendly", ip("fd12:3456:789a:1::a2"), 1, seen},
                   {"invoke", ip("fd12:3456:789a:1::a1"), 2, seen}};
    a1.invalid_wan_services = {"fileshare"};
    a1.known_endpoints = {ip("fd12:3456:789a:1::a1"), ip("fd12:3456:789a:1::a2")};

    pd::paired_device b2;
    b2.pin = "B2";
    b2.blacklisted = true;
    b2.friendly_name = "Phone B2";
    b2.ipv6 = ip("fd12:3456:789a:1::b2");
    b2.manually_paired = true;
    b2.transport_state = 0x204; // on the LAN, not connected

    pd::paired_device c3;
    c3.pin = "C3";
    // Holds an apostrophe, angle brackets, an ampersand and double quotes. The OS version below is
    // "]]>", which XML does not allow to stand unescaped in character data.
    c3.friendly_name = "Tom's <Phone> & \"Co\"";
    c3.os_version = "]]>";
    c3.vexid_ecoid_hash = std::string(40, 'b');

    r.devices = {a1, b2, c3};
    // Each entry pairs a phone's pin with its adapter's status. Code 6 without a problem and code
    // 2 with one match what the system checks expect for "up" and "down".
    r.usb_devices = {{"A1", {"usb0", "10.254.0.1", false, 6, false}},
                     {"C3", {"usb1", "10.254.1.1", true, 2, false}}};
    // Two calls give the pin in lower case, b2 and a1, while the devices are B2 and A1, so the
    // golden file also fixes how such calls are written. The outcomes range from a clean end with
    // 200 to a failed invite whose reason text needs escaping.
    r.calls = {call("c5", "A1", 6, "DISCONNCTD", true, false, 200, "OK"),
               call("c4", "b2", 1, "CALLING", false, false, 0, ""),
               call("c3", "A1", 6, "DISCONNCTD", false, false, 603, "Decline"),
               call("c2", "A1", 6, "DISCONNCTD", true, true, 500, "Server <Internal> Error"),
               call("c1", "a1", 5, "CONFIRMED", true, false, 0, "")};
    return r;
}

// Connected, but the VPN state blocks the tunnel.
pd::report blocked()
{
    pd::report r;
    r.workstation_id = "W-0123456789abcdef";
    r.tunnel_ipv6 = ip("fd12:3456:789a::1");
    r.ipv6_enabled = false;
    r.tunnel_manager_connected = true;
    r.tunnel_library_initialized = true;
    // With the library initialized and the manager connected, state 1 is the combination for which
    // DetectedIssuesFollowTheTunnelState expects "blocked" and VpnStatus as the sole issue.
    r.vpn_state = 1;
    r.packet_count = 7;
    return r;
}

std::string source_dir()
{
    const char *dir = std::getenv("VANTOR_SOURCE_DIR");
    // A std::string must not be built from a null pointer, so an unset variable becomes empty
    // text. The golden paths then begin at the file system's root.
    return dir ? dir : "";
}

} // namespace

// Compares whole documents byte for byte, so a change in order, spacing or escaping shows up here
// even if the XML still means the same.
TEST(DiagnosticDocument, MatchesTheGoldenFiles)
{
    const struct
    {
        const char *name;
        pd::report report;
    } cases[] = {{"stopped", stopped()}, {"healthy", healthy()}, {"blocked", blocked()}};
    // Any non-empty value turns updating on; a variable that is set but empty counts as off.
    const char *update = std::getenv("VANTOR_UPDATE_GOLDEN_FILES");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = pd::write_document(c.report);
        const std::string golden =
            source_dir() + "/meshkeeper/tests/data/diagnostics/" + c.name + ".xml";
        // The file is rewritten before it is compared, so in an updating run the comparison only
        // confirms the write. Whether the new content is right has to be judged from the changed
        // golden files.
        if (update && *update)
            du::write_file(golden, document);
        EXPECT_EQ(du::read_file(golden), document);
        // Independent of the golden file, so malformed XML still fails in an updating run.
        EXPECT_TRUE(xml_texts(document).parsed());
    }
}

// Varies only the three tunnel inputs and leaves the rest of the report at its defaults, so each
// listed issue can be traced to one of them.
TEST(DiagnosticDocument, DetectedIssuesFollowTheTunnelState)
{
    using names = std::vector<std::string>;
    // State 0 reads "unblocked" and 1 "blocked"; -5 and 7 stand for values outside these and read
    // "unknown". Both "blocked" and "unknown" raise VpnStatus. The last case has two causes and
    // fixes the order of the issues too.
    const struct
    {
        bool initialized, connected;
        std::int32_t vpn;
        const char *status;
        names issues;
    } cases[] = {
        {true, true, 0, "unblocked", {}},
        {true, true, 1, "blocked", {"VpnStatus"}},
        {true, true, -5, "unknown", {"VpnStatus"}},
        {false, true, 0, "unblocked", {"TunnelManagerApiInitialized"}},
        {true, false, 7, "unknown", {"TunnelManagerConnected", "VpnStatus"}},
    };
    for (const auto &c : cases) {
        pd::report r;
        r.tunnel_library_initialized = c.initialized;
        r.tunnel_manager_connected = c.connected;
        r.vpn_state = c.vpn;
        const std::string document = pd::write_document(r);
        const xml_texts parsed(document);
        ASSERT_TRUE(parsed.parsed()) << document;
        EXPECT_EQ(c.issues, parsed.children("DetectedIssues")) << document;
        // VpnStatus is also the name of an issue, so the document can hold it more than once; the
        // first occurrence is the one compared with the status.
        EXPECT_EQ(c.status, parsed.texts("VpnStatus").front()) << document;
    }
}

TEST(DiagnosticDocument, EveryTextStaysText)
{
    // Valid UTF-8, tabs and line feeds come back unchanged. Otherwise each refused byte becomes
    // one U+FFFD (EF BF BD): the cut sequence E2 82 gives two and the surrogate ED A0 80 three. In
    // the Latin-1 case only E9 is replaced and the "t" after it survives. C0 BC is an overlong
    // form of "<", so a lenient decoder would turn it into markup.
    const struct
    {
        const char *text, *read_back;
    } cases[] = {
        {"Tom's <Phone> & \"Co\"", "Tom's <Phone> & \"Co\""},
        {"</FriendlyName><Uid>F6</Uid>", "</FriendlyName><Uid>F6</Uid>"},
        {"]]>&amp;", "]]>&amp;"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1"},
        {"latin1 \xE9t\xE9", "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xBC", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"not a character \xEF\xBF\xBF", "not a character \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        pd::report r = stopped();
        // The same text goes into every free-text place at once: two device fields, a service
        // name, and the call's uid, state and error text.
        r.devices[0].friendly_name = c.text;
        r.devices[0].os_version = c.text;
        r.devices[0].invalid_wan_services = {c.text};
        r.calls = {call(c.text, "B2", 6, c.text, false, false, 480, c.text)};
        const std::string document = pd::write_document(r);
        xml_texts parsed(document);
        ASSERT_TRUE(parsed.parsed()) << c.text;
        // Comparing with a vector of one entry also demands that each element occurs exactly once,
        // so text that broke out and added an element would fail.
        for (const char *name :
             {"FriendlyName", "OSVersion", "Name", "CallState", "LastSipErrorText"})
            EXPECT_EQ(std::vector<std::string>{c.read_back}, parsed.texts(name))
                << name << ": " << c.text;
        // The device's pin and the call's uid are both written as Uid, device first. The case that
        // contains "<Uid>F6</Uid>" would add a third entry if its brackets were not escaped.
        EXPECT_EQ((std::vector<std::string>{"B2", c.read_back}), parsed.texts("Uid")) << c.text;
    }
    EXPECT_EQ("<Id>a&lt;b&amp;c&gt;</Id>", xml_element("Id", "a<b&c>"));
}

// Any bytes a phone may send as its name leave a document that parses, with
// the name read back as long as it was valid text.
TEST(DiagnosticDocument, RandomBytesNeverBreakTheDocument)
{
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(50);
    // Lengths start at 0, so empty names occur, and byte 0 is in the range, which is why the name
    // is built by appending and not from a C string.
    std::uniform_int_distribution<int> length(0, 24), byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
        std::string name;
        for (int i = length(random); i > 0; --i)
            name += static_cast<char>(byte(random));
        pd::report r = stopped();
        r.devices[0].friendly_name = name;
        const std::string document = pd::write_document(r);
        const xml_texts parsed(document);
        ASSERT_TRUE(parsed.parsed()) << document;
        // One element is expected whatever the bytes are: an empty name must not drop it, and no
        // name may add a second.
        ASSERT_EQ(1u, parsed.texts("FriendlyName").size()) << document;
    }
}

TEST(DiagnosticDocument, TimeText)
{
    // A whole second is written without a fraction; any fraction is written with six digits, so
    // .25 becomes .250000. Times that are not a real date, such as negative infinity or an unset
    // value, give empty text.
    EXPECT_EQ("2026-03-04T05:06:07", pd::time_text(time_from_string("2026-03-04 05:06:07")));
    EXPECT_EQ("2026-03-04T05:06:07.250000",
              pd::time_text(time_from_string("2026-03-04 05:06:07.25")));
    EXPECT_EQ("", pd::time_text(boost::posix_time::ptime(boost::posix_time::neg_infin)));
    EXPECT_EQ("", pd::time_text(boost::posix_time::ptime()));
}

// ---- this platform's checks ----

class SystemChecks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each percent sign is replaced by a random hexadecimal digit, so tests running side by
        // side get separate folders.
        root = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
               fs::unique_path("diagnostics-%%%%%%%%");
        roots.class_net = (root / "class/net").string();
        roots.proc_sys = (root / "sys").string();
        roots.tunnel_adapter = "zizad0";
        fs::create_directories(roots.class_net);
    }
    void TearDown() override { fs::remove_all(root); }

    // The state is written exactly as given, so a case decides for itself whether the text ends in
    // a newline.
    void interface(const std::string &name, const std::string &state)
    {
        fs::create_directories(roots.class_net + "/" + name);
        du::write_file(roots.class_net + "/" + name + "/operstate", state);
    }
    void ipv6_setting(const std::string &value)
    {
        fs::create_directories(roots.proc_sys + "/net/ipv6/conf/all");
        du::write_file(roots.proc_sys + "/net/ipv6/conf/all/disable_ipv6", value);
    }
    static pd::interface_ipv4 address(const std::string &name, const std::string &text, int prefix)
    {
        in_addr a{};
        inet_pton(AF_INET, text.c_str(), &a);
        // Address and mask are in host byte order. Prefix 24 gives ~0u << 8, or 0xffffff00. Prefix
        // 0 is handled apart because shifting a 32-bit value by 32 is undefined.
        return {name, ntohl(a.s_addr), prefix ? ~0u << (32 - prefix) : 0u};
    }

    fs::path root;
    pd::system_roots roots;
};

TEST_F(SystemChecks, TunnelAdapter)
{
    const struct
    {
        const char *state; // null: no such adapter
        bool found, problem;
        std::uint32_t code;
    } cases[] = {
        {nullptr, false, false, 0},
        {"up\n", true, false, 6},
        {"unknown\n", true, false, 0},
        {"down\n", true, true, 2},
        {"lowerlayerdown", true, true, 3},
        {"dormant\n", true, true, 5},
        {"", true, false, 0}, // unreadable: no problem known
    };
    for (const auto &c : cases) {
        // Removes the previous case's adapter; otherwise the case without one would still find it.
        fs::remove_all(roots.class_net + "/zizad0");
        if (c.state)
            interface("zizad0", c.state);
        // Starts with the opposite flag and a code no case expects, so the comparisons hold only
        // if the check writes both fields.
        pd::device_status status{!c.problem, 99};
        const auto checks = pd::create_system_checks(roots);
        EXPECT_EQ(c.found, checks->tunnel_adapter_status(status)) << (c.state ? c.state : "-");
        if (c.found) {
            EXPECT_EQ(c.problem, status.has_problem) << c.state;
            EXPECT_EQ(c.code, status.problem_code) << c.state;
        }
    }
    // Another interface is not the tunnel's.
    fs::remove_all(roots.class_net + "/zizad0");
    interface("eth0", "up");
    pd::device_status status;
    EXPECT_FALSE(pd::create_system_checks(roots)->tunnel_adapter_status(status));
}

TEST_F(SystemChecks, Ipv6)
{
    // The kernel setting says "disabled", so "0" means enabled and "1" means not. A missing tree
    // is a definite answer, no IPv6, whereas "yes" is a value the check cannot interpret.
    const struct
    {
        const char *setting; // null: no IPv6 in the kernel
        bool ran, enabled;
    } cases[] = {
        {"0\n", true, true},
        {"1\n", true, false},
        {nullptr, true, false},
        {"yes\n", false, false},
    };
    for (const auto &c : cases) {
        fs::remove_all(roots.proc_sys);
        if (c.setting)
            ipv6_setting(c.setting);
        // Starts as the opposite of the expected value. In the "yes" case the check must therefore
        // set it to false even though it reports that it could not tell.
        bool enabled = !c.enabled;
        EXPECT_EQ(c.ran, pd::create_system_checks(roots)->is_ipv6_enabled(enabled))
            << (c.setting ? c.setting : "-");
        EXPECT_EQ(c.enabled, enabled) << (c.setting ? c.setting : "-");
    }
    // Only the setting's folder: the check cannot tell.
    fs::remove_all(roots.proc_sys);
    fs::create_directories(roots.proc_sys + "/net/ipv6");
    bool enabled = true;
    EXPECT_FALSE(pd::create_system_checks(roots)->is_ipv6_enabled(enabled));
}

TEST_F(SystemChecks, UsbAdapterIsTheOneInThePhonesSubnet)
{
    interface("usb0", "up");
    interface("usb1", "down");
    const std::vector<pd::interface_ipv4> addresses = {
        address("lo", "127.0.0.1", 8),     address("eth0", "192.168.1.20", 24),
        address("ptp0", "10.254.0.9", 0),  address("usb0", "10.254.0.1", 24),
        address("usb1", "10.254.7.1", 24), address("usb0", "10.254.0.77", 24),
    };
    // The function stands in for the machine's own address list. It captures by reference, so the
    // list must outlive the checks object, as it does by being declared first.
    const auto checks = pd::create_system_checks(roots, [&] { return addresses; });
    const struct
    {
        const char *phone;
        bool found;
        const char *name, *ipv4;
        bool problem;
        std::uint32_t code;
    } cases[] = {
        {"10.254.0.2", true, "usb0", "10.254.0.1", false, 6},
        {"10.254.7.200", true, "usb1", "10.254.7.1", true, 2},
        {"10.254.9.2", false, "", "", false, 0},
        {"not-an-address", false, "", "", false, 0},
        {"", false, "", "", false, 0},
    };
    for (const auto &c : cases) {
        // A fresh status for each phone, so the cases without a match show that its fields keep
        // their empty defaults.
        pd::usb_network_adapter_status status;
        EXPECT_EQ(c.found, checks->usb_network_adapter_status(c.phone, status)) << c.phone;
        EXPECT_EQ(c.name, status.name) << c.phone;
        EXPECT_EQ(c.ipv4, status.ipv4_address) << c.phone;
        EXPECT_EQ(c.problem, status.has_problem) << c.phone;
        EXPECT_EQ(c.code, status.problem_code) << c.phone;
        EXPECT_FALSE(status.cisco_filter_binding_enabled);
    }
}

TEST(SystemChecksOfThisMachine, LoopbackReachesAnAddressInItsNetwork)
{
    const auto addresses = pd::local_ipv4_addresses();
    bool loopback = false;
    for (const auto &entry : addresses)
        loopback = loopback || (entry.name == "lo" && entry.address == 0x7f000001u);
    ASSERT_TRUE(loopback);
    pd::usb_network_adapter_status status;
    ASSERT_TRUE(pd::create_system_checks()->usb_network_adapter_status("127.9.9.9", status));
    EXPECT_EQ("lo", status.name);
    EXPECT_EQ("127.0.0.1", status.ipv4_address);
    // Linux usually reports the loopback's operstate as "unknown", which the TunnelAdapter cases
    // count as no problem.
    EXPECT_FALSE(status.has_problem);
}

// WAN connections through the peer manager: a signed-in account at the
// simulated cloud, its phone paired through the account's real link, the real
// SIP manager registered at the simulated registrar, and a tunnel manager of
// the test's own reached over the real link protocol. The tunnel manager asks
// for an INVITE, is asked for its offer, hears the call's end; a phone calls the
// desktop straight, the tunnel manager answers, reports the tunnel up and
// closes it.
#include "Certificates.h"
#include "account/account_manager.h"
#include "account/registration_transport.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "config_directory.h"
#include "crossplatform/certificates/certificate_store.h"
#include "direct_call_identities.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/cloud_requests.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "phone_sip_process.h"
#include "scripted_tunnel_manager.h"
#include "sip/paired_senders.h"
#include "sip/sip_envelope.h"
#include "sip/sip_manager.h"
#include "sip_test_support.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"
#include "tunnel_manager_plugin_posix.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace doubles;
using testsupport::alice;
using tunnelmgr_test::number;
using tunnelmgr_test::scripted_server;
using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
namespace du = zel::devedaz_utility;
namespace mgr = tunnelmgr;

const char workstation_ecoid[] = "W-0123456789ABCDEF0123456789ABCDEF";
const char desk_address[] = "fd00::7";
const char offer_sdp[] = "v=0\r\no=- 1 1 IN IP6 fd00::7\r\ns=-\r\nc=IN IP6 fd00::7\r\nt=0 0\r\n"
                         "m=application 9 UDP/DTLS 0\r\na=ice-ufrag:desk\r\n";
const char answer_sdp[] = "v=0\r\no=- 2 2 IN IP6 fd00::7\r\ns=-\r\nc=IN IP6 fd00::7\r\n"
                          "t=0 0\r\nm=application 9 UDP/DTLS 0\r\na=ice-ufrag:answer\r\n";
// The tunnel manager's number of the connection a phone's INVITE starts.
const std::int32_t incoming_call_id = 42;

// The INVITEs cloudsim recorded.
std::vector<recorded_request> invites()
{
    std::vector<recorded_request> list;
    for (auto &request : recorded_requests(*cloud, "sip"))
        if (request.method == "INVITE")
            list.push_back(std::move(request));
    return list;
}

class wan_connection_test : public cloud_account_test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        const std::string sip_server = "127.0.0.1:" + std::to_string(cloud->sipPort());
        put_string(account_key, "sip_proxy_server_override", sip_server);
        put_string(account_key, "sip_registra_server_override", sip_server);
        put_string(account_key, "sip_realm_override", "sip.cloudsim.test");
        put_string(account_key, "stun_server_override", "stun.cloudsim.test:3478");
        cloud->clearSipScript();
        cloud->clearFaults();
        // The phone's SIP agent, registered under its pin; the address its
        // certificate gives is the one the account publishes.
        ASSERT_NE(std::getenv("PHONESIM_PROGRAM"), nullptr);
        ASSERT_TRUE(phonesim.start("0A0B", get_config_directory())) << cloud->log();
        phone = zel::certificate::X509Certificate::from_pem(phonesim.certificate());
        ASSERT_TRUE(phone);
        home = tunnel_addresses::derive(*phone);
        home_text = du::ipv6_address_to_string(home);
        ASSERT_EQ(home_text, phonesim.address());
        ASSERT_TRUE(
            cloud->controlBridge("{\"login\": \"" + alice.email + "\", \"clear_devices\": true}"));
        workstation_service_manager::set_instance(services);

        // The SIP listener's own certificate, for the phone that calls it straight.
        const std::string authority = write_direct_call_identities(get_config_directory());
        ASSERT_FALSE(authority.empty());
        phone_folder = get_config_directory() + "/phone/";

        server.handler = [this](std::uint16_t which, const mgr::values &arguments) {
            return answer(which, arguments);
        };
        ASSERT_TRUE(server.start());

        accounts = std::make_shared<zel::vexidex::account_manager>(workstation_ecoid);
        const auto signed_in = oauth_sign_in(*accounts, *cloud, alice);
        ASSERT_EQ(0, signed_in.result);
        hash = signed_in.principal->ecoid_hash();

        // The phone as it publishes itself at the bridge, with its certificate's address.
        ASSERT_TRUE(cloud->controlBridge(
            "{\"login\": \"" + alice.email +
            "\", \"devices\": [{\"id\": \"0A0B\", \"type\": "
            "\"smartphone\", \"certificate\": \"" +
            escaped_pem(phone->to_pem()) +
            "\", \"phone\": {\"fname\": \"Phone\", \"os\": \"14\", \"hwid\": \"1f\", "
            "\"service\": {\"name\": \"files\", \"port\": 4443}}}]}"));

        // The SIP manager trusts the phone's listener too: its BYE goes there
        // straight. The authorities it takes are the process's exported ones.
        std::ofstream(zel::certificate::export_system_root_certificates(), std::ios::app)
            << authority;
        sip = std::make_shared<sip_manager>(workstation_ecoid, accounts);
        ASSERT_EQ(sip_manager::state_running, sip->state()) << log.text();
        start_manager();
        ASSERT_FALSE(HasFatalFailure());

        // The tunnel manager's address reaches the SIP manager, which registers.
        ASSERT_TRUE(testsupport::waitUntil([&] { return sip->is_account_registered(hash); }))
            << log.text();
        ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true)) << log.text();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const auto device = manager->find_device_by_pin("0A0B");
            return device && device->has_wan_sighting_at(home);
        })) << log.text();
    }

    void TearDown() override
    {
        manager.reset();
        sip.reset();
        accounts.reset();
        server.stop();
        phonesim.stop();
        workstation_service_manager::set_instance(nullptr);
        cloud->clearSipScript();
    }

    void start_manager()
    {
        peer_manager_links links;
        links.vttun = vttun;
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        links.create_tunnel_manager_plugin = [this](const std::string &ecoid,
                                                    tunnel_manager_plugin_notify &notify) {
            auto made =
                std::make_shared<tunnel_manager_plugin_posix>(ecoid, notify, server.folder());
            EXPECT_EQ(0, made->initialize());
            // The link is up before the peer manager holds it: what it starts
            // on the connection waits for it.
            EXPECT_TRUE(testsupport::waitUntil(
                [&] { return logged("handle_burrowd_connection_update. State: connected") > 0; }));
            return made;
        };
        links.create_p2p_client = create_platform_peer_manager_links().create_p2p_client;
        links.sip_diagnostics = create_sip_diagnostics(sip);
        manager = std::make_unique<peer_manager>(workstation_ecoid, accounts, sip, links);
        sip->set_sender_check(paired_device_senders(*manager));
        ASSERT_TRUE(manager->start());
    }

    // The tunnel manager's answers: its address and root certificate, its
    // offers, and a call id with an answer for a phone's offer.
    mgr::channel::answer answer(std::uint16_t which, const mgr::values &arguments)
    {
        using mgr::value;
        if (which == number(mgr::method::get_tunnel_manager_configuration))
            return mgr::channel::answer::ok({value::of(desk_address), value::of(root->to_pem())});
        if (which == number(mgr::method::get_local_wan_information))
            return mgr::channel::answer::ok({value::of(offer_sdp)});
        if (which == number(mgr::method::notify_wan_invite)) {
            if (arguments.size() != 3 || arguments[2].string != offer_sdp)
                return mgr::channel::answer::failure();
            return mgr::channel::answer::ok({value::of(incoming_call_id), value::of(answer_sdp)});
        }
        return mgr::channel::answer::ok();
    }

    // The tunnel manager calls the desktop.
    std::int32_t ask(mgr::method which, const mgr::values &arguments,
                     mgr::values *outputs = nullptr)
    {
        const auto link = current->latest();
        if (!link)
            return -1;
        const auto reply = link->call(number(which), arguments);
        if (outputs)
            *outputs = reply.outputs;
        return reply.status;
    }

    // The tunnel manager heard these calls of that method, its arguments as text.
    bool heard(mgr::method which, const std::vector<std::string> &expected)
    {
        return testsupport::waitUntil([&] {
            for (const auto &call : current->calls(which)) {
                std::vector<std::string> texts;
                for (const auto &item : call)
                    texts.push_back(item.type == mgr::value::kind::text
                                        ? item.string
                                        : std::to_string(item.number));
                if (texts == expected)
                    return true;
            }
            return false;
        });
    }

    // The tunnel manager reaches the phone: the INVITE goes out, the phone's
    // answer is handed over, and the tunnel manager reports the tunnel up.
    void connect_call(std::int32_t call_id)
    {
        ASSERT_EQ(mgr::s_ok,
                  ask(mgr::method::request_wan_invite,
                      {mgr::value::of(call_id), mgr::value::of("0A0B"), mgr::value::of(home_text)}))
            << log.text();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            for (const auto &call : current->calls(mgr::method::set_remote_wan_information))
                if (call.size() == 2 && call[0].number == call_id &&
                    call[1].string.find("m=") != std::string::npos)
                    return true;
            return false;
        })) << log.text();
        ASSERT_EQ(mgr::s_ok, ask(mgr::method::notify_wan_connected, {mgr::value::of(call_id)}));
    }

    // The state of an entry of the SIP manager's table of calls, newest first.
    int call_state(std::size_t newest_first)
    {
        std::vector<sip_manager::call_state> states;
        sip->get_call_states(states);
        return newest_first < states.size() ? states[newest_first].state : -1;
    }

    bool phone_call_ended(std::size_t oldest_first)
    {
        const auto calls = phonesim.calls();
        return oldest_first < calls.size() && calls[oldest_first].get("ended", false);
    }

    static std::string escaped_pem(const std::string &pem)
    {
        std::string out;
        for (const char c : pem)
            out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    }

    std::string diagnostics()
    {
        std::string document;
        EXPECT_EQ(0, manager->handle_get_p2p_diagnostic_info(document));
        return document;
    }

    std::size_t logged(const std::string &text) { return count_of(log.text(), text); }

    const certificate_ptr root = test_certificates::make({"Desk root", "", ""}, 99);
    phone_process phonesim;
    certificate_ptr phone;
    du::ipv6_address home;
    std::string home_text;
    std::string phone_folder;
    scripted_server server;
    // The tunnel manager the desktop is linked to now.
    scripted_server *current = &server;
    std::shared_ptr<fake_vttun> vttun = std::make_shared<fake_vttun>();
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<fake_workstation_services> services =
        std::make_shared<fake_workstation_services>();
    std::shared_ptr<zel::vexidex::account_manager> accounts;
    std::shared_ptr<sip_manager> sip;
    std::unique_ptr<peer_manager> manager;
    std::string hash;
};

} // namespace

TEST_F(wan_connection_test, TheTunnelManagersInviteGoesOutWithItsOfferAndHearsTheRefusal)
{
    // Each registration resets the tunnel manager's WAN throttles for every
    // device with an address; the phone has one now.
    sip->handle_workstation_info_update(std::nullopt);
    sip->handle_workstation_info_update(std::string(desk_address));
    EXPECT_TRUE(heard(mgr::method::notify_reset_wan_throttles, {home_text})) << log.text();

    // Requests that never reach the SIP manager: no INVITE goes out.
    manager->handle_add_manual_pairing_request("0C0D", "phone",
                                               test_certificates::make({"Manual", "", ""}, 8));
    const std::string unknown_endpoint =
        "1 peer_manager: [handle_wan_invite_request] Unknown ipv6 endpoint for wan connection "
        "request korv refresh. [0x0A0B]\n";
    struct refused
    {
        const char *what;
        std::string pin;
        std::string address;
        std::string logged;
    };
    const refused cases[] = {
        {"unknown pin", "0F0F", home_text,
         "1 peer_manager: <<[handle_wan_invite_request] Unable to locate device. [0x0F0F]\n"},
        {"paired only by hand", "0C0D", home_text,
         "1 peer_manager: [handle_wan_invite_request] Unable to locate device vexid session. "
         "[0x0C0D]\n"},
        {"blacklisted", "0A0B", home_text,
         "1 peer_manager: [handle_wan_invite_request] Device is blacklisted. [0x0A0B]\n"},
        {"not where the account saw it", "0A0B", "fd00::55", unknown_endpoint},
        {"no address", "0A0B", "not an address", unknown_endpoint},
    };
    for (const auto &entry : cases) {
        const bool blacklist = entry.what == std::string("blacklisted");
        EXPECT_EQ(0, manager->handle_blacklist_device("0A0B", blacklist));
        const std::size_t before = logged(entry.logged);
        EXPECT_EQ(mgr::e_fail, ask(mgr::method::request_wan_invite,
                                   {mgr::value::of(3), mgr::value::of(entry.pin),
                                    mgr::value::of(entry.address)}))
            << entry.what;
        EXPECT_EQ(before + 1, logged(entry.logged)) << entry.what;
    }
    // The unknown endpoints ask for the account's device list again; the others do not.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return logged("do_request_korv_peer_refresh - Device: 0A0B\n") >= 2; }));
    EXPECT_EQ(0u, logged("do_request_korv_peer_refresh - Device: 0C0D"));
    EXPECT_TRUE(invites().empty());
    EXPECT_TRUE(server.calls(mgr::method::get_local_wan_information).empty());

    // The phone declines: the INVITE carried the tunnel manager's offer, the
    // tunnel manager hears the end, and the account's device list is fetched again.
    ASSERT_TRUE(cloud->sipScript(R"({"invite_status": 603})"));
    const std::size_t refreshes = logged("do_request_korv_peer_refresh - Device: 0A0B");
    EXPECT_EQ(mgr::s_ok,
              ask(mgr::method::request_wan_invite,
                  {mgr::value::of(7), mgr::value::of("0A0B"), mgr::value::of(home_text)}))
        << log.text();
    EXPECT_TRUE(heard(mgr::method::get_local_wan_information, {"7"}));
    EXPECT_TRUE(heard(mgr::method::notify_wan_closed_ex, {"7", "5", "603", "Sip Error"}))
        << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return logged("handle_sip_manager_ipv6_declined - Device: 0A0B") == 1 &&
               logged("do_request_korv_peer_refresh - Device: 0A0B") > refreshes;
    }));
    auto placed = invites();
    ASSERT_EQ(1u, placed.size());
    EXPECT_EQ("sip:0A0B@sip.cloudsim.test;addresstype=pin;service=P2P", placed[0].target);
    EXPECT_EQ(*zel::sip::write_envelope(
                  offer_sdp, zel::sip::envelope_fields{desk_address, home_text, workstation_ecoid},
                  false),
              placed[0].notes["body"]);

    // The diagnostics show the failed call under the phone.
    const std::string document = diagnostics();
    EXPECT_NE(std::string::npos, document.find("<Address>" + home_text +
                                               "</Address><State>"
                                               "Disconnected</State>"))
        << document;
    EXPECT_NE(std::string::npos, document.find("<LastSipErrorCode>603</LastSipErrorCode>"));
    EXPECT_NE(std::string::npos, document.find("<SipRegistered>true</SipRegistered>")) << document;

    // The servers for its candidates; closing or confirming a call that is gone.
    mgr::values servers;
    EXPECT_EQ(mgr::s_ok, ask(mgr::method::request_stun_turn_information, {}, &servers));
    EXPECT_EQ((mgr::values{mgr::value::of("stun.cloudsim.test:3478"),
                           mgr::value::of("turn.vantor.invalid:443")}),
              servers);
    EXPECT_EQ(mgr::e_fail,
              ask(mgr::method::request_wan_close, {mgr::value::of(7), mgr::value::of("gone")}));
    EXPECT_EQ(mgr::s_ok, ask(mgr::method::notify_wan_connected, {mgr::value::of(7)}));
}

TEST_F(wan_connection_test, TheTunnelManagerGetsTokensOfThePhonesAccount)
{
    // The account the phone was seen through, as a handle of the link.
    mgr::values outputs;
    ASSERT_EQ(mgr::s_ok, ask(mgr::method::request_vexid_information,
                             {mgr::value::of("0A0B@" + home_text)}, &outputs))
        << log.text();
    ASSERT_EQ(1u, outputs.size());
    const mgr::value account = outputs[0];
    ASSERT_EQ(mgr::s_ok, ask(mgr::method::vexid_get_email, {account}, &outputs));
    EXPECT_EQ(mgr::values{mgr::value::of(alice.email)}, outputs);

    // A token for the registration service, which takes it as alice's.
    const std::string bridge = "urn:vexid:v1:korvwkm";
    const auto token_requests = [] {
        std::vector<recorded_request> list;
        for (auto &request : recorded_requests(*cloud, "oauth"))
            if (request.target == "/token")
                list.push_back(std::move(request));
        return list;
    };
    const std::size_t asked_before = token_requests().size();
    ASSERT_EQ(mgr::s_ok,
              ask(mgr::method::vexid_request_token,
                  {account, mgr::value::of("VEXIDAuthN_1"), mgr::value::of(bridge)}, &outputs))
        << log.text();
    ASSERT_EQ(2u, outputs.size());
    const std::string token = outputs[0].string, secret = outputs[1].string;
    EXPECT_FALSE(token.empty());
    EXPECT_FALSE(secret.empty());
    auto asked = token_requests();
    ASSERT_EQ(asked_before + 1, asked.size());
    EXPECT_EQ("VEXIDAuthN_1," + bridge, asked.back().notes["scope"]);
    vexid::registration_transport transport;
    vexid::transport_settings settings;
    settings.ca_file = cloud->caFile();
    transport.configure(settings);
    std::string body;
    const int status = transport.send("GET", cloud->bridgeUrl() + "/token-check", "", body,
                                      {token, secret, workstation_ecoid});
    EXPECT_TRUE(status == 200 || status == 204) << status;
    auto checked = recorded_requests(*cloud, "bridge");
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(alice.email, checked.back().notes["account"]);
    // Neither is written to the log.
    EXPECT_EQ(0u, logged(token));
    EXPECT_EQ(0u, logged(secret));

    // An empty token type is passed on; a missing one, a missing applies-to or
    // the account service's refusal fail, and only the refusal was asked for.
    EXPECT_EQ(mgr::s_ok, ask(mgr::method::vexid_request_token,
                             {account, mgr::value::of(""), mgr::value::of(bridge)}, &outputs));
    const struct
    {
        const char *what;
        mgr::values arguments;
        bool reaches_the_cloud;
    } refused[] = {
        {"no token type", {account, mgr::value::absent(), mgr::value::of(bridge)}, false},
        {"no applies-to", {account, mgr::value::of("VEXIDAuthN_1"), mgr::value::absent()}, false},
        {"refused by the account service",
         {account, mgr::value::of("VEXIDAuthN_1"), mgr::value::of("urn:other:service")},
         true},
    };
    for (const auto &entry : refused) {
        const std::size_t before = token_requests().size();
        EXPECT_EQ(mgr::e_fail, ask(mgr::method::vexid_request_token, entry.arguments, &outputs))
            << entry.what;
        asked = token_requests();
        EXPECT_EQ(before + (entry.reaches_the_cloud ? 1 : 0), asked.size()) << entry.what;
        if (entry.reaches_the_cloud) {
            EXPECT_EQ(400u, asked.back().status);
        }
    }
    EXPECT_EQ(2u, logged("[RequestToken] Invalid parameters"));
    EXPECT_EQ(1u, logged("[RequestToken] get_token failed"));
    // The account is still signed in and gives tokens after the refusal.
    EXPECT_EQ(mgr::s_ok, ask(mgr::method::vexid_request_token,
                             {account, mgr::value::of("VEXIDAuthN_1"), mgr::value::of(bridge)}));
    EXPECT_EQ(mgr::s_ok, ask(mgr::method::vexid_release, {account}));
    EXPECT_NE(mgr::s_ok, ask(mgr::method::vexid_request_token,
                             {account, mgr::value::of("VEXIDAuthN_1"), mgr::value::of(bridge)}));
}

TEST_F(wan_connection_test, APhonesCallIsAnsweredByTheTunnelManagerAndClosedByIt)
{
    const std::string listening = "SIP stack listening on sips:127.0.0.1:";
    const std::string text = log.text();
    const auto at = text.find(listening);
    ASSERT_NE(std::string::npos, at) << text;
    const auto port = std::stoul(text.substr(at + listening.size()));
    zel::sip::sip_stack phone_stack;
    zel::sip::sip_stack_settings settings;
    settings.certificate_folder = phone_folder;
    settings.port = unused_port();
    settings.verify_servers = false;
    std::string error;
    ASSERT_TRUE(phone_stack.start(settings, error)) << error;
    call_log events;
    int next = 1;
    const auto call = [&](const std::string &devid, const std::string &myipv6, int &placed) {
        zel::sip::call_request request;
        std::string user = alice.email;
        user.replace(user.find('@'), 1, "%2540");
        request.target = "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tls";
        request.from = "sip:0A0B@sip.cloudsim.test";
        request.content_type = zel::sip::envelope_content_type;
        request.body = *zel::sip::write_envelope(
            offer_sdp, zel::sip::envelope_fields{myipv6, desk_address, devid}, false);
        const int id = next++;
        placed = phone_stack.place_call(
            request, [&events, id](const zel::sip::call_event &event) { events.add(id, event); });
        zel::sip::call_event answered;
        EXPECT_TRUE(events.wait_for(id, zel::sip::call_event::answered, answered)) << log.text();
        return std::make_pair(id, answered);
    };

    // Only the account's own phone, not blacklisted, from its own address.
    int placed = 0;
    EXPECT_EQ(403, call("0A0B", "fd00::55", placed).second.answer.status);
    EXPECT_EQ(0, manager->handle_blacklist_device("0A0B", true));
    EXPECT_EQ(403, call("0A0B", home_text, placed).second.answer.status);
    EXPECT_EQ(0, manager->handle_blacklist_device("0A0B", false));
    EXPECT_TRUE(server.calls(mgr::method::notify_wan_invite).empty());

    // Accepted: the tunnel manager took the offer and gave the call id and answer.
    const auto [first, accepted] = call("0A0B", home_text, placed);
    ASSERT_EQ(200, accepted.answer.status) << log.text();
    EXPECT_EQ(*zel::sip::write_envelope(answer_sdp, {}, true), accepted.body);
    EXPECT_TRUE(heard(mgr::method::notify_wan_invite, {"0A0B", home_text, offer_sdp}));

    // The tunnel is up: once the phone's ACK is in, the diagnostics show the call connected.
    EXPECT_EQ(mgr::s_ok,
              ask(mgr::method::notify_wan_connected, {mgr::value::of(incoming_call_id)}));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return diagnostics().find("<State>Connected</State>") != std::string::npos;
    })) << diagnostics();
    EXPECT_NE(std::string::npos, diagnostics().find("<IceSuccessful>true</IceSuccessful>"));

    // The tunnel manager closes it: BYE to the phone, and it hears the end.
    EXPECT_EQ(mgr::s_ok, ask(mgr::method::request_wan_close,
                             {mgr::value::of(incoming_call_id), mgr::value::of("idle")}));
    zel::sip::call_event ended;
    EXPECT_TRUE(events.wait_for(first, zel::sip::call_event::ended, ended)) << log.text();
    EXPECT_TRUE(heard(mgr::method::notify_wan_closed_ex,
                      {std::to_string(incoming_call_id), "0", "0", "Call disconnected"}))
        << log.text();

    // The tunnel manager goes away during a call: the call stays, and its end
    // toward the missing tunnel manager is only logged.
    const auto second = call("0A0B", home_text, placed);
    ASSERT_EQ(200, second.second.answer.status);
    server.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return logged("Tunnel manager not available") > 0 ||
               logged("handle_burrowd_connection_update. State: "
                      "disconnected") > 0;
    }));
    std::vector<sip_manager::call_state> states;
    sip->get_call_states(states);
    ASSERT_FALSE(states.empty());
    EXPECT_NE(6, states.front().state); // not disconnected: the phone has not hung up
    phone_stack.hang_up(placed);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return logged("[nat_traversal_proxy::disconnect] notify_wan_session_closed failed") == 1;
    })) << log.text();
    phone_stack.stop();
}

TEST_F(wan_connection_test, ThePhoneHangsUpAndTheTunnelManagerHearsTheEnd)
{
    connect_call(11);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return diagnostics().find("<State>Connected</State>") != std::string::npos;
    })) << diagnostics();

    // The phone's BYE goes through the cloud; the tunnel manager hears that a
    // connected call ended, and the diagnostics show it ended.
    ASSERT_TRUE(phonesim.control(R"({"hangup": true})"));
    EXPECT_TRUE(heard(mgr::method::notify_wan_closed_ex, {"11", "0", "0", "Call disconnected"}))
        << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (const auto &request : recorded_requests(*cloud, "sip"))
            if (request.method == "BYE")
                return true;
        return false;
    }));
    EXPECT_TRUE(phone_call_ended(0));
    const std::string document = diagnostics();
    EXPECT_EQ(std::string::npos, document.find("<State>Connected</State>")) << document;
    EXPECT_NE(std::string::npos,
              document.find("<Address>" + home_text + "</Address><State>Disconnected</State>"))
        << document;
    // Closing it again finds no call.
    EXPECT_EQ(mgr::e_fail,
              ask(mgr::method::request_wan_close, {mgr::value::of(11), mgr::value::of("idle")}));
}

TEST_F(wan_connection_test, CallsOutliveTheTunnelManagerAndTheNextOneHearsTheirEnd)
{
    connect_call(12);
    ASSERT_FALSE(HasFatalFailure());
    // A second invitation for the device while its call is on never becomes a
    // second INVITE: one call per device reaches the tunnel manager.
    EXPECT_NE(mgr::s_ok,
              ask(mgr::method::request_wan_invite,
                  {mgr::value::of(13), mgr::value::of("0A0B"), mgr::value::of(home_text)}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return call_state(0) == 5; }));
    EXPECT_EQ(1u, phonesim.calls().size());
    ASSERT_TRUE(testsupport::waitUntil([&] { return vttun->initializations == 1; }));
    const auto before = peer_manager_test_access::workstation(*manager);
    ASSERT_FALSE(before.root_certificate.empty());

    // The tunnel manager dies: the desktop lets go of the tunnel library and
    // keeps its call, its registration, its address and its root certificate.
    server.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return logged("handle_burrowd_connection_update. State: disconnected") == 1;
    })) << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !vttun->is_initialized(); }));
    EXPECT_EQ(5, call_state(0));
    EXPECT_FALSE(phone_call_ended(0));
    EXPECT_TRUE(sip->is_account_registered(hash));
    const auto during = peer_manager_test_access::workstation(*manager);
    EXPECT_EQ(before.ipv6_address, during.ipv6_address);
    EXPECT_EQ(before.root_certificate, during.root_certificate);

    // A tunnel manager starts again where the last one was: the link comes
    // back by itself and the connection jobs run again.
    scripted_server next(server.folder());
    next.handler = [this](std::uint16_t which, const mgr::values &arguments) {
        return answer(which, arguments);
    };
    ASSERT_TRUE(next.start());
    current = &next;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (const auto &call : next.calls(mgr::method::update_peer_information))
            if (call.size() == 1 && !call[0].items.empty() &&
                call[0].items[0].items.at(0).string == "0A0B")
                return true;
        return false;
    })) << log.text();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return !next.calls(mgr::method::get_tunnel_manager_configuration).empty(); }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return vttun->initializations == 2; }));
    EXPECT_EQ(1u, logged("handle_burrowd_connection_update. State: disconnected"));

    // The call is still up; its end reaches the tunnel manager there is now.
    EXPECT_EQ(5, call_state(0));
    ASSERT_TRUE(phonesim.control(R"({"hangup": true})"));
    EXPECT_TRUE(heard(mgr::method::notify_wan_closed_ex, {"12", "0", "0", "Call disconnected"}))
        << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] { return phone_call_ended(0); }));
    EXPECT_EQ(1u, next.calls(mgr::method::notify_wan_closed_ex).size());

    // And it places calls of its own again.
    connect_call(14);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(mgr::s_ok,
              ask(mgr::method::request_wan_close, {mgr::value::of(14), mgr::value::of("idle")}));
    EXPECT_TRUE(heard(mgr::method::notify_wan_closed_ex, {"14", "0", "0", "Call disconnected"}))
        << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] { return phone_call_ended(1); }));
    next.stop();
    current = &server;
}

// Meshkeeper's link to the tunnel manager: against tetherkit's server in the
// test host (killed and restarted), and against a scripted server that plays
// each interface level, calls back, nests calls, breaks the protocol or cannot
// be trusted.
#include "base/Wait.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager_doubles.h"
#include "registry/reg_key.h"
#include "scripted_tunnel_manager.h"
#include "test_certificates.h"
#include "tunnel_manager_plugin_posix.h"
#include "tunnelmgr/test_host_process.h"

#include <tunnelmgr/protocol.h>
#include <tunnelmgr/socket.h>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <arpa/inet.h>
#include <future>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

using namespace tunnelmgr;
using tunnelmgr_test::number;
using tunnelmgr_test::scripted_server;
namespace du = zel::devedaz_utility;

namespace {

const std::string ecoid = "W-0123456789abcdef0123456789abcdef";

// The peer manager's side: records what reaches it and answers as scripted.
class recording_notify : public tunnel_manager_plugin_notify
{
public:
    // Set by a test to script the invitation's result; left empty, the invitation succeeds with 0.
    std::function<std::int32_t(std::int32_t, const std::string &, const std::string &)> on_invite;

    std::int32_t handle_wan_invite_request(std::int32_t call_id, const std::string &pin,
                                           const std::string &address) override
    {
        record("invite " + std::to_string(call_id) + " " + pin + " " + address);
        // The record is made and its lock released before the script runs, so the script may call
        // into the plugin, and through it the server, without holding up other callbacks.
        return on_invite ? on_invite(call_id, pin, address) : 0;
    }
    std::int32_t handle_burrowd_wan_closed_request(std::int32_t call_id,
                                                   const std::string &reason) override
    {
        record("close " + std::to_string(call_id) + " " + reason);
        return 0;
    }
    std::int32_t handle_burrowd_wan_connected_notice(std::int32_t call_id) override
    {
        record("connected " + std::to_string(call_id));
        return 0;
    }
    std::int32_t handle_burrowd_stun_turn_information(std::string &stun, std::string &turn) override
    {
        stun = "stun.example.invalid:3478";
        turn = "turn.example.invalid:443";
        return 0;
    }
    std::int32_t
    handle_vexid_information_request(const std::string &device,
                                     std::shared_ptr<vexid_principal> &principal) override
    {
        record("account " + device);
        principal = std::make_shared<doubles::fake_principal>(std::string(40, 'c'));
        return 0;
    }
    void handle_burrowd_connection_update(bool connected) override
    {
        // Connection updates have a list of their own, so tests can compare the whole sequence
        // without other events mixed in.
        std::lock_guard<std::mutex> hold(mutex_);
        updates_.push_back(connected);
    }
    void handle_burrowd_vttun_ready() override { record("vttun ready"); }

    std::vector<bool> updates()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return updates_;
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    bool has(const std::string &event)
    {
        // Searches a copy, so the lock is not held during the search; events() takes it itself,
        // and a second lock of this mutex would hang.
        const auto seen = events();
        return std::find(seen.begin(), seen.end(), event) != seen.end();
    }

private:
    void record(const std::string &event)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(event);
    }

    std::mutex mutex_;
    std::vector<bool> updates_;
    std::vector<std::string> events_;
};

// Reads the advice call on a raw connection and answers it at level 3.
bool answer_advice(int fd)
{
    // A frame may arrive in pieces. Bytes gather here and are parsed again from the start after
    // each read until one frame is complete.
    std::string buffer;
    char chunk[4096];
    for (;;) {
        message incoming;
        std::size_t consumed = 0;
        std::string error;
        const auto parsed = parse_frame(buffer.data(), buffer.size(), incoming, consumed, error);
        if (parsed == parse_result::error)
            return false;
        if (parsed == parse_result::frame) {
            message reply;
            reply.type = message::kind::reply;
            // The reply must repeat the id of the call, which is how the client matches the two.
            reply.id = incoming.id;
            reply.status = s_ok;
            reply.body = {value::of(1), value::of(3)};
            std::string frame;
            encode_frame(reply, frame);
            // A short write counts as failure, as the client would be left with part of a reply.
            return write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

// The number as four bytes in network order, the form of a frame's length: 100 becomes 00 00 00
// 64. The cases with broken frames use it to announce lengths that they do not honour.
std::string big_endian(std::uint32_t number)
{
    const std::uint32_t wire = htonl(number);
    return std::string(reinterpret_cast<const char *>(&wire), 4);
}

// Holds the peer manager's side and the plugin under test. The notify object is declared before
// the plugin and so is destroyed after it, which matters because callbacks from the link reach it.
class TunnelManagerLink : public configuration_test
{
protected:
    void TearDown() override
    {
        // A test may already have stopped and reset the plugin, or have made its own link instead,
        // so the pointer can be null.
        if (plugin)
            plugin->stop();
    }

    void connect_to(const std::string &folder)
    {
        plugin = std::make_shared<tunnel_manager_plugin_posix>(ecoid, notify, folder);
        ASSERT_EQ(0, plugin->initialize());
    }

    bool updates_are(const std::vector<bool> &expected)
    {
        // Compares the complete history since the start, not just the latest state: an additional
        // loss or reconnection in between makes the wait fail.
        return testsupport::waitUntil([&] { return notify.updates() == expected; });
    }

    std::size_t count(const std::string &what) { return count_of(log.text(), what); }

    recording_notify notify;
    std::shared_ptr<tunnel_manager_plugin_posix> plugin;
};

} // namespace

TEST_F(TunnelManagerLink, CallsBackNestAndReachThePeerManager)
{
    scripted_server server;
    // Puts the call id into the offer, so that the test can tell that the id 7 of the invitation
    // travelled through the nested call and back.
    server.handler = [](std::uint16_t which, const values &arguments) {
        if (which == number(method::get_local_wan_information))
            return channel::answer::ok({value::of("offer-" + std::to_string(arguments[0].number))});
        return channel::answer::ok();
    };
    ASSERT_TRUE(server.start());
    connect_to(server.folder());
    ASSERT_TRUE(updates_are({true}));

    // RequestWanInvite asks for the offer before it returns.
    std::string offer;
    // Runs inside the server's RequestWanInvite and calls the server over the same link before
    // that request is answered. A link that handled one call at a time would wait here for itself.
    notify.on_invite = [&](std::int32_t call_id, const std::string &, const std::string &) {
        return plugin->get_local_wan_info(call_id, offer) ? 0 : 1;
    };
    const auto link = server.latest();
    auto result = link->call(number(method::request_wan_invite),
                             {value::of(7), value::of("pin1"), value::of("fd00::1")});
    EXPECT_EQ(s_ok, result.status);
    EXPECT_EQ("offer-7", offer);
    // The rows below expect the default result 0 and must not start nested calls.
    notify.on_invite = nullptr;

    struct callback
    {
        method which;
        values arguments;
        std::int32_t status;
        const char *reaches; // the peer manager's record, or null
    };
    // Call id 0 is accepted for an invitation but refused for a close or a connected notice. An
    // absent address or reason reaches the peer manager as an empty string, hence the trailing
    // blank in "invite 0 p " and "close 9 ", while an absent pin is refused. A refused call must
    // leave no record.
    const callback cases[] = {
        {method::request_wan_invite,
         {value::of(0), value::of("p"), value::absent()},
         s_ok,
         "invite 0 p "},
        {method::request_wan_invite,
         {value::of(5), value::absent(), value::of("a")},
         e_fail,
         nullptr},
        {method::request_wan_close, {value::of(0), value::of("gone")}, e_fail, nullptr},
        {method::request_wan_close, {value::of(9), value::absent()}, s_ok, "close 9 "},
        {method::notify_wan_connected, {value::of(0)}, e_fail, nullptr},
        {method::notify_wan_connected, {value::of(9)}, s_ok, "connected 9"},
        {method::notify_incoming_connection_failed, {}, s_ok, nullptr},
        {method::notify_vttun_ready, {}, s_ok, "vttun ready"},
    };
    for (const auto &each : cases) {
        // The number of records is compared before and after, so that a callback which ought to
        // reach nobody is noticed as well as one that arrives twice.
        const auto before = notify.events().size();
        result = link->call(number(each.which), each.arguments);
        EXPECT_EQ(each.status, result.status) << method_name(number(each.which));
        const auto after = notify.events();
        if (each.reaches) {
            ASSERT_EQ(before + 1, after.size()) << method_name(number(each.which));
            EXPECT_EQ(each.reaches, after.back());
        } else {
            EXPECT_EQ(before, after.size()) << method_name(number(each.which));
        }
    }
    // The table has one refused call for each of these three methods, so each message is expected
    // once.
    EXPECT_EQ(1u, count("[RequestWanClose] Invalid parameters"));
    EXPECT_EQ(1u, count("[NotifyWanConnected] Invalid parameters"));
    EXPECT_EQ(1u, count("[RequestWanInvite] Invalid parameters"));

    result = link->call(number(method::get_ecoid), {});
    EXPECT_EQ(values{value::of(ecoid)}, result.outputs);
    result = link->call(number(method::request_stun_turn_information), {});
    EXPECT_EQ(
        (values{value::of("stun.example.invalid:3478"), value::of("turn.example.invalid:443")}),
        result.outputs);

    // The account of a device: a handle whose methods work until it is released.
    result = link->call(number(method::request_vexid_information), {value::of("pin1@fd00::1")});
    ASSERT_EQ(s_ok, result.status);
    EXPECT_TRUE(notify.has("account pin1@fd00::1"));
    // The client made this handle and the server just passes it back. Its methods are called in
    // the same direction as the callbacks, from server to client.
    const value handle = result.outputs.at(0);
    result = link->call(number(method::vexid_get_email), {handle});
    EXPECT_EQ(values{value::of("cccc@example.invalid")}, result.outputs);
    result = link->call(number(method::vexid_request_token),
                        {handle, value::absent(), value::of("urn:example")});
    EXPECT_EQ(e_fail, result.status);
    EXPECT_EQ(s_ok, link->call(number(method::vexid_release), {handle}).status);
    // After the release the same handle must no longer resolve, though the account behind it was
    // valid a moment ago.
    EXPECT_TRUE(failed(link->call(number(method::vexid_get_email), {handle}).status));
    EXPECT_EQ(e_fail,
              link->call(number(method::request_vexid_information), {value::absent()}).status);
    // Refused parameters and stale handles are ordinary answers; unlike a broken frame they do not
    // end the link.
    EXPECT_TRUE(link->is_open());
}

TEST_F(TunnelManagerLink, InterfaceLevelChoosesTheServerMethods)
{
    scripted_server server;
    server.handler = [](std::uint16_t which, const values &) {
        if (which == number(method::generate_p2p_certificate))
            return channel::answer::ok({value::of("KEY"), value::of("CERTIFICATE")});
        return channel::answer::ok();
    };
    ASSERT_TRUE(server.start());
    connect_to(server.folder());
    ASSERT_TRUE(updates_are({true}));

    // The level is settled when a connection is advised, so each round changes it on the server
    // and then forces a new connection.
    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        server.level = level;
        server.drop_connections();
        // The keeper notices the loss and advises the server anew.
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.accepted() == level + 1; }));
        // Each round adds a loss and a new link to the first true: after level 1 there are three
        // updates, after level 3 seven.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return notify.updates().size() == std::size_t(2 * level + 1); }));
        ASSERT_TRUE(notify.updates().back());
        // Cleared after the reconnection, so the counts below cover this round's operations and
        // not the messages of the loss.
        log.clear();

        // Succeeds at all three levels. Below level 3 the older method is used, which carries just
        // the call id and the text and drops the 5 and the 486.
        EXPECT_TRUE(plugin->notify_wan_session_closed(4, 5, 486, "Sip Error"));
        std::string key, certificate;
        EXPECT_EQ(level >= 2, plugin->generate_p2p_certificate("Desk", key, certificate));
        EXPECT_EQ(level >= 2 ? "CERTIFICATE" : "", certificate);
        EXPECT_EQ(level >= 3, plugin->reset_wan_throttles({"fd00::1", "fd00::2"}));
        // An empty list is sent too, as an empty string, and is not skipped as having nothing to
        // do.
        EXPECT_EQ(level >= 3, plugin->reset_wan_throttles({}));

        if (level < 3) {
            // The server's lists of calls are not cleared between rounds: level 1 has made one
            // such call, level 2 the second.
            ASSERT_EQ(std::size_t(level), server.calls(method::notify_wan_closed).size());
            EXPECT_EQ((values{value::of(4), value::of("Sip Error")}),
                      server.calls(method::notify_wan_closed).back());
            EXPECT_EQ(2u, count("Tunnelmanager3 not available"));
            EXPECT_TRUE(server.calls(method::notify_reset_wan_throttles).empty());
        } else {
            EXPECT_EQ((values{value::of(4), value::of(5), value::of(486), value::of("Sip Error")}),
                      server.calls(method::notify_wan_closed_ex).at(0));
            const auto resets = server.calls(method::notify_reset_wan_throttles);
            ASSERT_EQ(2u, resets.size());
            EXPECT_EQ(values{value::of("fd00::1,fd00::2")}, resets[0]);
            EXPECT_EQ(values{value::of("")}, resets[1]);
        }
        // Level 1 alone lacks the second interface, which generate_p2p_certificate needs.
        EXPECT_EQ(level < 2 ? 1u : 0u,
                  count("Unable to acquire ITunnelManagerPluginServer2 interface."));
    }
    EXPECT_EQ(0u, count("KEY")); // a key never reaches the log
}

TEST_F(TunnelManagerLink, BadFramesEndTheLinkAndTheKeeperReconnects)
{
    scripted_server server;
    ASSERT_TRUE(server.start());
    connect_to(server.folder());
    ASSERT_TRUE(updates_are({true}));

    // Encoded like any other call, so the method number is the one thing wrong with this frame.
    message unknown;
    unknown.id = 1;
    unknown.method = 999;
    std::string unknown_frame;
    encode_frame(unknown, unknown_frame);
    // Each case must end the link by itself. The first sends nothing but a length one above the
    // limit, so the client has to refuse it without waiting for the body. The second announces 100
    // bytes, sends 10 and closes its sending side, so the end comes in the middle of a frame. In
    // the last the announced length of 10 is right and the content is at fault.
    const struct
    {
        const char *name;
        std::string bytes;
        bool then_close; // the frame never ends
    } cases[] = {
        {"over the size limit", big_endian(max_frame_bytes + 1), false},
        {"truncated", big_endian(100) + std::string(10, '\1'), true},
        {"unknown method", unknown_frame, false},
        {"reply to no call", big_endian(10) + std::string("\2\0\0\0\x63\0\0\0\0\3", 10), false},
    };
    std::vector<bool> expected = {true};
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        std::promise<void> written;
        // Advised by the raw connection: the loss and the new link are told.
        const std::size_t advised = expected.size() + 2;
        // Plays the server by hand on one connection: it answers the advice properly, so that the
        // link counts as up, and sends the bad bytes after that.
        server.raw = [&, advised](int fd) {
            if (answer_advice(fd)) {
                // Waiting for the update keeps the order certain. Bytes sent earlier could end the
                // link before it was reported as up. In the first round expected holds one entry,
                // so the wait is for three: true, false, true.
                testsupport::waitUntil([&] { return notify.updates().size() == advised; });
                (void)!write(fd, each.bytes.data(), each.bytes.size());
                if (each.then_close)
                    ::shutdown(fd, SHUT_WR);
                // The client closes its end on its own.
                char rest[64];
                // Reads until the client closes its end. If the client kept a broken link open
                // this would not return, and the wait on the promise below would run out.
                while (read(fd, rest, sizeof rest) > 0) {
                }
            }
            written.set_value();
        };
        server.drop_connections();
        // One round adds four updates: the loss of the old link, the raw link, its loss through
        // the bad frame, and the ordinary link after it. The history thus grows from 1 entry to 5
        // and, after the four cases, to 17.
        expected.insert(expected.end(), {false, true, false, true});
        // The promise and the case's bytes are used by reference in the raw handler, so the round
        // must not end before the handler has finished.
        ASSERT_EQ(std::future_status::ready,
                  written.get_future().wait_for(std::chrono::seconds(60)));
        ASSERT_TRUE(updates_are(expected));
    }
    // The link works again; a reply without the outputs it needs is a failure.
    EXPECT_EQ(0, plugin->update_peer_information({}));
    std::string key, certificate;
    EXPECT_FALSE(plugin->generate_p2p_certificate("Desk", key, certificate));
}

TEST_F(TunnelManagerLink, CallsFailAtOnceWhileTheServerIsGone)
{
    scripted_server server;
    std::promise<void> entered;
    std::promise<void> never;
    // Holds the server's answer back until the test releases it; the limit of 120 seconds lets the
    // handler end even if the test gives up early.
    const auto blocked = never.get_future().share();
    server.handler = [&](std::uint16_t which, const values &) {
        if (which == number(method::get_local_wan_information)) {
            entered.set_value();
            blocked.wait_for(std::chrono::seconds(120));
        }
        return channel::answer::ok({value::of("late")});
    };
    ASSERT_TRUE(server.start());
    connect_to(server.folder());
    ASSERT_TRUE(updates_are({true}));

    // A call in flight when the server goes fails, well before its deadline.
    auto pending = std::async(std::launch::async, [&] {
        std::string info;
        return plugin->get_local_wan_info(3, info);
    });
    // Once the handler has been entered, the call is known to have reached the server and to be
    // waiting for its answer.
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(30)));
    // Listening stops before the connection is dropped; the other way round the keeper could
    // connect again at once and add another true to the updates.
    server.stop_listening();
    server.drop_connections();
    // The 30 seconds are well below the 120 that the handler may hold the answer, so a result now
    // can come from the lost connection and not from a late reply.
    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(pending.get());
    // Lets the blocked handler return, now that the call has already failed on the client's side.
    never.set_value();
    ASSERT_TRUE(updates_are({true, false}));

    log.clear();
    zel::devedaz_utility::ipv6_address where;
    tunnel_manager_plugin::certificate_ptr root;
    // Operations with an integer result report failure as 1, the others as false.
    EXPECT_EQ(1, plugin->get_tunnel_manager_configuration(where, root));
    EXPECT_EQ(1, plugin->update_peer_information({}));
    std::string info;
    EXPECT_FALSE(plugin->set_remote_wan_info(3, "answer"));
    EXPECT_EQ(3u, count("Tunnel manager not available"));

    // Ending the client stops the keeper while it waits to reconnect.
    plugin->stop();
    plugin.reset();
}

// A tunnel manager that starts again is reached as soon as its socket is
// there, not at the next attempt of the period (an hour here).
TEST_F(TunnelManagerLink, AServerThatStartsAgainIsReachedAtOnce)
{
    scripted_server server;
    ASSERT_TRUE(server.start());
    // With attempts an hour apart, a reconnection within the test's waiting time cannot come from
    // the periodic retry.
    plugin = std::make_shared<tunnel_manager_plugin_posix>(ecoid, notify, server.folder(),
                                                           std::chrono::hours(1));
    ASSERT_EQ(0, plugin->initialize());
    ASSERT_TRUE(updates_are({true}));
    server.stop();
    ASSERT_TRUE(updates_are({true, false}));
    // The keeper's first attempt found nothing; it rests now.
    ASSERT_TRUE(testsupport::waitUntil([&] { return count("Tunnel manager not available") >= 1; }));
    ASSERT_TRUE(server.start());
    // Reached through the watch (or, should the first attempt have come after
    // the start, by that attempt).
    ASSERT_TRUE(updates_are({true, false, true}));
    // The two messages stand for the two ways of getting there, and the sum must be 1: either the
    // watch or the early attempt, not both and not neither.
    EXPECT_EQ(1u, count("Tunnel manager socket appeared") + count("Attempt:1 "));
    EXPECT_EQ(0, plugin->update_peer_information({}));
}

TEST_F(TunnelManagerLink, AServerThatCannotBeTrustedIsNeverAdvised)
{
    // Each case breaks one condition and keeps the other: the first server runs as this user in a
    // folder open to all, the second as another user in a folder with ordinary rights.
    const struct
    {
        const char *name;
        uid_t uid;
        mode_t folder_mode;
        const char *logged;
    } cases[] = {
        {"folder others can write", geteuid(), 0777, "can be written by others"},
        {"served by another user", 4242, 0755, "is served by uid 4242"},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        log.clear();
        scripted_server server;
        ASSERT_TRUE(server.start(each.uid));
        // The folder's mode is changed after the server has set itself up and before the client
        // first looks at it.
        chmod(server.folder().c_str(), each.folder_mode);
        // A fresh recorder for each case, since the check below compares the whole history. It is
        // declared before the link so that it outlives it.
        recording_notify told;
        tunnel_manager_plugin_posix link(ecoid, told, server.folder());
        link.initialize();
        // The one update must be false: the client refuses before any connection is reported as
        // up.
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return told.updates() == std::vector<bool>{false}; }));
        ASSERT_TRUE(testsupport::waitUntil([&] { return count(each.logged) > 0; }));
        EXPECT_EQ(1, link.update_peer_information({}));
        // Failing on the client's side is not enough; the server's record must show that the call
        // was not sent.
        EXPECT_TRUE(server.calls(method::update_peer_information).empty());
        link.stop();
    }
}

// ---- against tetherkit in the test host ----

namespace {

// Says in a word how key and certificate relate, so that a failed comparison prints the reason and
// not just false. The buffers are read in place without a copy, so both strings must live until
// the BIOs are freed.
std::string key_matches(const std::string &key_pem, const std::string &certificate_pem)
{
    BIO *key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    BIO *certificate_bio =
        BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    X509 *certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
    std::string outcome = !key                                            ? "no key"
                          : !certificate                                  ? "no certificate"
                          : X509_check_private_key(certificate, key) == 1 ? "matches"
                                                                          : "differs";
    // The kind of key is checked last and overrides the outcome, so "matches" also means an EC
    // key.
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        outcome = "not an EC key";
    // The free functions accept null, so a part that could not be read needs no case of its own.
    EVP_PKEY_free(key);
    X509_free(certificate);
    BIO_free(key_bio);
    BIO_free(certificate_bio);
    return outcome;
}

} // namespace

TEST_F(TunnelManagerLink, WithTetherkitInTheTestHost)
{
    const char tunnel_address[] = "fd12:3456:789a::1";
    tunnelmgr_test::test_host host(tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), tunnel_address);
    ASSERT_TRUE(host.start());
    ::setenv("VANTOR_RUNDIR", host.run_folder().c_str(), 1);
    // No folder is passed here, unlike in connect_to, so VANTOR_RUNDIR is set first to lead the
    // plugin to the host's run folder.
    const auto link = create_tunnel_manager_plugin(ecoid, notify);
    ASSERT_TRUE(updates_are({true}));

    du::ipv6_address where;
    tunnel_manager_plugin::certificate_ptr root;
    ASSERT_EQ(0, link->get_tunnel_manager_configuration(where, root));
    EXPECT_EQ(tunnel_address, du::ipv6_address_to_string(where));
    ASSERT_TRUE(root);
    EXPECT_EQ(host.value_of("self"), root->sha1_fingerprint_hex());

    std::string key, certificate;
    ASSERT_TRUE(link->generate_p2p_certificate("Desk", key, certificate));
    EXPECT_EQ("matches", key_matches(key, certificate));

    // The paired devices become the trust of this user.
    const auto manual = test_certificates::make({"Phone A", "", ""}, 11);
    const auto account = test_certificates::make({"Phone B", "", ""}, 12);
    const auto a = std::make_shared<peer_device>("a1", "phone", 3, "A", "17", du::ipv6_address(),
                                                 "", nullptr, manual);
    const auto b = std::make_shared<peer_device>("b2", "phone", 3, "B", "17", du::ipv6_address(),
                                                 std::string(40, 'b'), account, nullptr);
    const std::string context = host.value_of("context");
    const std::string trust_a = "trust " + manual->sha1_fingerprint_hex() + " " + context;
    const std::string trust_b = "trust " + account->sha1_fingerprint_hex() + " " + context;
    ASSERT_EQ(0, link->update_peer_information({a, b}));
    EXPECT_TRUE(host.wait_for_line(trust_a));
    EXPECT_TRUE(host.wait_for_line(trust_b));
    // The list is the complete set of paired devices, not an addition: leaving out b withdraws its
    // trust, while a, which is still listed, must keep it.
    ASSERT_EQ(0, link->update_peer_information({a}));
    EXPECT_TRUE(host.wait_for_line("untrust " + account->sha1_fingerprint_hex() + " " + context));
    // Looked up after the line for b has arrived, so the host has by then dealt with this update.
    EXPECT_TRUE(host.lines("untrust " + manual->sha1_fingerprint_hex()).empty());

    // The host dies: the link goes down at once and operations fail at once.
    host.kill();
    // Ten seconds instead of the usual wait, because the loss should be noticed from the closed
    // connection.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return notify.updates() == std::vector<bool>{true, false};
        },
        std::chrono::seconds(10)));
    log.clear();
    EXPECT_FALSE(link->get_local_wan_info(1, key));
    EXPECT_EQ(1, link->update_peer_information({a}));
    EXPECT_EQ(2u, count("Tunnel manager not available"));

    // Restarted: advised again, and the ready notice reaches the peer manager.
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(updates_are({true, false, true}));
    host.send("vttun-ready");
    EXPECT_TRUE(testsupport::waitUntil([&] { return notify.has("vttun ready"); }));
    EXPECT_EQ(0u, count("PRIVATE KEY"));
    // This link is a local one, so the fixture's TearDown does not stop it.
    link->stop();
}

// The peer manager over the link: each connection to the tunnel manager hands
// over the paired devices, takes the root certificate and address, and
// initialises the tunnel library again.
TEST_F(TunnelManagerLink, PeerManagerRerunsItsConnectionJobs)
{
    const auto manual = test_certificates::make({"Phone A", "", ""}, 21);
    // The device is a temporary that is not handed to the manager, yet its certificate is expected
    // in the trust line below. The manager has to find it through what making the device left
    // behind.
    ASSERT_TRUE(peer_device("a1", "phone", 3, "A", "17", du::ipv6_address(), "", nullptr, manual)
                    .is_valid());
    const char tunnel_address[] = "fd12:3456:789a::2";
    tunnelmgr_test::test_host host(tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), tunnel_address);
    ASSERT_TRUE(host.start());
    ::setenv("VANTOR_RUNDIR", host.run_folder().c_str(), 1);

    const auto services = std::make_shared<doubles::fake_workstation_services>();
    // The service instance is global, so it is set before the manager starts and taken out again
    // at the end, where a later test would otherwise still meet this one.
    workstation_service_manager::set_instance(services);
    const auto vttun = std::make_shared<doubles::fake_vttun>();
    peer_manager_links links;
    links.vttun = vttun;
    // The tunnel manager's link is the real one, while the tunnel library, the services and the
    // account manager are doubles.
    links.create_tunnel_manager_plugin = create_tunnel_manager_plugin;
    auto manager = std::make_unique<peer_manager>(
        ecoid, std::make_shared<doubles::fake_vexid_manager>(), nullptr, links);
    ASSERT_TRUE(manager->start());

    // Asks the host for its context at each use, since the line is needed both before and after
    // the restart.
    const auto trust = [&] {
        return "trust " + manual->sha1_fingerprint_hex() + " " + host.value_of("context");
    };
    EXPECT_TRUE(host.wait_for_line(trust()));
    EXPECT_TRUE(testsupport::waitUntil([&] { return vttun->initializations == 1; }));
    // The certificate reaches the workstation's record some time after start returns. The record
    // is copied once it is there, so the checks below read one consistent copy.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !peer_manager_test_access::workstation(*manager).root_certificate.empty(); }));
    const auto record = peer_manager_test_access::workstation(*manager);
    EXPECT_EQ(tunnel_address, du::ipv6_address_to_string(record.ipv6_address));
    EXPECT_EQ(host.value_of("self"),
              zel::certificate::X509Certificate::from_pem(record.root_certificate)
                  ->sha1_fingerprint_hex());

    // While the host is away its trust goes; the new connection hands it over again.
    host.kill();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !vttun->is_initialized(); }));
    // With the stored trust removed, the line after the restart must come from the devices being
    // handed over again, not from what the host had kept.
    boost::filesystem::remove_all(host.trusted_folder(geteuid()));
    ASSERT_TRUE(host.start());
    EXPECT_TRUE(host.wait_for_line(trust()));
    // The count goes from 1 to 2: one initialisation for each connection, with the library shut
    // down in between.
    EXPECT_TRUE(testsupport::waitUntil([&] { return vttun->initializations == 2; }));

    // The manager goes first, as it may use the services until it is destroyed.
    manager.reset();
    workstation_service_manager::set_instance(nullptr);
}

namespace {

// The desktop's notification service on the test's private session bus,
// recording what it is asked to show.
class notification_service
{
public:
    notification_service()
        : bus_(sdbus::createSessionBusConnection("org.freedesktop.Notifications")),
          object_(sdbus::createObject(*bus_, "/org/freedesktop/Notifications"))
    {
        // The method is registered and the object finished before the event loop starts, so a
        // caller cannot find the service half made.
        object_->registerMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .implementedAs([this](const std::string &, std::uint32_t, const std::string &,
                                  const std::string &summary, const std::string &body,
                                  const std::vector<std::string> &,
                                  const std::map<std::string, sdbus::Variant> &, std::int32_t) {
                // Runs on the bus's own thread while the test reads the list through shown(),
                // hence the lock.
                std::lock_guard<std::mutex> hold(mutex_);
                shown_.push_back(summary + ": " + body);
                return std::uint32_t(1);
            });
        object_->finishRegistration();
        bus_->enterEventLoopAsync();
    }
    // The loop has to stop here, before the members go: the list and the mutex are declared last
    // and so are destroyed first, and a late notification would use them after that.
    ~notification_service() { bus_->leaveEventLoop(); }

    std::vector<std::string> shown()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return shown_;
    }

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

} // namespace

TEST_F(TunnelManagerLink, ALossIsShownOnTheDesktopOnlyWhenAsked)
{
    notification_service desktop;
    // An empty folder has no socket, so the very first attempt of the link already counts as a
    // loss.
    const std::string nowhere = tunnelmgr_test::make_folder("empty");
    // The setting is off in the first round and on in the second. Both rounds report the loss to
    // the peer manager, but the desktop may hear of it just once.
    for (const DWORD display : {0u, 1u}) {
        // Written before the link is made, so that the setting is in place when the loss is
        // reported.
        RegKey key(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\Meshkeeper", true, KEY_READ_WRITE);
        ASSERT_TRUE(key.WriteDword("display_burrowd_comm_error", display));
        recording_notify told;
        tunnel_manager_plugin_posix link(ecoid, told, nowhere);
        link.initialize();
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return told.updates() == std::vector<bool>{false}; }));
        link.stop();
    }
    // The notification crosses the bus and may arrive after the link has stopped, so it is waited
    // for. The exact comparison then shows that the first round sent none, as that would have been
    // a second entry.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !desktop.shown().empty(); }));
    EXPECT_EQ(std::vector<std::string>{"Meshkeeper: Meshkeeper is no longer able to communicate "
                                       "with the desktop tunnel manager."},
              desktop.shown());
}

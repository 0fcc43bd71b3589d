// SIP servers named by host name, in a network namespace of the test's own whose
// name server cannot be reached and whose hosts file names the loopback: the
// stack asks the system's resolver, dials the address it answers and checks the
// server's certificate against the host name; a name that does not resolve is a
// failed request, never a busy stack, and the stack still stops, leaving no
// thread of its own to log after it. Requests inside a call go where its INVITE
// went, whatever names the call's headers carry.
#include "base/CloudSim.h"
#include "base/private_network.h"
#include "meshkeeper/cloud_requests.h"
#include "meshkeeper/log_capture.h"
#include "raw_sip_peer.h"
#include "sip/sip_stack.h"
#include "sip_test_support.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using zel::sip::registration_event;
using zel::sip::registration_request;
using zel::sip::sip_answer;
using zel::sip::sip_stack;
using zel::sip::sip_stack_settings;

namespace {

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The threads of this process.
std::size_t thread_count()
{
    std::size_t count = 0;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks))
            count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// A stack trusting the simulated cloud's authority, checking that its server
// certificates carry the host name.
void start_stack(sip_stack &stack, const testsupport::CloudSim &cloud, const std::string &name,
                 const std::string &host)
{
    const std::string folder = fresh_folder(name);
    std::ifstream authority(cloud.caFile());
    std::ofstream(folder + "cafile.pem") << authority.rdbuf();
    sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.server_names = {host};
    settings.port = unused_port();
    settings.transaction_timeout_ms = 4000;
    std::string error;
    ASSERT_TRUE(stack.start(settings, error)) << error;
}

registration_request request_to(const std::string &host, std::uint16_t port, bool routed)
{
    registration_request request;
    request.address_of_record = "sip:ann%2540example.com@sip.cloudsim.test";
    const std::string server = host + (port != 0 ? ":" + std::to_string(port) : "");
    request.registrar = "sip:" + server + ";transport=tls";
    if (routed)
        request.route = "<sip:" + server + ";transport=tls;lr>";
    request.contact = "<sip:ann%2540example.com@127.0.0.1:5061;transport=tls;ob>";
    request.user = "ann@example.com";
    request.password = "not-the-password";
    return request;
}

} // namespace

TEST(sip_name_resolution, an_unresolvable_server_fails_its_requests_without_spinning)
{
    log_capture log;
    testsupport::CloudSim cloud;
    ASSERT_TRUE(cloud.start({"--sip-port", "0"})) << cloud.error();
    const std::size_t threads = thread_count();
    auto stack = std::make_unique<sip_stack>();
    start_stack(*stack, cloud, "sip-unresolvable", "sip.unreachable.test");
    event_queue events;
    // No port and no route: the library on its own would look for the host's
    // service records first.
    const int id =
        stack->register_binding(request_to("sip.unreachable.test", 0, false), events.sink());
    registration_event failed;
    ASSERT_TRUE(events.wait_for(1, failed)) << log.text();
    EXPECT_EQ(503, failed.answer.status) << failed.answer.phrase;

    // A retry fails the same way. Meanwhile the stack is idle.
    const double before = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    stack->refresh_binding(id);
    ASSERT_TRUE(events.wait_for(2, failed)) << log.text();
    EXPECT_EQ(503, failed.answer.status) << failed.answer.phrase;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(process_cpu_seconds() - before, wall / 4) << "over " << wall << " s";

    // Removing the binding that never went out asks nobody.
    stack->unregister_binding(id);
    ASSERT_TRUE(events.wait_for(3, failed)) << log.text();
    EXPECT_TRUE(failed.unregistered);

    // OPTIONS and calls towards the name fail the same way.
    std::promise<sip_answer> options;
    stack->send_options("sip:sip.unreachable.test;transport=tls",
                        [&options](const sip_answer &answer) { options.set_value(answer); });
    auto answered = options.get_future();
    ASSERT_EQ(std::future_status::ready, answered.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(503, answered.get().status);
    zel::sip::call_request call;
    call.target = "sip:phone@sip.unreachable.test;transport=tls";
    call.from = "sip:ann%2540example.com@sip.cloudsim.test";
    std::promise<zel::sip::call_event> ended;
    stack->place_call(call,
                      [&ended](const zel::sip::call_event &event) { ended.set_value(event); });
    auto call_ended = ended.get_future();
    ASSERT_EQ(std::future_status::ready, call_ended.wait_for(std::chrono::seconds(60)));
    const auto event = call_ended.get();
    EXPECT_EQ(zel::sip::call_event::ended, event.what);
    EXPECT_EQ(503, event.answer.status) << event.answer.phrase;

    const auto stopping = std::chrono::steady_clock::now();
    stack.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(20));
    EXPECT_TRUE(recorded_requests(cloud, "sip").empty());
    // The look-ups still waiting for the name server end on their own.
    EXPECT_TRUE(testsupport::waitUntil([&] { return thread_count() == threads; }))
        << thread_count() << " threads, " << threads << " before";
}

TEST(sip_name_resolution, servers_named_by_host_are_reached_at_their_address_and_checked_by_name)
{
    testsupport::CloudSim cloud;
    ASSERT_TRUE(cloud.start({"--sip-port", "0"})) << cloud.error();
    const struct
    {
        const char *host;
        bool routed;
        bool reached;
    } cases[] = {
        // The registrar's certificate names "localhost" and 127.0.0.1.
        {"localhost", false, true},
        {"localhost", true, true},
        // The hosts file gives this name the registrar's address, but its
        // certificate does not carry it.
        {"sip.elsewhere.test", true, false},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.routed ? " routed" : ""));
        log_capture log;
        cloud.state(true);
        const std::size_t threads = thread_count();
        event_queue events;
        sip_stack stack;
        start_stack(stack, cloud, "sip-named-" + std::to_string(index++), c.host);
        stack.register_binding(request_to(c.host, cloud.sipPort(), c.routed), events.sink());
        registration_event outcome;
        ASSERT_TRUE(events.wait_for(1, outcome)) << log.text();
        const auto seen = recorded_requests(cloud, "sip");
        if (c.reached) {
            // The registrar refuses the made-up password, after its challenge.
            EXPECT_TRUE(outcome.answer.status == 401 || outcome.answer.status == 403)
                << outcome.answer.status << " " << outcome.answer.phrase;
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ("REGISTER", seen[0].method);
        } else {
            // A refused server fails the request at once.
            EXPECT_EQ(503, outcome.answer.status) << outcome.answer.phrase;
            EXPECT_TRUE(outcome.answer.local);
            EXPECT_TRUE(seen.empty());
            EXPECT_NE(std::string::npos,
                      log.text().find(" : hostname mismatch (expected sip.elsewhere.test)"))
                << log.text();
        }
        // The registrar refused the binding: the library would wait half a
        // minute for what it does with it at its shutdown. The stop ends
        // sooner, and the stack's thread with it.
        const auto stopping = std::chrono::steady_clock::now();
        stack.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(20));
        EXPECT_TRUE(testsupport::waitUntil([&] { return thread_count() == threads; }))
            << thread_count() << " threads, " << threads << " before";
    }
}

namespace {

double cpu_share_since(double cpu_before, std::chrono::steady_clock::time_point started)
{
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return (process_cpu_seconds() - cpu_before) / wall;
}

// A call with a proxy (a raw peer on loopback, named in the hosts file) whose
// answer or INVITE names hosts no name server can give (its Record-Route, the
// phone's Contact): the ACK and our BYE go where the INVITE went. With the
// proxy gone, the BYE fails in time. Meanwhile the process stays idle.
struct call_through_proxy
{
    // Declared before the stack, which may still report while it stops.
    call_log events;
    raw_sip_peer proxy;
    std::uint16_t stack_port = 0;
    zel::sip::sip_stack stack;

    void start(const std::string &name)
    {
        const auto authority = phonesim::generateCertificateAuthority("proxy test CA");
        const auto identity = phonesim::generateSignedBy(authority, "proxy.resolved.test",
                                                         {"proxy.resolved.test", "127.0.0.1"});
        ASSERT_TRUE(proxy.listen(identity));
        const std::string folder = fresh_folder(name);
        std::ofstream(folder + "cafile.pem") << authority.certificatePem;
        ASSERT_TRUE(phonesim::writeTextFile(
            folder + "agent.pem", identity.privateKeyPem + identity.certificatePem, true));
        stack.set_call_handler(
            [](int, const zel::sip::incoming_call &) {
                zel::sip::call_reply reply;
                reply.answer = {200, "OK"};
                reply.content_type = "application/sdp";
                reply.body = "v=0\r\n";
                return reply;
            },
            [this](int call, const zel::sip::call_event &event) { events.add(call, event); });
        sip_stack_settings settings;
        settings.certificate_folder = folder;
        settings.port = stack_port = unused_port();
        settings.transaction_timeout_ms = 4000;
        std::string error;
        ASSERT_TRUE(stack.start(settings, error)) << error;
    }
};

const char unresolvable_headers[] = "Record-Route: <sip:rr.unreachable.test;transport=tls;lr>\r\n"
                                    "Contact: <sip:phone@phone.unreachable.test;transport=tls>\r\n";

} // namespace

TEST(sip_name_resolution, requests_inside_a_call_go_where_its_invite_went)
{
    for (const bool placed_by_us : {true, false}) {
        for (const bool proxy_gone : {false, true}) {
            SCOPED_TRACE(std::string(placed_by_us ? "our call" : "the phone's call") +
                         (proxy_gone ? ", proxy gone" : ""));
            log_capture log;
            call_through_proxy fixture;
            fixture.start("sip-in-call-" + std::to_string(placed_by_us) +
                          std::to_string(proxy_gone));
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            auto &proxy = fixture.proxy;
            int call = 0;
            std::string received;
            if (placed_by_us) {
                zel::sip::call_request request;
                request.target = "sip:phone@phone.unreachable.test;transport=tls";
                request.from = "sip:ann@sip.test";
                request.route = "<sip:proxy.resolved.test:" + std::to_string(proxy.port()) +
                                ";transport=tls;lr>";
                request.content_type = "application/sdp";
                request.body = "v=0\r\n";
                call = fixture.stack.place_call(request, [&fixture](const zel::sip::call_event &e) {
                    fixture.events.add(0, e);
                });
                ASSERT_TRUE(proxy.accept());
                ASSERT_EQ(raw_sip_peer::message, proxy.read(received)) << log.text();
                ASSERT_EQ(0u, received.find("INVITE ")) << received;
                proxy.send(raw_reply(received, "200 OK",
                                     std::string(unresolvable_headers) +
                                         "Content-Type: application/sdp\r\n",
                                     "v=0\r\n"));
                zel::sip::call_event confirmed;
                ASSERT_TRUE(fixture.events.wait_for(0, zel::sip::call_event::confirmed, confirmed))
                    << log.text();
            } else {
                ASSERT_TRUE(proxy.connect(fixture.stack_port));
                const std::string uri = "sip:ann@127.0.0.1:" + std::to_string(fixture.stack_port);
                const std::string invite = raw_request("INVITE", uri, "incall1",
                                                       std::string(unresolvable_headers) +
                                                           "Content-Type: application/sdp\r\n",
                                                       "v=0\r\n");
                proxy.send(invite);
                ASSERT_EQ(raw_sip_peer::message, proxy.read_final(received)) << log.text();
                ASSERT_EQ(0u, received.find("SIP/2.0 200 ")) << received;
                const std::string to = header_of(received, "To");
                proxy.send("ACK " + uri +
                           " SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch="
                           "z9hG4bKack1\r\nFrom: " +
                           header_of(invite, "From") + "\r\nTo: " + to +
                           "\r\nCall-ID: incall1\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n"
                           "Content-Length: 0\r\n\r\n");
                {
                    std::unique_lock<std::mutex> hold(fixture.events.lock);
                    ASSERT_TRUE(
                        fixture.events.changed.wait_for(hold, std::chrono::seconds(60), [&] {
                            return !fixture.events.events.empty();
                        }));
                    call = fixture.events.events.front().first;
                }
                zel::sip::call_event confirmed;
                ASSERT_TRUE(
                    fixture.events.wait_for(call, zel::sip::call_event::confirmed, confirmed));
            }
            const int reported = placed_by_us ? 0 : call;
            if (placed_by_us) {
                // The ACK came the INVITE's way.
                ASSERT_EQ(raw_sip_peer::message, proxy.read(received)) << log.text();
                EXPECT_EQ(0u, received.find("ACK ")) << received;
            }
            if (proxy_gone)
                proxy.stop_listening();
            const double cpu_before = process_cpu_seconds();
            const auto started = std::chrono::steady_clock::now();
            fixture.stack.hang_up(call);
            zel::sip::call_event ended;
            if (!proxy_gone) {
                ASSERT_EQ(raw_sip_peer::message, proxy.read(received)) << log.text();
                ASSERT_EQ(0u, received.find("BYE ")) << received;
                proxy.send(raw_reply(received, "200 OK"));
                ASSERT_TRUE(fixture.events.wait_for(reported, zel::sip::call_event::ended, ended));
                EXPECT_EQ(200, ended.answer.status);
            } else {
                ASSERT_TRUE(fixture.events.wait_for(reported, zel::sip::call_event::ended, ended));
                EXPECT_GE(ended.answer.status, 400) << ended.answer.phrase;
            }
            const auto took = std::chrono::steady_clock::now() - started;
            std::cout << "[ BYE done after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms ]" << std::endl;
            EXPECT_LT(took, std::chrono::seconds(20));
            // Nothing keeps the process busy afterwards either.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double share = cpu_share_since(cpu_before, started);
            std::cout << "[ CPU share " << share << " ]" << std::endl;
            EXPECT_LT(share, 0.25);
        }
    }
}

namespace {

// Gives the namespace its own resolver files: a name server that cannot be
// reached (no route leaves the namespace) and host names for the loopback.
bool use_private_resolver_files()
{
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("unable to make a mount namespace");
        return false;
    }
    const std::string folder = fresh_folder("resolver");
    const std::string resolv = folder + "resolv.conf";
    const std::string hosts = folder + "hosts";
    std::ofstream(resolv) << "nameserver 10.255.255.1\noptions timeout:1 attempts:1\n";
    std::ofstream(hosts) << "127.0.0.1 localhost sip.elsewhere.test proxy.resolved.test\n";
    for (const auto &pair :
         {std::make_pair(resolv, "/etc/resolv.conf"), std::make_pair(hosts, "/etc/hosts")})
        if (::mount(pair.first.c_str(), pair.second, nullptr, MS_BIND, nullptr) != 0) {
            std::perror(pair.second);
            return false;
        }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!make_private_network({{"link", "set", "lo", "up"}}) || !use_private_resolver_files())
        return 1;
    return RUN_ALL_TESTS();
}

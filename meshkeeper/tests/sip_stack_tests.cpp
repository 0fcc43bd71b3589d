// The SIP stack over real TLS connections on loopback: a second stack answers,
// certificates are made per test.
#include "sip/sip_stack.h"

#include "Certificates.h"
#include "meshkeeper/log_capture.h"
#include "raw_sip_peer.h"
#include "sip_test_support.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using zel::sip::incoming_request;
using zel::sip::registration_event;
using zel::sip::registration_request;
using zel::sip::sip_answer;
using zel::sip::sip_reply;
using zel::sip::sip_stack;
using zel::sip::sip_stack_settings;

namespace {

void write_file(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(phonesim::writeTextFile(path, text, true)) << path;
}

// A stack that answers OPTIONS with the given certificate, and the folder of a
// client that trusts the given authority.
struct tls_pair
{
    sip_stack server;
    sip_stack client;
    std::uint16_t server_port = 0;
    std::uint16_t client_port = 0;
    // The client takes connections too (the server's own requests in a call).
    bool client_listens = false;
    // How long the server lets a connection without an answer stay.
    unsigned stranger_limit_ms = 10000;

    void start(const phonesim::KeyPair &server_identity, const phonesim::KeyPair &trusted,
               const std::string &folder, std::vector<std::string> names = {"127.0.0.1"},
               std::vector<std::string> answered = {})
    {
        const std::string server_folder = fresh_folder(folder + "/server");
        const std::string client_folder = fresh_folder(folder + "/client");
        write_file(server_folder + "agent.pem",
                   server_identity.privateKeyPem + server_identity.certificatePem);
        write_file(server_folder + "cafile.pem", trusted.certificatePem);
        write_file(client_folder + "cafile.pem", trusted.certificatePem);
        if (client_listens)
            write_file(client_folder + "agent.pem",
                       server_identity.privateKeyPem + server_identity.certificatePem);

        std::string error;
        sip_stack_settings answering;
        answering.certificate_folder = server_folder;
        answering.port = server_port = unused_port();
        answering.verify_servers = false;
        answering.answered_methods = std::move(answered);
        answering.stranger_limit_ms = stranger_limit_ms;
        ASSERT_TRUE(server.start(answering, error)) << error;

        sip_stack_settings asking;
        asking.certificate_folder = client_folder;
        asking.port = client_port = unused_port();
        asking.server_names = std::move(names);
        // Far beyond a refusal, which ends the request at once.
        asking.transaction_timeout_ms = 30000;
        ASSERT_TRUE(client.start(asking, error)) << error;
    }

    sip_answer options()
    {
        if (::testing::Test::HasFatalFailure())
            return sip_answer{-1, "not started"};
        std::promise<sip_answer> answered;
        client.send_options("sip:127.0.0.1:" + std::to_string(server_port) + ";transport=tls",
                            [&answered](const sip_answer &answer) { answered.set_value(answer); });
        auto future = answered.get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return sip_answer{-1, "no answer"};
        return future.get();
    }
};

} // namespace

TEST(sip_stack, answers_options_over_verified_tls)
{
    log_capture log;
    const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
    tls_pair pair;
    pair.start(phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}),
               authority, "sip_verified");
    const sip_answer answer = pair.options();
    EXPECT_EQ(200, answer.status) << answer.phrase;
    EXPECT_NE(std::string::npos, log.text().find("OPTIONS sip:127.0.0.1")) << log.text();
}

// A server's certificate passes on its chain, its dates and its names: one of
// the expected names when the client has them, else the address dialled; an
// address only among the IP entries, a name only among the DNS entries. A
// refusal fails the request at once, as a failure of the stack's own.
TEST(sip_stack, server_certificates_are_checked_by_chain_dates_and_names)
{
    const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
    const auto stranger = phonesim::generateCertificateAuthority("Unknown CA");
    const struct
    {
        const char *name;
        phonesim::KeyPair identity;
        phonesim::KeyPair trusted;
        std::vector<std::string> expected; // empty: the address dialled
        const char *refusal;               // nullptr: accepted
    } cases[] = {
        {"address among the IP entries",
         phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}),
         authority,
         {},
         nullptr},
        {"expected name among the DNS entries",
         phonesim::generateSignedBy(authority, "sip.test", {"sip.test"}),
         authority,
         {"sip.test"},
         nullptr},
        {"second of the expected names",
         phonesim::generateSignedBy(authority, "b.test", {"b.test"}),
         authority,
         {"a.test", "b.test"},
         nullptr},
        {"expected name elsewhere",
         phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}),
         authority,
         {"other.example"},
         "hostname mismatch"},
        {"address only as the common name",
         phonesim::generateSignedBy(authority, "127.0.0.1", {}),
         authority,
         {},
         "IP address mismatch"},
        {"other host name",
         phonesim::generateSignedBy(authority, "other.test", {"other.test"}),
         authority,
         {},
         "IP address mismatch"},
        {"unknown authority",
         phonesim::generateSignedBy(stranger, "localhost", {"localhost", "127.0.0.1"}),
         authority,
         {},
         "unable to get local issuer certificate"},
        {"expired",
         phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}, 0),
         authority,
         {},
         "certificate has expired"},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        tls_pair pair;
        pair.start(c.identity, c.trusted, "sip_checked_" + std::to_string(index++), c.expected);
        const sip_answer answer = pair.options();
        if (c.refusal == nullptr) {
            EXPECT_EQ(200, answer.status) << answer.phrase << log.text();
            continue;
        }
        EXPECT_EQ(503, answer.status) << answer.phrase;
        EXPECT_TRUE(answer.local);
        EXPECT_NE(std::string::npos, answer.phrase.find(c.refusal)) << answer.phrase;
        EXPECT_NE(std::string::npos,
                  log.text().find("TLS cert verification result of 127.0.0.1:" +
                                  std::to_string(pair.server_port) + " : " + c.refusal))
            << log.text();
    }
}

// Another process may take the port between its choice and the bind: the
// start fails and may be tried again on another port.
TEST(sip_stack, a_start_on_a_taken_port_fails_and_may_be_tried_again)
{
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(taken, 1));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length));

    const std::string folder = fresh_folder("sip_taken_port");
    sip_stack stack;
    sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.bind_host = "127.0.0.1";
    settings.port = ntohs(address.sin_port);
    std::string error;
    EXPECT_FALSE(stack.start(settings, error));
    EXPECT_FALSE(error.empty());
    settings.port = unused_port();
    EXPECT_TRUE(stack.start(settings, error)) << error;
    ::close(taken);
}

TEST(sip_stack, posted_jobs_run_in_order_on_the_stack_thread)
{
    const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
    tls_pair pair;
    pair.start(phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}),
               authority, "sip_jobs");
    std::promise<std::string> done;
    std::string order;
    for (int i = 0; i < 5; ++i)
        pair.client.post([&, i] {
            EXPECT_TRUE(pair.client.on_stack_thread());
            order += std::to_string(i);
            if (i == 4)
                done.set_value(order);
        });
    EXPECT_FALSE(pair.client.on_stack_thread());
    auto future = done.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("01234", future.get());
    char name[16] = {};
    std::promise<void> named;
    pair.client.post([&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        named.set_value();
    });
    named.get_future().wait();
    EXPECT_STREQ("SIP_MANAGER", name);
}

namespace {

std::string md5_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i)
        out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

std::string header_value(const std::string &text, const std::string &name)
{
    const std::regex line("(^|\\n)" + name + ": *([^\\r\\n]*)", std::regex::icase);
    std::smatch match;
    return std::regex_search(text, match, line) ? match[2].str() : std::string();
}

std::string digest_field(const std::string &authorization, const std::string &field)
{
    const std::regex pattern(field + "=\"?([^\",]*)");
    std::smatch match;
    return std::regex_search(authorization, match, pattern) ? match[1].str() : std::string();
}

// A registrar that challenges, checks the digest answer and grants 120 seconds
// with a Service-Route; it keeps every REGISTER it saw.
struct test_registrar
{
    std::string user, password;
    std::mutex lock;
    std::vector<std::string> seen;

    sip_reply answer(const incoming_request &request)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(request.text);
        }
        const std::string authorization = header_value(request.text, "Authorization");
        const std::string challenge =
            "WWW-Authenticate: Digest realm=\"sip.test\", nonce=\"n0\", algorithm=MD5";
        if (authorization.empty())
            return sip_reply{401, "Unauthorized", challenge};
        const std::string expected =
            md5_hex(md5_hex(user + ":sip.test:" + password) +
                    ":n0:" + md5_hex("REGISTER:" + digest_field(authorization, "uri")));
        if (digest_field(authorization, "username") != user ||
            digest_field(authorization, "response") != expected)
            return sip_reply{403, "Forbidden", {}};
        const std::string contact = header_value(request.text, "Contact");
        if (header_value(request.text, "Expires") == "0" ||
            contact.find("expires=0") != std::string::npos)
            return sip_reply{200, "OK", {}};
        return sip_reply{200, "OK",
                         "Contact: " + contact +
                             ";expires=120\r\nService-Route: <sip:edge.sip.test;lr>"};
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

} // namespace

// A client registered at the test registrar over TLS.
struct registered_pair
{
    // Declared before the stacks, which may still report while they stop.
    test_registrar registrar;
    event_queue events;
    tls_pair pair;
    registration_request request;
    int id = 0;
    // The password the client answers with, when not the registrar's.
    std::string client_password;

    void start(const std::string &folder)
    {
        registrar.user = "ann@example.com";
        registrar.password = "second-text-of-token";
        const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
        pair.server.set_request_handler(
            [this](const incoming_request &incoming) { return registrar.answer(incoming); });
        pair.start(phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}),
                   authority, folder, {"127.0.0.1"}, {"REGISTER"});
        request.address_of_record = "sip:ann%2540example.com@sip.test";
        request.registrar = "sip:127.0.0.1:" + std::to_string(pair.server_port) + ";transport=tls";
        request.contact =
            "<sip:ann%2540example.com@127.0.0.1:5061;transport=tls;pin=WS1;ob>;reg-id=1;"
            "+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000aabbccdd>\"";
        request.expires = 300;
        request.user = registrar.user;
        request.password = client_password.empty() ? registrar.password : client_password;
        id = pair.client.register_binding(request, events.sink());
    }
};

TEST(sip_stack, registers_with_digest_and_outbound_contact_then_unregisters)
{
    log_capture log;
    registered_pair fixture;
    fixture.start("sip_register");
    auto &pair = fixture.pair;
    auto &events = fixture.events;
    const auto &request = fixture.request;

    registration_event registered;
    ASSERT_TRUE(events.wait_for(1, registered)) << log.text();
    EXPECT_EQ(200, registered.answer.status) << registered.answer.phrase;
    EXPECT_FALSE(registered.unregistered);
    EXPECT_EQ(120u, registered.granted_expires);
    ASSERT_EQ(1u, registered.service_routes.size());
    EXPECT_EQ("<sip:edge.sip.test;lr>", registered.service_routes[0]);

    const auto requests = fixture.registrar.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("", header_value(requests[0], "Authorization"));
    EXPECT_EQ(request.contact, header_value(requests[1], "Contact"));
    EXPECT_NE(std::string::npos, header_value(requests[1], "Supported").find("outbound"));
    EXPECT_EQ("300", header_value(requests[1], "Expires"));
    EXPECT_EQ("", header_value(requests[1], "User-Agent"));

    pair.client.unregister_binding(fixture.id);
    registration_event removed;
    ASSERT_TRUE(events.wait_for(2, removed));
    EXPECT_TRUE(removed.unregistered);
    EXPECT_EQ(200, removed.answer.status);

    const std::string logged = log.text();
    EXPECT_NE(std::string::npos, logged.find("[----------]"));
    EXPECT_EQ(std::string::npos, logged.find(fixture.registrar.password));
    EXPECT_EQ(std::string::npos, logged.find("response="));
    EXPECT_EQ(std::string::npos, logged.find("nonce="));
}

TEST(sip_stack, reports_a_registrar_that_went_as_a_lost_connection_then_a_failure)
{
    registered_pair fixture;
    fixture.start("sip_dropped");
    registration_event event;
    ASSERT_TRUE(fixture.events.wait_for(1, event));
    ASSERT_EQ(200, event.answer.status);
    fixture.pair.server.stop();
    ASSERT_TRUE(fixture.events.wait_for(2, event));
    EXPECT_TRUE(event.connection_lost);
    // The library's REGISTER on a new connection finds nobody.
    ASSERT_TRUE(fixture.events.wait_for(3, event));
    EXPECT_FALSE(event.connection_lost);
    EXPECT_GE(event.answer.status, 400);
    EXPECT_FALSE(event.unregistered);
}

// The registrar closes the connection a registration was made over: the loss
// is reported at once, and the library registers again on a new connection.
TEST(sip_stack, a_registration_whose_connection_closes_is_reported_and_made_again)
{
    log_capture log;
    const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
    raw_sip_peer registrar;
    ASSERT_TRUE(registrar.listen(
        phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"})));
    const std::string folder = fresh_folder("sip_flow_closed");
    write_file(folder + "cafile.pem", authority.certificatePem);
    event_queue events;
    sip_stack stack;
    sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.port = unused_port();
    std::string error;
    ASSERT_TRUE(stack.start(settings, error)) << error;
    registration_request request;
    request.address_of_record = "sip:ann@sip.test";
    request.registrar = "sip:127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tls";
    request.contact = "<sip:ann@127.0.0.1:5061;transport=tls;ob>;reg-id=1;"
                      "+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000aabbccdd>\"";
    stack.register_binding(request, events.sink());

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("connection " + std::to_string(round));
        ASSERT_TRUE(registrar.accept());
        std::string sent;
        ASSERT_EQ(raw_sip_peer::message, registrar.read(sent)) << log.text();
        ASSERT_EQ(0u, sent.find("REGISTER ")) << sent;
        registrar.send(raw_reply(sent, "200 OK",
                                 "Contact: " + header_of(sent, "Contact") +
                                     ";expires=300\r\nRequire: outbound\r\n"));
        registration_event registered;
        ASSERT_TRUE(events.wait_for(static_cast<std::size_t>(2 * round - 1), registered));
        EXPECT_EQ(200, registered.answer.status);
        EXPECT_FALSE(registered.connection_lost);
        if (round == 2)
            break;
        registrar.close();
        registration_event lost;
        ASSERT_TRUE(events.wait_for(2, lost));
        EXPECT_TRUE(lost.connection_lost);
    }
    EXPECT_EQ(2, registrar.accepted());
}

// OPTIONS from anyone who reaches the listener: what the stack takes and
// supports, and nothing of its accounts, even once one is registered.
TEST(sip_stack, options_are_answered_with_the_capabilities_and_no_account_data)
{
    registered_pair fixture;
    fixture.pair.client_listens = true;
    fixture.start("sip_options_answer");
    registration_event registered;
    ASSERT_TRUE(fixture.events.wait_for(1, registered));
    ASSERT_EQ(200, registered.answer.status);

    raw_sip_peer asker;
    ASSERT_TRUE(asker.connect(fixture.pair.client_port));
    asker.send(raw_request("OPTIONS", "sip:127.0.0.1:" + std::to_string(fixture.pair.client_port),
                           "options1"));
    std::string answer;
    ASSERT_EQ(raw_sip_peer::message, asker.read(answer));
    EXPECT_EQ(0u, answer.find("SIP/2.0 200 OK\r\n")) << answer;
    EXPECT_EQ("presence, message-summary, refer", header_of(answer, "Allow-Events"));
    EXPECT_EQ("timer, 100rel, replaces, norefersub", header_of(answer, "Supported"));
    EXPECT_EQ("application/sdp", header_of(answer, "Accept"));
    EXPECT_EQ("INVITE, ACK, BYE, CANCEL, OPTIONS, PRACK, UPDATE", header_of(answer, "Allow"));
    EXPECT_EQ("", header_of(answer, "User-Agent"));
    // The registered Contact carries the account's user and the pin: neither shows.
    EXPECT_EQ("<sip:127.0.0.1:" + std::to_string(fixture.pair.client_port) + ";transport=tls>",
              header_of(answer, "Contact"));
    EXPECT_EQ(std::string::npos, answer.find("pin=")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("example.com")) << answer;
}

TEST(sip_stack, reports_the_refusal_of_a_wrong_password)
{
    registered_pair fixture;
    fixture.client_password = "not-the-token";
    fixture.start("sip_wrong_password");
    registration_event event;
    ASSERT_TRUE(fixture.events.wait_for(1, event));
    EXPECT_EQ(403, event.answer.status);
}

TEST(sip_stack, masks_every_authentication_line)
{
    const struct
    {
        const char *text;
        const char *masked;
    } cases[] = {
        {"REGISTER sip:r SIP/2.0\r\nAuthorization: Digest username=\"a\", response=\"x\"\r\nCSeq: "
         "2\r\n",
         "REGISTER sip:r SIP/2.0\r\n[----------]\r\nCSeq: 2\r\n"},
        {"   WWW-Authenticate: Digest realm=\"r\"\n   Via: x", "   [----------]\n   Via: x"},
        {"proxy-authenticate: Digest nonce=1\nPROXY-AUTHORIZATION: Digest x",
         "[----------]\n[----------]"},
        {"X-Authorization: kept\nAuthorization-Info: kept",
         "X-Authorization: kept\nAuthorization-Info: kept"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.masked, zel::sip::mask_authentication_lines(c.text)) << c.text;
}

namespace {

// A client stack calling a server stack whose handler answers every INVITE
// with the status the test sets and echoes the offer's body back.
struct call_pair
{
    // Declared before the stacks, which may still report while they stop.
    call_log placed, taken;
    std::mutex lock;
    std::vector<zel::sip::incoming_call> invites;
    std::vector<int> invite_ids;
    int status = 200;
    tls_pair pair;

    void start(const std::string &folder)
    {
        pair.server.set_call_handler(
            [this](int id, const zel::sip::incoming_call &call) {
                std::lock_guard<std::mutex> hold(lock);
                invites.push_back(call);
                invite_ids.push_back(id);
                zel::sip::call_reply reply;
                reply.answer = {status, status == 200 ? "OK" : "Declined"};
                if (status == 200) {
                    reply.content_type = call.content_type;
                    reply.body = "answer to " + call.body;
                }
                return reply;
            },
            [this](int call, const zel::sip::call_event &event) { taken.add(call, event); });
        const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
        pair.client_listens = true;
        pair.start(phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"}),
                   authority, folder);
    }

    int call()
    {
        zel::sip::call_request request;
        request.target =
            "sip:PIN1@127.0.0.1:" + std::to_string(pair.server_port) + ";transport=tls";
        request.from = "sip:me@127.0.0.1";
        request.content_type = "application/vnd.zel.P2P.v1+json";
        request.body = "{\"offer\":\"v=0\r\n\"}";
        return pair.client.place_call(
            request, [this](const zel::sip::call_event &event) { placed.add(0, event); });
    }
};

} // namespace

TEST(sip_stack, calls_carry_their_bodies_and_end_with_a_bye_from_either_side)
{
    log_capture log;
    for (const bool caller_hangs_up : {true, false}) {
        SCOPED_TRACE(caller_hangs_up ? "caller hangs up" : "callee hangs up");
        call_pair fixture;
        fixture.start(caller_hangs_up ? "sip_call_caller" : "sip_call_callee");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const int call = fixture.call();
        zel::sip::call_event answered, confirmed, ended;
        ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::answered, answered));
        EXPECT_EQ(200, answered.answer.status);
        EXPECT_EQ("application/vnd.zel.P2P.v1+json", answered.content_type);
        EXPECT_EQ("answer to {\"offer\":\"v=0\r\n\"}", answered.body);
        EXPECT_FALSE(answered.call_id.empty());
        ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::confirmed, confirmed));
        {
            std::lock_guard<std::mutex> hold(fixture.lock);
            ASSERT_EQ(1u, fixture.invites.size());
            EXPECT_EQ("{\"offer\":\"v=0\r\n\"}", fixture.invites[0].body);
            EXPECT_EQ(answered.call_id, fixture.invites[0].call_id);
            EXPECT_NE(std::string::npos, fixture.invites[0].request_uri.find("sip:PIN1@"));
        }
        int taken_call = 0;
        {
            std::unique_lock<std::mutex> hold(fixture.taken.lock);
            ASSERT_TRUE(fixture.taken.changed.wait_for(
                hold, std::chrono::seconds(60), [&] { return !fixture.taken.events.empty(); }));
            taken_call = fixture.taken.events.front().first;
        }
        ASSERT_TRUE(fixture.taken.wait_for(taken_call, zel::sip::call_event::confirmed, confirmed));
        if (caller_hangs_up)
            fixture.pair.client.hang_up(call);
        else
            fixture.pair.server.hang_up(taken_call);
        ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::ended, ended)) << log.text();
        ASSERT_TRUE(fixture.taken.wait_for(taken_call, zel::sip::call_event::ended, ended));
    }
}

// A handler that cannot answer at once leaves the call ringing; the answer
// given later from another thread reaches the caller.
TEST(sip_stack, a_call_left_ringing_is_answered_later)
{
    call_pair fixture;
    fixture.status = 0;
    fixture.start("sip_call_later");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fixture.call();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> hold(fixture.lock);
        return !fixture.invite_ids.empty();
    }));
    int taken = 0;
    {
        std::lock_guard<std::mutex> hold(fixture.lock);
        taken = fixture.invite_ids.front();
    }
    zel::sip::call_reply reply;
    reply.answer = {200, "OK"};
    reply.content_type = "application/sdp";
    reply.body = "v=0\r\n";
    std::thread([&] { fixture.pair.server.answer_call(taken, reply); }).join();
    zel::sip::call_event answered;
    ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::answered, answered));
    EXPECT_EQ(200, answered.answer.status);
    EXPECT_EQ("v=0\r\n", answered.body);
    zel::sip::call_event confirmed;
    EXPECT_TRUE(fixture.taken.wait_for(taken, zel::sip::call_event::confirmed, confirmed));
}

TEST(sip_stack, a_refused_call_ends_with_the_refusal)
{
    call_pair fixture;
    fixture.status = 603;
    fixture.start("sip_call_refused");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fixture.call();
    zel::sip::call_event answered, ended;
    ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::answered, answered));
    EXPECT_EQ(603, answered.answer.status);
    ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::ended, ended));
    EXPECT_EQ(603, ended.answer.status);
    EXPECT_EQ("Declined", ended.answer.phrase);
}

// Requests that cannot be read whole, or whose headers are broken, sent to the
// listener while a call is up: each gets 400, or its connection closes within
// the stranger limit; the call goes on and ends with a BYE.
TEST(sip_stack, malformed_requests_get_400_or_a_closed_connection_and_calls_go_on)
{
    log_capture log;
    call_pair fixture;
    fixture.pair.stranger_limit_ms = 1500;
    fixture.start("sip_malformed");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int call = fixture.call();
    zel::sip::call_event confirmed, ended;
    ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::confirmed, confirmed));

    const std::string uri = "sip:127.0.0.1:" + std::to_string(fixture.pair.server_port);
    const std::string whole = raw_request("OPTIONS", uri, "malformed");
    // The whole request with one piece of it replaced.
    const auto with = [&whole](const std::string &piece, const std::string &instead) {
        std::string text = whole;
        return text.replace(text.find(piece), piece.size(), instead);
    };
    const struct
    {
        const char *name;
        std::string bytes;
        bool answered; // 400, else the connection closes
    } cases[] = {
        {"a request line alone", "OPTIONS " + uri + " SIP/2.0\r\n\r\n", false},
        {"a NUL byte in a header",
         with("Call-ID: malformed", std::string("Call-ID: mal\0formed", 19)), false},
        {"an unfinished body",
         with("Content-Length: 0\r\n\r\n", "Content-Length: 100\r\n\r\nv=0\r\n"), false},
        {"a header line without its end", "OPTIONS " + uri + " SIP/2.0\r\nVia: SIP/2.0/TLS", false},
        {"no request line", "HELLO\r\n\r\n", false},
        {"binary bytes", std::string("\x16\x03\x01\x00\x05\xff\xfe\r\n\r\n", 11), false},
        {"a From header that does not parse",
         with("From: <sip:asker@127.0.0.1>", "From: garbage<<"), true},
        {"a CSeq without a number", with("CSeq: 1", "CSeq: x"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        raw_sip_peer stranger;
        ASSERT_TRUE(stranger.connect(fixture.pair.server_port));
        ASSERT_TRUE(stranger.send(c.bytes));
        std::string answer;
        const auto outcome = stranger.read(answer);
        if (c.answered) {
            ASSERT_EQ(raw_sip_peer::message, outcome);
            EXPECT_EQ(0u, answer.find("SIP/2.0 400 ")) << answer;
        } else
            EXPECT_EQ(raw_sip_peer::closed, outcome) << answer;
    }

    fixture.pair.client.hang_up(call);
    ASSERT_TRUE(fixture.placed.wait_for(0, zel::sip::call_event::ended, ended)) << log.text();
    EXPECT_EQ(200, ended.answer.status);
}

// A re-INVITE without an offer asks the stack for one: it offers its last body
// of the call, without asking the application; without an offer handler a new
// offer is refused with 488 and the call goes on.
TEST(sip_stack, offers_inside_a_call_without_a_handler)
{
    log_capture log;
    call_pair fixture;
    fixture.start("sip_reinvite");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    raw_sip_peer caller;
    ASSERT_TRUE(caller.connect(fixture.pair.server_port));
    const std::string uri = "sip:PIN1@127.0.0.1:" + std::to_string(fixture.pair.server_port);
    const std::string typed = "Contact: <sip:caller@127.0.0.1:5999;transport=tls>\r\n"
                              "Content-Type: application/vnd.zel.P2P.v1+json\r\n";
    const std::string invite = raw_request("INVITE", uri, "reinvite", typed, "first offer");
    ASSERT_TRUE(caller.send(invite));
    std::string accepted;
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(accepted)) << log.text();
    ASSERT_EQ(0u, accepted.find("SIP/2.0 200 ")) << accepted;
    caller.send(raw_in_dialog("ACK", invite, accepted, 1));

    ASSERT_TRUE(caller.send(raw_in_dialog("INVITE", invite, accepted, 2, typed)));
    std::string offered;
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(offered)) << log.text();
    EXPECT_EQ(0u, offered.find("SIP/2.0 200 ")) << offered;
    EXPECT_EQ("answer to first offer", offered.substr(offered.find("\r\n\r\n") + 4));
    caller.send(raw_in_dialog("ACK", invite, accepted, 2));

    ASSERT_TRUE(caller.send(raw_in_dialog("INVITE", invite, accepted, 3, typed, "second offer")));
    std::string refused;
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(refused)) << log.text();
    EXPECT_EQ(0u, refused.find("SIP/2.0 488 ")) << refused;
    caller.send(raw_in_dialog("ACK", invite, accepted, 3));

    ASSERT_TRUE(caller.send(raw_in_dialog("BYE", invite, accepted, 4)));
    std::string ended;
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(ended)) << log.text();
    EXPECT_EQ(0u, ended.find("SIP/2.0 200 ")) << ended;
}

// A proxy forks our INVITE and two branches answer 2xx: the call goes on with
// the first; the second dialog is acknowledged and ended with a BYE at once.
TEST(sip_stack, a_second_2xx_of_a_forked_invite_is_ended_with_a_bye)
{
    log_capture log;
    const auto authority = phonesim::generateCertificateAuthority("Test SIP CA");
    raw_sip_peer proxy;
    ASSERT_TRUE(proxy.listen(
        phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"})));
    const std::string folder = fresh_folder("sip_forked");
    write_file(folder + "cafile.pem", authority.certificatePem);
    call_log events;
    sip_stack stack;
    sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.port = unused_port();
    std::string error;
    ASSERT_TRUE(stack.start(settings, error)) << error;
    zel::sip::call_request request;
    request.target = "sip:phone@sip.test";
    request.route = "<sip:127.0.0.1:" + std::to_string(proxy.port()) + ";transport=tls;lr>";
    request.from = "sip:ann@sip.test";
    request.content_type = "application/sdp";
    request.body = "v=0\r\n";
    const int call = stack.place_call(
        request, [&events](const zel::sip::call_event &event) { events.add(0, event); });
    ASSERT_TRUE(proxy.accept());
    std::string invite;
    ASSERT_EQ(raw_sip_peer::message, proxy.read(invite)) << log.text();
    // Both branches answer through the proxy, which stays on the route.
    const std::string record_route =
        "Record-Route: <sip:127.0.0.1:" + std::to_string(proxy.port()) + ";transport=tls;lr>\r\n";
    const auto answer_from = [&](const std::string &tag) {
        std::string reply = raw_reply(invite, "200 OK",
                                      record_route + "Contact: <sip:" + tag +
                                          "@127.0.0.1:5999;transport=tls>\r\n"
                                          "Content-Type: application/sdp\r\n",
                                      "v=0\r\n");
        return reply.replace(reply.find(";tag=peer1"), 10, ";tag=" + tag);
    };
    proxy.send(answer_from("first"));
    std::string received;
    ASSERT_EQ(raw_sip_peer::message, proxy.read(received)) << log.text();
    EXPECT_EQ(0u, received.find("ACK sip:first@")) << received;
    proxy.send(answer_from("second"));
    for (const char *expected : {"ACK sip:second@", "BYE sip:second@"}) {
        ASSERT_EQ(raw_sip_peer::message, proxy.read(received)) << log.text();
        ASSERT_EQ(0u, received.find(expected)) << received;
        EXPECT_NE(std::string::npos, header_of(received, "To").find("tag=second"));
    }
    proxy.send(raw_reply(received, "200 OK"));
    // The first call is untouched.
    stack.hang_up(call);
    ASSERT_EQ(raw_sip_peer::message, proxy.read(received)) << log.text();
    EXPECT_EQ(0u, received.find("BYE sip:first@")) << received;
    proxy.send(raw_reply(received, "200 OK"));
    zel::sip::call_event ended;
    ASSERT_TRUE(events.wait_for(0, zel::sip::call_event::ended, ended));
    EXPECT_EQ(200, ended.answer.status);
}

// An INVITE that replaces a call: taken, it ends the call it replaces with a
// BYE; one naming no call of ours gets 481 before the handler.
TEST(sip_stack, a_call_that_replaces_another_ends_it)
{
    log_capture log;
    call_pair fixture;
    fixture.start("sip_replaces");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    raw_sip_peer caller;
    ASSERT_TRUE(caller.connect(fixture.pair.server_port));
    const std::string uri = "sip:PIN1@127.0.0.1:" + std::to_string(fixture.pair.server_port);
    const std::string typed = "Contact: <sip:caller@127.0.0.1:5999;transport=tls>\r\n"
                              "Content-Type: application/vnd.zel.P2P.v1+json\r\n";
    const std::string invite = raw_request("INVITE", uri, "replaced", typed, "first offer");
    ASSERT_TRUE(caller.send(invite));
    std::string accepted;
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(accepted)) << log.text();
    ASSERT_EQ(0u, accepted.find("SIP/2.0 200 ")) << accepted;
    caller.send(raw_in_dialog("ACK", invite, accepted, 1));

    std::string answer;
    caller.send(raw_request("INVITE", uri, "stray",
                            typed + "Replaces: nosuch;to-tag=a;from-tag=b\r\n", "stray offer"));
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(answer)) << log.text();
    EXPECT_EQ(0u, answer.find("SIP/2.0 481 ")) << answer;

    std::string to_tag = header_of(accepted, "To");
    to_tag = to_tag.substr(to_tag.find("tag=") + 4);
    caller.send(raw_request(
        "INVITE", uri, "replacing",
        typed + "Replaces: replaced;to-tag=" + to_tag + ";from-tag=areplaced\r\n", "second offer"));
    ASSERT_EQ(raw_sip_peer::message, caller.read_final(answer)) << log.text();
    EXPECT_EQ(0u, answer.find("SIP/2.0 200 ")) << answer;
    EXPECT_EQ("replacing", header_of(answer, "Call-ID"));
    std::string bye;
    ASSERT_EQ(raw_sip_peer::message, caller.read(bye)) << log.text();
    EXPECT_EQ(0u, bye.find("BYE ")) << bye;
    EXPECT_EQ("replaced", header_of(bye, "Call-ID"));
    caller.send(raw_reply(bye, "200 OK"));
    {
        std::lock_guard<std::mutex> hold(fixture.lock);
        ASSERT_EQ(2u, fixture.invites.size());
        EXPECT_NE(0, fixture.invites[1].replaces);
    }
}

// A SIP account's identity, route set, Contact and registration state machine,
// driven through a host whose timers, clock, random source and registrar
// answers the test controls.
#include "sip/sip_account.h"

#include "manual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace zel::sip;

namespace {

// Stands in for everything outside the account. It records requests and stores callbacks, but
// nothing happens by itself: timers run only through fire_next and registrar answers come only
// through answer, so each test fixes the exact order of events.
struct test_host : account_host
{
    // One registration session. Entries are marked and never erased, so a test can still inspect a
    // dropped session or deliver a late answer to it.
    struct binding
    {
        registration_request request;
        std::function<void(const registration_event &)> on_event;
        int refreshes = 0;
        bool dropped = false;
        // Set by unregister_binding and copied into later events, which lets the account tell the
        // answer to an un-REGISTER from that to a REGISTER.
        bool unregistering = false;
    };
    // due decides which timer runs first, on the manual clock; delay keeps the requested time for
    // the checks.
    struct timer
    {
        int id;
        std::chrono::system_clock::time_point due;
        std::chrono::milliseconds delay;
        std::function<void()> job;
    };

    manual_clock &clock;
    std::map<int, binding> bindings;
    int next_binding = 1;
    std::vector<timer> timers;
    int next_timer = 1;
    // 10000 gives delays without jitter from 10 s on, and 0 ms below.
    std::uint32_t random_value = 10000;
    // The completion callbacks of token requests, oldest first. A request stays open until the
    // test calls its entry.
    std::vector<std::function<void(const account_token &)>> token_requests;
    std::vector<std::pair<std::string, std::string>> credential_updates;
    int started = 0;
    int state_changes = 0;
    std::string watched; // the host whose route is followed

    explicit test_host(manual_clock &c) : clock(c) {}

    // Returns the id before any answer exists, so the account is never called back from inside its
    // own request. Ids count up from 1.
    int register_binding(const registration_request &request,
                         std::function<void(const registration_event &)> on_event) override
    {
        const int id = next_binding++;
        bindings[id] = binding{request, std::move(on_event)};
        return id;
    }
    // at() throws for an id that was never handed out, so a wrong id from the account fails the
    // test instead of quietly creating an entry.
    void refresh_binding(int id) override { ++bindings.at(id).refreshes; }
    void unregister_binding(int id) override { bindings.at(id).unregistering = true; }
    void drop_binding(int id) override { bindings.at(id).dropped = true; }
    void update_binding_credentials(int, const std::string &user,
                                    const std::string &password) override
    {
        credential_updates.emplace_back(user, password);
    }
    // Only "tls" has a local address. The refusal for other transports is what makes the sctp
    // proxy below end in unsupported_transport. The host and port returned here reappear in each
    // expected Contact.
    bool local_address(const std::string &transport, std::string &host,
                       std::uint16_t &port) override
    {
        if (transport != "tls")
            return false;
        host = "192.0.2.10";
        port = 5071;
        return true;
    }
    std::string host_name() override { return "desk"; }
    int start_timer(std::chrono::milliseconds delay, std::function<void()> job) override
    {
        timers.push_back(timer{next_timer, clock.now() + delay, delay, std::move(job)});
        return next_timer++;
    }
    // An unknown id, such as that of a timer that has already run, is ignored.
    void cancel_timer(int id) override
    {
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [id](const timer &t) { return t.id == id; }),
                     timers.end());
    }
    std::uint32_t random() override { return random_value; }
    void watch_route(int, const std::string &host) override { watched = host; }
    void stop_route_watch(int) override { watched.clear(); }
    int abort_calls(int, const std::string &) override { return 0; }
    void registration_started(int, bool) override { ++started; }
    void registration_state_changed(int) override { ++state_changes; }

    // The delay of the only pending timer, in milliseconds (-1: none pending).
    long long pending_delay() const
    {
        // Two or more timers give -1 as well, so a check of the delay also fails when an earlier
        // timer was not cancelled.
        return timers.size() == 1 ? timers.front().delay.count() : -1;
    }
    // Moves the clock to the earliest timer and runs it.
    void fire_next()
    {
        ASSERT_FALSE(timers.empty());
        auto first = std::min_element(timers.begin(), timers.end(),
                                      [](const timer &a, const timer &b) { return a.due < b.due; });
        // The timer is copied and erased before its job runs. The job may start or cancel timers,
        // which would invalidate the iterator, and afterwards pending_delay should see only what
        // the job started.
        const timer due = *first;
        timers.erase(first);
        // The clock never moves backwards when the timer is already due. It advances in whole
        // seconds, so delays used with this function should be whole seconds too.
        if (due.due > clock.now())
            clock.advance(std::chrono::duration_cast<std::chrono::seconds>(due.due - clock.now()));
        due.job();
    }
    // The session registered most recently, which after a failed REGISTER and its retry is the new
    // one. Throws if nothing was registered.
    binding &last() { return bindings.at(next_binding - 1); }
    void answer(int id, int status, unsigned granted = 300, bool outbound = true,
                std::vector<std::string> routes = {})
    {
        registration_event event;
        event.answer = sip_answer{status, "Phrase"};
        // Only a 2xx answer grants a lifetime; for other codes the argument is ignored.
        event.granted_expires = status >= 200 && status < 300 ? granted : 0;
        event.outbound_required = outbound;
        event.service_routes = std::move(routes);
        event.unregistered = bindings.at(id).unregistering;
        // Works for dropped sessions too. The handler may register a new binding while it runs,
        // because inserting into a std::map leaves references to its other elements valid.
        bindings.at(id).on_event(event);
    }
    void answer_last(int status, unsigned granted = 300, bool outbound = true,
                     std::vector<std::string> routes = {})
    {
        answer(next_binding - 1, status, granted, outbound, std::move(routes));
    }
};

// The base configuration from which tests change single fields. In the user part, %25 is an
// escaped percent sign, so "ann%2540example.com" decodes once to "ann%40example.com". The
// expectations show that the account keeps it as written.
sip_account_config account_config()
{
    sip_account_config config;
    config.id = "sip:ann%2540example.com@realm.test";
    config.registrar_uri = "sip:registrar.test:5061;transport=tls";
    config.proxies = {"sip:proxy.test:5061;transport=tls;lr"};
    config.contact_uri_parameters = ";pin=WS1";
    config.credentials = {
        sip_credential{"realm.test", "digest", "ann@example.com", "secret-1", "token-1"}};
    return config;
}

// Member order matters. The host refers to the clock and the account to the host, and destruction
// in reverse order lets the account go while both still exist.
struct account_fixture : ::testing::Test
{
    scoped_manual_clock clock;
    test_host host{*clock};
    std::shared_ptr<sip_account> account;

    std::shared_ptr<sip_account> make(const sip_account_config &config,
                                      sip_account::token_source tokens = nullptr)
    {
        // The default source just stores the completion callback, so a token request stays
        // unanswered until the test answers it.
        if (!tokens)
            tokens = [this](std::function<void(const account_token &)> done) {
                host.token_requests.push_back(std::move(done));
            };
        return std::make_shared<sip_account>(host, 2, config, std::move(tokens));
    }
    // Releases the previous account but does not reset the host, so bindings, token requests and
    // counters from earlier calls in the same test remain. Tests that start twice therefore use
    // last() or back().
    void start(const sip_account_config &config = account_config())
    {
        account = make(config);
        ASSERT_EQ(0, account->initialize());
        ASSERT_EQ(0, account->set_registration(true));
    }
    // Seconds since the epoch on the manual clock, the unit in which credential_expiry is given.
    long long now() { return std::chrono::system_clock::to_time_t((*clock).now()); }
};

TEST_F(account_fixture, identity_and_route_set_from_the_configuration)
{
    // The same unsupported scheme gives different codes depending on its place: invalid_scheme for
    // the registrar, invalid_argument for a proxy. A tel identity without registrar or proxy is
    // valid.
    const struct
    {
        const char *id;
        const char *registrar;
        const char *proxy;
        int status;
    } cases[] = {
        {"sip:ann@realm.test", "sip:reg.test:5061;transport=tls", "sip:p.test;transport=tls", 0},
        {"<tel:+4912345>", "", "", 0},
        {"not a uri at all", "", "", status::invalid_uri},
        {"sip:ann@realm.test", "http://reg.test/", "", status::invalid_scheme},
        {"sip:ann@realm.test", "", "http://proxy.test/", status::invalid_argument},
    };
    for (const auto &c : cases) {
        auto config = account_config();
        config.id = c.id;
        config.registrar_uri = c.registrar;
        // An empty string stands for no proxy at all, not for a list holding one empty URI.
        config.proxies =
            c.proxy[0] != '\0' ? std::vector<std::string>{c.proxy} : std::vector<std::string>{};
        auto made = make(config);
        EXPECT_EQ(c.status, made->initialize()) << c.id << " " << c.registrar << " " << c.proxy;
        EXPECT_EQ(c.status == 0, made->is_valid()) << c.id;
    }

    auto config = account_config();
    config.id = "\"Ann\" <sip:ann%2540example.com@realm.test>";
    auto named = make(config);
    ASSERT_EQ(0, named->initialize());
    EXPECT_EQ("Ann", named->display_name());
    EXPECT_EQ("ann%2540example.com", named->user_part());
    EXPECT_EQ("realm.test", named->server_domain());
    EXPECT_EQ(5061, named->server_port());
    ASSERT_EQ(1u, named->route_set().size());
    EXPECT_EQ("<sip:proxy.test:5061;transport=tls;lr>", named->route_set().front());

    // A proxy without "lr" gets it; an unknown transport gives no Contact.
    config.proxies = {"sip:proxy.test:5061;transport=sctp"};
    auto odd = make(config);
    // The unknown transport does not stop initialization; it shows only when a Contact needs a
    // local address.
    ASSERT_EQ(0, odd->initialize());
    EXPECT_EQ("<sip:proxy.test:5061;transport=sctp;lr>", odd->route_set().front());
    std::string contact;
    EXPECT_EQ(status::unsupported_transport, odd->create_uac_contact("sip:x@realm.test", contact));

    config.proxies.clear();
    auto direct = make(config);
    ASSERT_EQ(0, direct->initialize());
    // With no proxy the target itself must say where to go. A tel URI names no host, so there is
    // no route, whereas the sips URI below implies TLS and gets a Contact.
    EXPECT_EQ(status::no_route_set, direct->create_uac_contact("tel:+4912345", contact));
    ASSERT_EQ(0, direct->create_uac_contact("sips:x@realm.test", contact));
    EXPECT_EQ("\"Ann\" <sip:ann%2540example.com@192.0.2.10:5071;transport=tls;pin=WS1;ob>",
              contact);
}

TEST_F(account_fixture, registers_with_the_outbound_contact_and_follows_service_routes)
{
    start();
    ASSERT_EQ(1u, host.bindings.size());
    // The reference stays valid while later sessions are added, since map entries do not move and
    // the host erases none.
    const auto &request = host.last().request;
    EXPECT_EQ("sip:ann%2540example.com@realm.test", request.address_of_record);
    EXPECT_EQ("sip:registrar.test:5061;transport=tls", request.registrar);
    EXPECT_EQ("<sip:proxy.test:5061;transport=tls;lr>", request.route);
    const std::string contact =
        "<sip:ann%2540example.com@192.0.2.10:5071;transport=tls;pin=WS1;ob>";
    // The REGISTER carries the plain contact plus reg-id and instance. The same string without
    // these two is expected at the end, once the registrar has turned out not to support outbound.
    EXPECT_EQ(contact + ";reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000" +
                  "c7923800>\"",
              request.contact);
    EXPECT_TRUE(request.outbound);
    EXPECT_EQ("ann@example.com", request.user);
    EXPECT_EQ("secret-1", request.password);
    EXPECT_EQ(300u, request.expires);
    EXPECT_FALSE(account->is_registered());

    host.answer_last(200, 300, true, {"<sip:sr1.test;lr>", "<sip:sr2.test;lr>"});
    EXPECT_TRUE(account->is_registered());
    EXPECT_EQ(sip_account::outbound_active, account->outbound_status());
    // The configured proxy stays first, followed by the two service routes from the answer.
    EXPECT_EQ(3u, account->route_set().size());
    EXPECT_TRUE(host.timers.empty()); // nua refreshes by itself; no retry pending

    // A refresh's routes replace the earlier ones; nine leave them as they were.
    host.answer_last(200, 300, true, {"<sip:sr3.test;lr>"});
    EXPECT_EQ(
        (std::vector<std::string>{"<sip:proxy.test:5061;transport=tls;lr>", "<sip:sr3.test;lr>"}),
        account->route_set());
    // The list of nine is ignored as a whole rather than shortened: the proxy and the single route
    // from the previous answer remain.
    host.answer_last(200, 300, true, std::vector<std::string>(9, "<sip:sr.test;lr>"));
    EXPECT_EQ(2u, account->route_set().size());

    // A registrar without outbound: later registrations use the plain contact.
    host.answer_last(200, 300, false);
    EXPECT_EQ(sip_account::outbound_unavailable, account->outbound_status());
    EXPECT_EQ(contact, account->registration_contact());
}

TEST_F(account_fixture, retries_grow_and_are_capped_after_retried_answers)
{
    // The delay (ms) before each retry, after the given failure's answer.
    const auto delays_after = [this](int code, int failures) {
        start();
        std::vector<long long> delays;
        for (int i = 0; i < failures; ++i) {
            // The answer schedules the retry, its delay is read while pending, and firing it
            // creates the session that the next round answers. The failed session is dropped, so
            // each retry is a new binding.
            host.answer_last(code);
            delays.push_back(host.pending_delay());
            EXPECT_TRUE(host.last().dropped);
            host.fire_next();
        }
        return delays;
    };
    // With 5000, a delay of 10 s or more becomes that delay minus 10 s plus 5 s, so 30 s gives 25
    // s and 300 s gives 295 s.
    host.random_value = 5000;
    const auto delays = delays_after(503, 70);
    EXPECT_EQ(5000, delays[0]);    // 0 s, spread over 0 to 10 s
    EXPECT_EQ(10000, delays[1]);   // 15 s - 10 s + 5 s
    EXPECT_EQ(10000, delays[3]);   // attempt 3: 15 s
    EXPECT_EQ(25000, delays[6]);   // attempt 6: 30 s
    EXPECT_EQ(295000, delays[60]); // 300 s cap
    EXPECT_EQ(295000, delays[69]);
    EXPECT_FALSE(account->is_registered());
    // Each retry is a fresh REGISTER with the contact made again.
    EXPECT_EQ(71u, host.bindings.size());

    host.random_value = 10000;
    // With 10000 the delays appear without jitter. The values fit 5 s per attempt with a higher
    // cap than for 503: 60 x 5 = 300 s, 180 x 5 = 900 s, and attempt 199 would give 995 s but
    // stays at 900 s.
    const auto after_403 = delays_after(403, 200);
    EXPECT_EQ(300000, after_403[60]);
    EXPECT_EQ(900000, after_403[180]);
    EXPECT_EQ(900000, after_403[199]);

    // A success clears the attempts: the next failure starts over.
    host.answer_last(200);
    host.answer_last(503);
    // A base below 10 s with 10000 gives 0 ms. An attempt count left over from the 200 failures
    // would show up as a long delay here.
    EXPECT_EQ(0, host.pending_delay());
}

TEST_F(account_fixture, a_rejected_credential_is_not_retried)
{
    start();
    // A 401 ends the session for good: no timer is left, the contact is emptied and the client is
    // gone. Only the code stays readable.
    host.answer_last(401);
    EXPECT_TRUE(host.timers.empty());
    EXPECT_TRUE(host.last().dropped);
    EXPECT_FALSE(account->has_registration_client());
    EXPECT_TRUE(account->contact().empty());
    EXPECT_EQ(401, account->last_registration_code());
    // With no session left there is nothing to withdraw, which is reported as an error rather than
    // ignored.
    EXPECT_EQ(status::invalid_operation, account->set_registration(false));

    // An answer from a session the account has dropped changes nothing.
    account->set_registration(true);
    // Id 1 is the session dropped after the 401, and the account now waits for id 2. A late 200
    // for the old one must not mark it as registered.
    host.answer(1, 200);
    EXPECT_FALSE(account->is_registered());
    host.answer_last(200);
    EXPECT_TRUE(account->is_registered());
}

TEST_F(account_fixture, credential_renewal_follows_the_token_expiry)
{
    auto config = account_config();
    // The checks in this test fit a renewal margin of 3600 s before expiry. With 7200 s left the
    // margin starts in 3600 s, and a grant of 300 s brings a refresh well before that, so no timer
    // is needed.
    config.credential_expiry = now() + 7200;
    start(config);
    host.answer_last(200, 300);
    EXPECT_TRUE(host.timers.empty()); // refreshes come early enough

    // 1800 s left is already inside the margin, so renewal is due shortly after the answer, in 5
    // s.
    config.credential_expiry = now() + 1800;
    start(config);
    host.answer_last(200, 300);
    ASSERT_EQ(5000, host.pending_delay());
    host.fire_next();
    ASSERT_EQ(1u, host.token_requests.size());

    // Failed tries back off: 120 s, then (tries / 2) x 120 s from the third.
    const long long waits[] = {120000, 120000, 120000, 240000, 240000, 360000};
    for (long long wait : waits) {
        // A default token counts as a failed try. Firing the timer afterwards makes the next
        // request, so back() is a new callback in each round.
        host.token_requests.back()(account_token{});
        ASSERT_EQ(wait, host.pending_delay());
        host.fire_next();
    }
    host.token_requests.back()(account_token{true, "token-2", "secret-2", now() + 86400});
    EXPECT_TRUE(host.timers.empty());
    ASSERT_EQ(1u, host.credential_updates.size());
    // The user name comes from the configuration; the renewal replaces only the password and the
    // token.
    EXPECT_EQ(std::make_pair(std::string("ann@example.com"), std::string("secret-2")),
              host.credential_updates.front());
    EXPECT_EQ(now() + 86400, account->credential_expiry());
    EXPECT_EQ("token-2", account->config().credentials.front().token);

    // Granted for longer than the token lasts outside its margin: renewed
    // when the margin starts.
    config.credential_expiry = now() + 7000;
    start(config);
    host.answer_last(200, 3600);
    // 7000 s left minus the margin of 3600 s is 3400 s. The grant of 3600 s would last beyond that
    // point, so waiting for the refresh would be too late.
    EXPECT_EQ(3400000, host.pending_delay());
}

TEST_F(account_fixture, an_expired_credential_is_renewed_before_the_register)
{
    auto config = account_config();
    config.credential_expiry = now() - 10;
    start(config);
    // The credential expired ten seconds ago, so the REGISTER is held back until the token request
    // has been answered.
    EXPECT_TRUE(host.bindings.empty());
    ASSERT_EQ(1u, host.token_requests.size());
    host.token_requests.front()(account_token{true, "token-2", "secret-2", now() + 3600});
    ASSERT_EQ(1u, host.bindings.size());
    EXPECT_EQ("secret-2", host.last().request.password);

    // Without a new token the REGISTER goes out with the old one.
    start(config);
    // back() because the first account's request is still in the list. The account renewed its own
    // copy, so config still holds the old expiry and "secret-1".
    host.token_requests.back()(account_token{});
    EXPECT_EQ("secret-1", host.last().request.password);

    // An answer for a registration that was withdrawn meanwhile sends nothing.
    start(config);
    // Counted before the withdrawal, since bindings of the two earlier accounts are still
    // recorded.
    const auto sent = host.bindings.size();
    account->set_registration(false);
    host.token_requests.back()(account_token{true, "t", "s", now() + 3600});
    EXPECT_EQ(sent, host.bindings.size());
}

TEST_F(account_fixture, route_changes_re_register_after_growing_delays)
{
    start();
    // Without a successful registration there is nothing to renew, so no timer starts, and the
    // route is not watched until the first 200.
    account->handle_net_reachability_change(true); // not yet registered: ignored
    EXPECT_TRUE(host.timers.empty());
    EXPECT_EQ("", host.watched);
    host.answer_last(200);
    EXPECT_EQ("proxy.test", host.watched); // the first hop of REGISTER

    account->handle_net_reachability_change(true);
    EXPECT_FALSE(account->is_registered());
    EXPECT_EQ(0, host.pending_delay()); // 8 s: spread over 0 to 10 s
    // A second change 30 s after the first waits longer, while one that follows 120 s of quiet
    // gets the short delay again. Each change replaces the pending timer; a second one would make
    // pending_delay return -1.
    clock->advance(std::chrono::seconds(30));
    account->handle_net_reachability_change(true);
    EXPECT_EQ(28000, host.pending_delay());
    clock->advance(std::chrono::seconds(120));
    account->handle_net_reachability_change(true);
    EXPECT_EQ(0, host.pending_delay());
    host.fire_next();
    // Unlike a retry after a failed answer, which opens a new session, a route change refreshes
    // the existing one.
    EXPECT_EQ(1, host.last().refreshes); // the same session sends again
    host.answer_last(200);
    EXPECT_TRUE(account->is_registered());

    // Failing retries while the route is down; the route coming back resets them.
    clock->advance(std::chrono::seconds(120));
    // Losing the route also schedules a refresh. Its 503 drops the session, the next retry
    // registers a new one, and the second 503 leads to the 15 s of a repeated failure.
    account->handle_net_reachability_change(false);
    host.fire_next();
    host.answer_last(503);
    host.fire_next();
    host.answer_last(503);
    EXPECT_EQ(15000, host.pending_delay());
    account->handle_net_reachability_change(true);
    EXPECT_EQ(0, host.pending_delay()); // 5 s, not the 15 s of the attempts
}

TEST_F(account_fixture, a_lost_transport_clears_the_registration_until_the_retry_succeeds)
{
    start();
    host.answer_last(200);
    ASSERT_TRUE(account->is_registered());
    // The registration counts as lost at once, before any answer. The retry goes through a timer
    // and reuses the session.
    account->on_transport_lost();
    EXPECT_FALSE(account->is_registered());
    host.fire_next();
    EXPECT_EQ(1, host.last().refreshes);
    // Sending the REGISTER again is not enough; only the 200 below restores the state.
    EXPECT_FALSE(account->is_registered());
    host.answer_last(200);
    EXPECT_TRUE(account->is_registered());
}

TEST_F(account_fixture, un_registration)
{
    start();
    host.answer_last(200);
    // Taken after the successful registration, so that only the changes caused by the withdrawal
    // are counted.
    const int changes = host.state_changes;
    ASSERT_EQ("proxy.test", host.watched);
    ASSERT_EQ(0, account->set_registration(false));
    EXPECT_FALSE(account->is_registered());
    EXPECT_EQ("", host.watched);
    EXPECT_TRUE(host.last().unregistering);
    // A failed un-REGISTER is not turned into a new REGISTER.
    host.answer_last(503);
    EXPECT_TRUE(host.timers.empty());
    // Withdrawing and the failed answer together report one change: the account was already
    // unregistered when the 503 came, so the answer adds none.
    EXPECT_EQ(changes + 1, host.state_changes);

    start();
    host.answer_last(200);
    account->set_registration(false);
    // The answer to a successful un-REGISTER grants no lifetime. It releases the session, after
    // which another withdrawal is an invalid operation.
    host.answer_last(200, 0);
    EXPECT_FALSE(account->has_registration_client());
    EXPECT_FALSE(account->is_registered());
    EXPECT_EQ(status::invalid_operation, account->set_registration(false));
}

} // namespace

// The tunnel manager's frames and channels: the codec against a table of
// malformed frames and random bytes, and two channels over a socket pair
// calling each other, nested, while either end fails.

#include "base/Wait.h"
#include "tunnelmgr/channel.h"
#include "tunnelmgr/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tunnelmgr;

namespace {

// Big-endian: the shifts put the top byte first and each cast keeps the low eight bits.
// u32(100000) gives 00 01 86 a0.
std::string u32(std::uint32_t number)
{
    return {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
            static_cast<char>(number >> 8), static_cast<char>(number)};
}

// A frame of that payload, its length taken from it.
std::string framed(const std::string &payload)
{
    // The length counts the payload alone, not its own four bytes: "abc" becomes 00 00 00 03
    // followed by the three letters.
    return u32(static_cast<std::uint32_t>(payload.size())) + payload;
}

// Starts the payload of a call with the kind byte 1, the id 7 and the method in two big-endian
// bytes, so method 1 gives 01 00 00 00 07 00 01. The encoded arguments follow; a test appends
// broken ones here.
std::string call_header(std::uint16_t method)
{
    return std::string("\x01", 1) + u32(7) +
           std::string{static_cast<char>(method >> 8), static_cast<char>(method)};
}

// Holds what a careless codec would lose: a negative number, a zero byte inside a text, an empty
// text beside an absent value, a list within a list, an empty list, and an id close to the top of
// 32 bits.
message sample()
{
    message out;
    out.type = message::kind::call;
    out.id = 0xfffffffe;
    out.method = static_cast<std::uint16_t>(method::update_peer_information);
    out.body = {value::of(-2), value::of(std::string("a\0b", 3)), value::absent(),
                value::of(std::vector<value>{
                    value::of(std::vector<value>{value::of("pin"), value::of(""), value::absent()}),
                    value::of(std::vector<value>{})})};
    return out;
}

} // namespace

TEST(Frames, RoundTripAndEveryPrefixIsIncomplete)
{
    std::string frame;
    ASSERT_TRUE(encode_frame(sample(), frame));
    message parsed;
    std::size_t consumed = 0;
    std::string error;
    // Stops one byte short of the whole frame. A reader that gets a frame in pieces must be told
    // to wait, so a cut at any place may be neither an error nor a frame.
    for (std::size_t size = 0; size < frame.size(); ++size)
        ASSERT_EQ(parse_result::incomplete,
                  parse_frame(frame.data(), size, parsed, consumed, error))
            << size;
    // Three bytes of a following frame come along; consumed must stop at the first frame's end, or
    // a reader would lose the start of the next one.
    const std::string two = frame + frame.substr(0, 3);
    ASSERT_EQ(parse_result::frame, parse_frame(two.data(), two.size(), parsed, consumed, error));
    EXPECT_EQ(frame.size(), consumed);
    EXPECT_EQ(sample().id, parsed.id);
    EXPECT_EQ(sample().method, parsed.method);
    EXPECT_EQ(sample().body, parsed.body);

    // Both frame and parsed are reused on purpose. Had encode_frame appended, the sample would be
    // parsed again and the kind would be wrong; had parse_frame kept old values, the body would
    // not be empty.
    message reply;
    reply.type = message::kind::reply;
    reply.id = 9;
    reply.status = e_fail;
    ASSERT_TRUE(encode_frame(reply, frame));
    ASSERT_EQ(parse_result::frame,
              parse_frame(frame.data(), frame.size(), parsed, consumed, error));
    EXPECT_EQ(message::kind::reply, parsed.type);
    EXPECT_EQ(e_fail, parsed.status);
    EXPECT_TRUE(parsed.body.empty());
}

TEST(Frames, NothingOverTheLimitIsEncoded)
{
    message big;
    // The text alone fills the limit, so the header and the text's own tag and length push the
    // frame over it.
    big.body = {value::of(std::string(max_frame_bytes, 'x'))};
    std::string frame;
    EXPECT_FALSE(encode_frame(big, frame));
    // The 32 bytes left free are enough for what surrounds the text: 7 for the call header and 5
    // for the text's tag and length, 16 in all with the frame's length.
    big.body = {value::of(std::string(max_frame_bytes - 32, 'x'))};
    EXPECT_TRUE(encode_frame(big, frame));
}

TEST(Frames, MalformedFramesAreErrors)
{
    // Four lists, one inside the other: the outer three announce one element each and the
    // innermost none, so nothing but the depth is wrong with it.
    const std::string deep = std::string("\x04", 1) + u32(1) + std::string("\x04", 1) + u32(1) +
                             std::string("\x04", 1) + u32(1) + std::string("\x04", 1) + u32(0);
    // The loop's <= adds one value more than max_values_per_frame, each a single byte.
    std::string many;
    for (std::size_t i = 0; i <= max_values_per_frame; ++i)
        many += '\x03';
    // Apart from the first two, the cases go through framed(), so the announced length is really
    // there. What is missing inside such a frame can't arrive later, and the parser must answer
    // error, not incomplete. The text case, for instance, claims 100 bytes where 3 are left.
    const struct
    {
        const char *name;
        std::string bytes;
    } cases[] = {
        // The length alone decides: nothing after it is waited for.
        {"over the limit", u32(max_frame_bytes + 1)},
        {"empty", u32(0)},
        {"unknown kind", framed(std::string("\x07", 1) + u32(1) + "xx")},
        {"truncated header", framed(std::string("\x01\x00\x00", 3))},
        {"truncated call", framed(std::string("\x01", 1) + u32(1) + "x")},
        {"truncated reply", framed(std::string("\x02", 1) + u32(1) + "xx")},
        {"text beyond the frame", framed(call_header(1) + "\x02" + u32(100) + "abc")},
        {"list count beyond the frame", framed(call_header(1) + "\x04" + u32(100000) + "\x03")},
        {"truncated integer", framed(call_header(1) + "\x01\x00")},
        {"unknown tag", framed(call_header(1) + "\x09")},
        {"lists too deep", framed(call_header(1) + deep)},
        {"too many values", framed(call_header(1) + many)},
    };
    for (const auto &test : cases) {
        message parsed;
        std::size_t consumed = 0;
        std::string error;
        EXPECT_EQ(parse_result::error,
                  parse_frame(test.bytes.data(), test.bytes.size(), parsed, consumed, error))
            << test.name;
        // The channel's log carries the parser's reason, and the channel tests below search for
        // it, so an error without a text is a failure too.
        EXPECT_FALSE(error.empty()) << test.name;
    }
}

TEST(Frames, RandomBytesNeverCrashTheParser)
{
    // The fixed seed makes every run try the same bytes, so a failing round can be repeated.
    std::mt19937 random(36);
    std::string valid;
    ASSERT_TRUE(encode_frame(sample(), valid));
    // Even rounds damage a sound frame in one to five places, which reaches deep into the parser;
    // odd rounds are noise of 0 to 63 bytes.
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = valid;
        if (round % 2 == 0) {
            // A valid frame with a few bytes changed.
            for (int flips = 1 + round % 5; flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<char>(random());
        } else {
            bytes.resize(random() % 64);
            for (auto &byte : bytes)
                byte = static_cast<char>(random());
            // Noise gets a true length, since a random one would mostly be over the limit and end
            // the parse at once. Twenty bytes announce 16; exactly four announce 0, the empty
            // frame. Shorter noise stays as it is.
            if (bytes.size() >= 4)
                bytes.replace(0, 4, u32(static_cast<std::uint32_t>(bytes.size() - 4)));
        }
        message parsed;
        std::size_t consumed = 0;
        std::string error;
        // Whatever the parser answers is accepted. If it does report a frame, consumed must lie
        // within the input, because a reader drops that many bytes from its buffer.
        if (parse_frame(bytes.data(), bytes.size(), parsed, consumed, error) ==
            parse_result::frame) {
            ASSERT_LE(consumed, bytes.size());
        }
    }
}

namespace {

// The side matters in the tests: ping and config are calls the server end accepts, ecoid and
// invite calls the client end accepts.
constexpr auto ping = static_cast<std::uint16_t>(method::verify_status);
constexpr auto config = static_cast<std::uint16_t>(method::get_tunnel_manager_configuration);
constexpr auto ecoid = static_cast<std::uint16_t>(method::get_ecoid);
constexpr auto invite = static_cast<std::uint16_t>(method::request_wan_invite);

// Two channels over a socket pair: "server" answers server methods, "client"
// answers client methods; each end's handler is set by the test.
struct channel_pair
{
    // Members are destroyed in reverse order, so the channels, declared last, go before the
    // handlers, counters and log that their threads use. Keep that order. No lock guards the
    // handlers: a test sets them before the first call that can reach them.
    std::function<channel::answer(std::uint16_t, const values &)> server_calls, client_calls;
    std::atomic<int> server_closed{0}, client_closed{0};
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    std::shared_ptr<channel> server, client;

    channel_pair()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        // Nothing here closes the two descriptors; from start() on each belongs to its channel.
        server = channel::start(fds[0],
                                settings("server", is_server_method, server_calls, server_closed));
        client = channel::start(fds[1],
                                settings("client", is_client_method, client_calls, client_closed));
    }
    // Takes the handler and the counter by reference, because the channels start in the
    // constructor, before the test has set a handler. The pair must therefore stay where it was
    // built.
    channel::options settings(const std::string &name, bool (*accepts)(std::uint16_t),
                              std::function<channel::answer(std::uint16_t, const values &)> &calls,
                              std::atomic<int> &closed)
    {
        channel::options out;
        out.name = name;
        out.accepts = accepts;
        // Without a handler the call is answered with a failure; calling an empty std::function
        // would throw in the channel's thread.
        out.on_call = [&calls](std::uint16_t method, const values &arguments) {
            return calls ? calls(method, arguments) : channel::answer::failure();
        };
        // A count and not a flag, so that a test can also see a second closing notice.
        out.on_closed = [&closed] { ++closed; };
        // Both channels log here, from threads of their own, hence the lock.
        out.log = [this](const std::string &text) {
            std::lock_guard<std::mutex> hold(log_mutex);
            log_lines.push_back(text);
        };
        return out;
    }
    // Copies the lines under the lock, so a test may ask while the channels are still running.
    std::string logged()
    {
        std::lock_guard<std::mutex> hold(log_mutex);
        std::string all;
        for (const auto &line : log_lines)
            all += line + "\n";
        return all;
    }
};

} // namespace

TEST(Channels, CallsNestBothWays)
{
    channel_pair pair;
    // The server's call to the client makes the client call the server before it
    // answers, as an INVITE asks for the offer first.
    pair.client_calls = [&](std::uint16_t method, const values &arguments) {
        if (method != invite)
            return channel::answer::failure();
        // Calls back over the very channel whose call is being handled. That works only if the
        // handler doesn't hold up the thread that reads replies; otherwise this answer would never
        // be read.
        const auto inner = pair.client->call(config, {arguments.at(0)});
        if (inner.status != s_ok)
            return channel::answer::failure(inner.status);
        return channel::answer::ok({value::of(inner.outputs.at(0).string + "+client")});
    };
    pair.server_calls = [&](std::uint16_t method, const values &arguments) {
        if (method == ping)
            return channel::answer::ok();
        return channel::answer::ok({value::of("server:" + std::to_string(arguments.at(0).number))});
    };
    // Many at once from both ends: no end ever blocks its reader. At most 30 calls
    // reach the server at once (15 pings and the 15 nested calls), within the 32 a
    // channel takes in flight, however slowly a loaded machine answers them.
    std::vector<std::future<channel::result>> calls;
    // Invites land at even places in calls, pings at odd ones. std::launch::async gives each a
    // thread at once; a deferred call would not start until get(), and the calls would run one by
    // one.
    for (int i = 0; i < 15; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [&, i] { return pair.server->call(invite, {value::of(i)}); }));
        calls.push_back(
            std::async(std::launch::async, [&] { return pair.client->call(ping, {}); }));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto outcome = calls[i].get();
        ASSERT_EQ(s_ok, outcome.status) << i << "\n" << pair.logged();
        // Place 6 holds the invite of i = 3: the client asks the server with 3, gets "server:3"
        // and answers "server:3+client".
        if (i % 2 == 0) {
            EXPECT_EQ("server:" + std::to_string(i / 2) + "+client", outcome.outputs.at(0).string);
        }
    }
    EXPECT_EQ(0, pair.server_closed + pair.client_closed);
    // Both ends of a socket pair carry the credentials of the process that made it, here the test
    // itself.
    EXPECT_EQ(pair.client->peer().pid, getpid());
}

TEST(Channels, WaitingCallsFailAtOnceWhenTheOtherEndGoes)
{
    // What the handlers use is made before the pair, so it outlives them.
    std::promise<void> entered, release;
    // A future can be taken from a promise once; the shared form lets any number of handlers wait
    // on the same release.
    auto released = release.get_future().share();
    channel_pair pair;
    pair.server_calls = [&](std::uint16_t, const values &) {
        // set_value throws when called twice, so this handler may run once only. The second ping
        // below fails without reaching it.
        entered.set_value();
        released.wait();
        return channel::answer::ok();
    };
    auto waiting = std::async(std::launch::async, [&] { return pair.client->call(ping, {}); });
    // Waits until the call is inside the handler, so that the shutdown meets a call which is truly
    // waiting for its answer.
    entered.get_future().wait();
    const auto started = std::chrono::steady_clock::now();
    // The handler is still blocked here, so this must return without waiting for it; release comes
    // further down.
    pair.server->shutdown();
    EXPECT_EQ(rpc_e_disconnected, waiting.get().status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The closing notice may come from another thread a little after the call has failed, so it is
    // waited for.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pair.client_closed == 1; }));
    EXPECT_EQ(rpc_e_disconnected, pair.client->call(ping, {}).status);
    EXPECT_FALSE(pair.client->is_open());
    // Must come before shutdown_and_wait(), which outlasts the running handler and would hang on
    // one that still waits. The count is then checked without any further wait.
    release.set_value();
    pair.server->shutdown_and_wait();
    EXPECT_EQ(1, pair.server_closed);
}

TEST(Channels, DeadlinePassesWhileTheOtherEndIsSilent)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    channel_pair pair;
    // The first call is answered only once released; the handler stays the
    // same while that call runs.
    pair.server_calls = [&](std::uint16_t, const values &) {
        // The counter is atomic because the second call's handler may start while the first one is
        // still finishing.
        if (calls++ == 0)
            released.wait();
        return channel::answer::ok();
    };
    EXPECT_EQ(rpc_e_timeout, pair.client->call(ping, {}, std::chrono::milliseconds(50)).status);
    // The late reply is dropped, and the channel goes on.
    release.set_value();
    // The late reply belongs to a call that was made and given up, so it does no harm, unlike the
    // reply to id 4000 in the next test, which ends its channel.
    EXPECT_EQ(s_ok, pair.client->call(ping, {}).status);
    EXPECT_TRUE(pair.client->is_open());
}

TEST(Channels, BadFramesEndTheChannelWithoutACrash)
{
    // Raw bytes to a channel: each of these ends it, and a call waiting on it
    // fails at once.
    std::string valid_call_of_unknown_method;
    message unknown;
    unknown.method = 999;
    encode_frame(unknown, valid_call_of_unknown_method);
    std::string reply_never_asked;
    message reply;
    reply.type = message::kind::reply;
    // The channel under test makes a single call, so no call of its own carries this id.
    reply.id = 4000;
    encode_frame(reply, reply_never_asked);
    std::string client_method_to_client;
    message wrong_side;
    wrong_side.method = config; // a server method, sent to the server's peer
    encode_frame(wrong_side, client_method_to_client);
    const struct
    {
        const char *name;
        std::string bytes;
        // Three bytes out of 100 are merely incomplete; it takes the end of the stream to make
        // that frame an error, so this case closes its writing side.
        bool close_after;
        // A part of the expected log text, which shows that the channel ended for this reason and
        // not for some other.
        const char *logged;
    } cases[] = {
        {"over the limit", u32(max_frame_bytes + 1), false, "malformed frame: frame length"},
        {"truncated", u32(100) + "abc", true, "the connection ended inside a frame"},
        {"unknown method", valid_call_of_unknown_method, false, "unknown method 999"},
        {"method of the other side", client_method_to_client, false, "unknown method 1"},
        {"reply to no call", reply_never_asked, false, "a reply to a call never made"},
        {"malformed values", framed(call_header(ecoid) + "\x09"), false, "unknown value tag"},
    };
    for (const auto &test : cases) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // The counter, log and mutex are declared before the channel that uses them, so they
        // outlive it even when an ASSERT leaves the test early.
        std::atomic<int> closed{0};
        std::string logged;
        std::mutex log_mutex;
        channel::options settings;
        settings.name = test.name;
        settings.accepts = is_client_method;
        settings.on_call = [](std::uint16_t, const values &) { return channel::answer::ok(); };
        settings.on_closed = [&] { ++closed; };
        settings.log = [&](const std::string &text) {
            std::lock_guard<std::mutex> hold(log_mutex);
            logged += text + "\n";
        };
        auto end = channel::start(fds[0], settings);
        // This call may go out before or after the bad bytes arrive; the expected status is the
        // same either way.
        auto waiting = std::async(std::launch::async, [&] { return end->call(ping, {}); });
        ASSERT_EQ(static_cast<ssize_t>(test.bytes.size()),
                  write(fds[1], test.bytes.data(), test.bytes.size()));
        // Closes the writing half alone, so that the test can still read what the channel sent and
        // then its end.
        if (test.close_after)
            shutdown(fds[1], SHUT_WR);
        EXPECT_EQ(rpc_e_disconnected, waiting.get().status) << test.name;
        EXPECT_TRUE(testsupport::waitUntil([&] { return closed == 1; })) << test.name;
        {
            std::lock_guard<std::mutex> hold(log_mutex);
            EXPECT_NE(std::string::npos, logged.find(test.logged)) << test.name << ": " << logged;
        }
        // This end sees the close, after the call the channel sent.
        char buffer[256];
        ssize_t got;
        // Skips the ping frame the channel may have sent. The loop ends although the channel
        // object still exists, so the channel must end its connection by itself and not just when
        // it is destroyed.
        while ((got = read(fds[1], buffer, sizeof buffer)) > 0) {
        }
        EXPECT_EQ(0, got) << test.name;
        end.reset();
        close(fds[1]);
    }
}

TEST(Channels, BadFramesFromSeveralThreadsAtOnceEndTheChannelWithoutACrash)
{
    // Writers on several threads send calls whose handlers wait on a call of
    // their own to the silent other end, each writer ending with a bad frame.
    // In even rounds callers on this end wait too, and the bad frames end the
    // channel; in odd rounds the owner lets go at once, while handlers run.
    // Either way, once the owner has let go no handler runs any more and the
    // channel has ended, so what the handlers use can go right after.
    std::string good, unknown_method, reply_never_asked;
    // Every good frame repeats this call under one id. Four writers send three each, 12 calls in a
    // round, well within the 32 a channel takes in flight.
    message call;
    call.id = 1;
    call.method = ecoid;
    ASSERT_TRUE(encode_frame(call, good));
    call.method = 999;
    ASSERT_TRUE(encode_frame(call, unknown_method));
    message reply;
    reply.type = message::kind::reply;
    reply.id = 4000;
    ASSERT_TRUE(encode_frame(reply, reply_never_asked));
    const std::string bad[] = {u32(max_frame_bytes + 1), unknown_method, reply_never_asked,
                               framed(call_header(ecoid) + "\x09")};
    // Lives on the heap so that it can be freed right after the channel; a handler still running
    // then would touch freed memory.
    struct observed
    {
        // A plain pointer on purpose: a shared one would keep the channel alive after the owner's
        // reset(), and the test is about that reset.
        std::atomic<channel *> link{nullptr};
        std::atomic<int> running{0}, started{0}, closed{0};
        std::mutex log_mutex;
        std::string logged;
        void log(const std::string &text)
        {
            std::lock_guard<std::mutex> hold(log_mutex);
            logged += text + "\n";
        }
    };
    int handlers_started = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool wait_for_the_end = round % 2 == 0;
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        auto seen = std::make_unique<observed>();
        observed *state = seen.get();
        channel::options settings;
        settings.name = "round " + std::to_string(round);
        settings.accepts = is_client_method;
        settings.on_call = [state](std::uint16_t, const values &) {
            ++state->running;
            ++state->started;
            // Nobody reads the other end, so no answer comes and the handler stays here until the
            // channel ends or the call's deadline passes.
            const auto inner = state->link.load()->call(ping, {});
            // Uses the shared state after the channel has ended, the moment at which a handler
            // that outlived its owner's reset would show.
            state->log("handler's call: " + std::to_string(inner.status));
            --state->running;
            return channel::answer::ok();
        };
        settings.on_closed = [state] { ++state->closed; };
        settings.log = [state](const std::string &text) { state->log(text); };
        auto end = channel::start(fds[0], settings);
        // Set before any writer starts, so no handler can find the pointer still null.
        state->link = end.get();

        std::vector<std::thread> threads;
        for (int writer = 0; writer < 4; ++writer)
            threads.emplace_back([&, writer] {
                // The four writers send four different bad frames in each round, and the round
                // shifts who sends which: in round 1 writer 3 sends bad[0].
                const std::string *frames[] = {&good, &good, &good, &bad[(writer + round) % 4]};
                // Each frame goes out in one send(). MSG_NOSIGNAL turns a write to an ended
                // channel into an error, where SIGPIPE would kill the test.
                for (const std::string *frame : frames)
                    if (send(fds[1], frame->data(), frame->size(), MSG_NOSIGNAL) < 0)
                        break; // the channel has ended
            });
        if (wait_for_the_end)
            for (int caller = 0; caller < 2; ++caller)
                threads.emplace_back(
                    [&] { EXPECT_EQ(rpc_e_disconnected, end->call(ping, {}).status); });
        // Everything that uses end from outside is finished before it is reset. In even rounds
        // this also waits for the callers, whose calls return when the channel ends.
        for (auto &thread : threads)
            thread.join();
        if (wait_for_the_end) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return state->closed == 1; }));
            std::lock_guard<std::mutex> hold(state->log_mutex);
            // Which bad frame is read first differs from run to run, so any one of the four
            // reasons will do.
            EXPECT_TRUE(state->logged.find("malformed frame") != std::string::npos ||
                        state->logged.find("unknown method 999") != std::string::npos ||
                        state->logged.find("a reply to a call never made") != std::string::npos ||
                        state->logged.find("a malformed call") != std::string::npos)
                << state->logged;
        }
        // Letting go must itself wait for the handlers and the closing notice, since the two
        // checks after it do not wait. Even rounds have already seen the notice, so a second one
        // would show here.
        end.reset();
        EXPECT_EQ(0, state->running);
        EXPECT_EQ(1, state->closed);
        handlers_started += state->started;
        seen.reset();
        close(fds[1]);
    }
    // The rounds did run handlers while the channel ended.
    EXPECT_GT(handlers_started, 0);
}

TEST(Channels, AHandlerThatCannotReadItsCallEndsTheChannel)
{
    channel_pair pair;
    pair.server_calls = [](std::uint16_t, const values &arguments) {
        value_reader in(arguments);
        std::string text;
        // Succeeds for exactly one text: done() refuses arguments left over. malformed() ends the
        // channel, whereas failure() is a reply the caller receives.
        return in.text(text) && in.done() ? channel::answer::ok() : channel::answer::malformed();
    };
    EXPECT_EQ(s_ok, pair.client->call(ping, {value::of("fine")}).status);
    // A number where the handler reads a text.
    EXPECT_EQ(rpc_e_disconnected, pair.client->call(ping, {value::of(1)}).status);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return pair.client_closed == 1 && pair.server_closed == 1; }));
    EXPECT_NE(std::string::npos, pair.logged().find("server: a malformed call of VerifyStatus"));
}

TEST(Channels, TooManyCallsInFlightEndTheChannel)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> running{0};
    channel_pair pair;
    pair.server_calls = [&](std::uint16_t, const values &) {
        ++running;
        released.wait();
        return channel::answer::ok();
    };
    std::vector<std::future<channel::result>> calls;
    // One call more than the 32 allowed in flight; no reply can make room, because every handler
    // waits for release.
    for (int i = 0; i < 33; ++i)
        calls.push_back(
            std::async(std::launch::async, [&] { return pair.client->call(ping, {}); }));
    // The 32 accepted calls fail along with the one too many, since the whole channel ends before
    // any of them is answered.
    for (auto &call : calls)
        EXPECT_EQ(rpc_e_disconnected, call.get().status);
    // The call over the limit gets no handler, so the count stops at 32. Handlers may still be
    // starting while the channel ends, hence the wait.
    EXPECT_TRUE(testsupport::waitUntil([&] { return running == 32; }));
    // Has to happen before the pair is destroyed, as the channels wait for their handlers.
    release.set_value();
    EXPECT_NE(std::string::npos, pair.logged().find("more than 32 calls in flight"));
}

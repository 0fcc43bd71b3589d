/*
 * Connects control scripts, which change shared settings and queue status frames, with the desktop
 * websockets fed from them. A script is checked, stored under the broker's mutex, and then each
 * registered session is woken or dropped through a callback that only posts to that session's I/O
 * context. A woken session pulls what it needs back out of the broker: statuses for its listeners,
 * and a device push if the generation number moved. Broker state is guarded by the mutex; session
 * state needs no lock because it stays on its connection's thread.
 */
#include "PushBrokerEndpoint.h"

#include "Exchange.h"
#include "Json.h"
#include "Log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <sstream>

namespace phonesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace pt = boost::property_tree;

namespace {

const char *const kTypes[] = {"device", "personal-token", "enterprise-token"};

// A missing key succeeds and leaves target as it was, so a script names only what it changes. The
// tree holds values as text, so 5000 and "5000" read alike.
bool readInt(const pt::ptree &tree, const char *key, int min, int max, int &target,
             std::string &error)
{
    const auto value = tree.get_optional<std::string>(key);
    if (!value)
        return true;
    try {
        std::size_t used = 0;
        const long n = std::stol(*value, &used);
        // stol stops at the first character it can't use, so used must cover the whole text:
        // "12ms" gives 12 with used 2 of 4 and is refused. Text without a number, or one too big
        // for long, throws and ends at the same error.
        if (used == value->size() && n >= min && n <= max) {
            target = static_cast<int>(n);
            return true;
        }
    } catch (...) {
    }
    error = std::string("bad number for ") + key + ": " + *value;
    return false;
}

bool readBool(const pt::ptree &tree, const char *key, bool &target, std::string &error)
{
    const auto value = tree.get_optional<std::string>(key);
    if (!value)
        return true;
    if (*value != "true" && *value != "false") {
        error = std::string("bad boolean for ") + key + ": " + *value;
        return false;
    }
    target = *value == "true";
    return true;
}

std::string statusPush(const std::string &type, const std::string &status)
{
    // The message is JSON text carried as a string in the outer object, so the status is quoted
    // here and once more with the whole message.
    const std::string message = "{\"status\":" + jsonQuote(status) + "}";
    return "{\"type\":" + jsonQuote(type) + ",\"message\":" + jsonQuote(message) + "}";
}

// One desktop on the websocket. Everything runs on the connection's thread,
// on its I/O context: reads, writes, the heartbeat timer and wake-ups.
class PushSession : public std::enable_shared_from_this<PushSession>
{
public:
    PushSession(WebSocket &socket, PushBroker &broker)
        : m_socket(socket), m_broker(broker), m_beat(socket.get_executor())
    {
    }

    void run()
    {
        // The cast holds only if the socket's executor belongs to an io_context, which this thread
        // then drives below.
        auto &io = static_cast<asio::io_context &>(
            asio::query(m_socket.get_executor(), asio::execution::context));
        m_socket.text(true);
        // The broker's callbacks hold a weak pointer, so a wake-up still queued when the session
        // is gone does nothing. They may be called on another thread, hence the post.
        std::weak_ptr<PushSession> weak = shared_from_this();
        auto executor = m_socket.get_executor();
        m_id = m_broker.addSession(
            [weak, executor] {
                asio::post(executor, [weak] {
                    if (auto self = weak.lock())
                        self->wake();
                });
            },
            [weak, executor] {
                asio::post(executor, [weak] {
                    if (auto self = weak.lock())
                        self->drop();
                });
            });
        m_generation = m_broker.generation();
        read();
        // Blocks while a read, write, timer wait or posted call is outstanding; the read started
        // above keeps it from returning at once.
        io.run();
        // Unregistering before returning keeps the broker from posting to an I/O context whose
        // connection is over.
        m_broker.removeSession(m_id);
    }

private:
    void read()
    {
        m_socket.async_read(
            m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->finish();
                    return;
                }
                // Copied out and consumed first, since the next read appends to the same buffer.
                const std::string message = beast::buffers_to_string(self->m_buffer.data());
                self->m_buffer.consume(self->m_buffer.size());
                self->handle(message);
                self->read();
            });
    }

    void handle(const std::string &message)
    {
        m_broker.record(message);
        // "addListener:device" splits at the first colon; later colons stay in the second part.
        // Without a colon the whole text is the verb, as substr with npos takes everything.
        const auto colon = message.find(':');
        const std::string verb = message.substr(0, colon);
        const std::string what = colon == std::string::npos ? "" : message.substr(colon + 1);
        if (verb == "addListener") {
            logLine("push listener added: " + what);
            m_listeners.insert(what);
            if (what == "device") {
                sendDevice();
                scheduleBeat();
            }
            // Statuses queued before this listener came are claimed here instead of waiting for
            // the next script's wake-up.
            sendStatuses();
        } else if (verb == "removeListener") {
            logLine("push listener removed: " + what);
            m_listeners.erase(what);
            if (what == "device")
                m_beat.cancel();
        } else {
            // Tokens stay out of the log.
            logLine("push message " + verb + " (" + std::to_string(what.size()) + " characters)");
        }
    }

    void wake()
    {
        sendStatuses();
        const unsigned generation = m_broker.generation();
        // Scripts wake the session even when they only queue a status, so the generation tells
        // whether a device push is due. Several changes before this runs give one push with the
        // latest settings.
        if (generation != m_generation) {
            m_generation = generation;
            if (m_listeners.count("device")) {
                sendDevice();
                scheduleBeat();
            }
        }
    }

    void drop()
    {
        logLine("push broker drops a session");
        beast::error_code ec;
        // Cuts the TCP connection without a websocket closing handshake. The pending read then
        // fails, which lets io.run() finish.
        beast::get_lowest_layer(m_socket).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_socket).close(ec);
        finish();
    }

    void finish()
    {
        // May be set more than once, by drop() and then by the failed read, without harm. From
        // here send() queues nothing more, and a beat that still fires stops there.
        m_closed = true;
        m_beat.cancel();
    }

    void scheduleBeat()
    {
        // Setting a new expiry cancels a wait still pending, so repeated calls restart the
        // heartbeat instead of adding a second one. The period is read anew for each beat.
        m_beat.expires_after(std::chrono::milliseconds(m_broker.settings().periodMs));
        m_beat.async_wait([self = shared_from_this()](beast::error_code ec) {
            // A cancelled wait arrives with an error; the other tests catch a beat that had
            // already expired when the session closed or the listener was removed.
            if (ec || self->m_closed || !self->m_listeners.count("device"))
                return;
            self->sendDevice();
            self->scheduleBeat();
        });
    }

    void sendDevice()
    {
        const PushBroker::Settings settings = m_broker.settings();
        // Returning before the locale fields are touched lets a session that began in silence
        // still get them with its first real push. The timer goes on, so pushes resume when
        // silence ends.
        if (settings.silent)
            return;
        // Locale and region go with the first push and when they changed.
        const bool withLocale =
            !m_localeSent || settings.locale != m_locale || settings.region != m_region;
        m_localeSent = true;
        m_locale = settings.locale;
        m_region = settings.region;
        m_broker.countDevicePush();
        send(PushBroker::devicePush(settings, withLocale));
    }

    void sendStatuses()
    {
        const std::vector<std::string> types(m_listeners.begin(), m_listeners.end());
        for (const std::string &frame : m_broker.takeStatuses(types)) {
            send(frame);
        }
    }

    void send(const std::string &frame)
    {
        if (m_closed)
            return;
        m_out.push_back(frame);
        // Beast allows one write at a time on a stream. A size of 1 means the queue was empty and
        // no write is running; otherwise the running write's handler gets to this frame in turn.
        if (m_out.size() == 1)
            writeNext();
    }

    void writeNext()
    {
        // The buffer points into the front string, which therefore stays queued until the write is
        // done; adding at the back of a deque doesn't move it.
        m_socket.async_write(asio::buffer(m_out.front()),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) {
                                     self->finish();
                                     return;
                                 }
                                 self->m_out.pop_front();
                                 if (!self->m_out.empty() && !self->m_closed)
                                     self->writeNext();
                             });
    }

    WebSocket &m_socket;
    PushBroker &m_broker;
    asio::steady_timer m_beat;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_out;
    std::set<std::string> m_listeners;
    unsigned m_generation = 0;
    bool m_localeSent = false;
    std::string m_locale;
    std::string m_region;
    int m_id = 0;
    bool m_closed = false;
};

} // namespace

bool PushBroker::apply(const std::string &json, std::string &error)
{
    pt::ptree tree;
    try {
        std::istringstream in(json);
        pt::read_json(in, tree);
    } catch (const pt::json_parser_error &e) {
        error = std::string("not JSON: ") + e.what();
        return false;
    }
    // Held from copying the settings to storing them, so two scripts at once can't undo each
    // other's changes. Members change only after the last check, which is why a refused script
    // leaves nothing behind.
    std::lock_guard<std::mutex> lock(m_mutex);
    Settings settings = m_settings;
    bool drop = false;
    if (!readInt(tree, "period", 1, 3600000, settings.periodMs, error) ||
        !readInt(tree, "lfactor", 0, 1000, settings.lfactor, error) ||
        !readBool(tree, "locked", settings.locked, error) ||
        !readBool(tree, "silent", settings.silent, error) || !readBool(tree, "drop", drop, error))
        return false;
    settings.locale = tree.get<std::string>("locale", settings.locale);
    settings.region = tree.get<std::string>("region", settings.region);
    std::vector<std::pair<std::string, std::string>> statuses;
    if (const auto list = tree.get_child_optional("status")) {
        for (const auto &item : *list) {
            const std::string type = item.second.get<std::string>("type", "");
            const std::string status = item.second.get<std::string>("status", "");
            if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes) ||
                status.empty()) {
                error = "a status needs a known \"type\" and a \"status\"";
                return false;
            }
            statuses.emplace_back(type, statusPush(type, status));
        }
    }
    // Compared by value: a script that repeats the current settings causes no new device push.
    const bool changed =
        settings.periodMs != m_settings.periodMs || settings.lfactor != m_settings.lfactor ||
        settings.locked != m_settings.locked || settings.silent != m_settings.silent ||
        settings.locale != m_settings.locale || settings.region != m_settings.region;
    m_settings = settings;
    if (changed)
        ++m_generation;
    m_statuses.insert(m_statuses.end(), statuses.begin(), statuses.end());
    // The callbacks run with the mutex held, which works because they only post; a session asking
    // the broker for anything right here would lock the same mutex twice. After a drop, statuses
    // stay queued until a listening session takes them.
    for (const auto &session : m_sessions)
        (drop ? session.second.drop : session.second.wake)();
    return true;
}

std::string PushBroker::stateJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string json = "{\"sessions\": " + std::to_string(m_sessions.size()) +
                       ", \"period\": " + std::to_string(m_settings.periodMs) +
                       ", \"lfactor\": " + std::to_string(m_settings.lfactor) +
                       ", \"locked\": " + (m_settings.locked ? "true" : "false") +
                       ", \"silent\": " + (m_settings.silent ? "true" : "false") +
                       ", \"pendingStatuses\": " + std::to_string(m_statuses.size()) +
                       ", \"devicePushes\": " + std::to_string(m_devicePushes) +
                       ", \"received\": [";
    for (std::size_t i = 0; i < m_received.size(); ++i)
        json += (i ? ", " : "") + jsonQuote(m_received[i]);
    return json + "]}\n";
}

void PushBroker::clearReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

PushBroker::Settings PushBroker::settings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

unsigned PushBroker::generation() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

void PushBroker::record(const std::string &message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bounds the memory used: after 10000 messages further ones are discarded until
    // clearReceived() makes room.
    if (m_received.size() < 10000)
        m_received.push_back(message);
}

void PushBroker::countDevicePush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_devicePushes;
}

std::vector<std::string> PushBroker::takeStatuses(const std::vector<std::string> &types)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> frames;
    // Compacts in place, keeping the order of what stays. With A1, B1, A2, B2 and type A wanted,
    // A1 and A2 go to frames, B1 moves to slot 0 and B2 to slot 1, and the erase cuts from slot 2.
    // The kept++ test avoids moving an element onto itself.
    auto kept = m_statuses.begin();
    for (auto it = m_statuses.begin(); it != m_statuses.end(); ++it) {
        if (std::find(types.begin(), types.end(), it->first) != types.end())
            frames.push_back(std::move(it->second));
        else if (kept++ != it)
            *std::prev(kept) = std::move(*it);
    }
    m_statuses.erase(kept, m_statuses.end());
    return frames;
}

int PushBroker::addSession(std::function<void()> wake, std::function<void()> drop)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids count up and aren't reused while the broker runs, so removing one session can't hit a
    // newer one.
    const int id = m_nextId++;
    m_sessions[id] = {std::move(wake), std::move(drop)};
    return id;
}

void PushBroker::removeSession(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(id);
}

std::string PushBroker::devicePush(const Settings &settings, bool withLocale)
{
    // Like a status, the message is JSON text sent as a string: with the default settings and no
    // locale it reads {"period":30000,"lfactor":4}. The lock state goes outside it, as the string
    // "true" or "false".
    std::string message = "{\"period\":" + std::to_string(settings.periodMs) +
                          ",\"lfactor\":" + std::to_string(settings.lfactor);
    if (withLocale)
        message += ",\"locale\":" + jsonQuote(settings.locale) +
                   ",\"region\":" + jsonQuote(settings.region);
    message += "}";
    return "{\"type\":\"device\",\"locked\":" + jsonQuote(settings.locked ? "true" : "false") +
           ",\"message\":" + jsonQuote(message) + "}";
}

void PushBrokerEndpoint::handle(Exchange &exchange)
{
    const bool taken = exchange.takeWebSocket([this](WebSocket &socket) {
        logLine("push broker session opened");
        // run() calls shared_from_this(), so a shared_ptr must own the session. It blocks until
        // the connection is over, so the socket reference is used only inside this callback.
        std::make_shared<PushSession>(socket, m_broker)->run();
        logLine("push broker session closed");
    });
    if (!taken)
        exchange.respond(http::status::bad_request, "websocket only\n", "text/plain");
}

void PushControlEndpoint::handle(Exchange &exchange)
{
    const std::string method = exchange.method();
    if (method == "DELETE") {
        m_broker.clearReceived();
    } else if (method == "POST" || method == "PUT") {
        std::string script, error;
        if (!exchange.readBody(script, 1024 * 1024)) {
            exchange.respond(http::status::payload_too_large, "script too large\n", "text/plain");
            return;
        }
        if (!m_broker.apply(script, error)) {
            exchange.respond(http::status::bad_request, error + "\n", "text/plain");
            return;
        }
    }
    // Reached by reads, DELETE and applied scripts alike. Sessions handle their wake-up later, so
    // pendingStatuses can still count statuses this script has just queued.
    exchange.respond(http::status::ok, m_broker.stateJson(), "application/json",
                     {{"Cache-Control", "no-store"}});
}

} // namespace phonesim

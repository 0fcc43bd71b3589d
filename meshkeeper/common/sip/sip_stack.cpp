#include "sip/sip_stack.h"

#include "devedaz_utility/clock.h"
#include "logging/logging.h"
#include "sip/sip_tls_guard.h"

#include <sofia-sip/hostdomain.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_string.h>
#include <sofia-sip/su_strlst.h>
#include <sofia-sip/su_time.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>
#include <sofia-sip/url.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
// The library's log objects, not declared in its public headers.
extern su_log_t nua_log[];
extern su_log_t nta_log[];
extern su_log_t tport_log[];
extern su_log_t soa_log[];
extern su_log_t nea_log[];
extern su_log_t iptsec_log[];
extern su_log_t sresolv_log[];
extern su_log_t stun_log[];
}

namespace zel {
namespace sip {

namespace {

const char *const masked_headers[] = {
    "www-authenticate:", "authorization:", "proxy-authenticate:", "proxy-authorization:"};

bool is_authentication_line(const std::string &text, std::size_t begin, std::size_t end)
{
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    for (const char *header : masked_headers) {
        std::size_t i = 0;
        for (; header[i] != '\0' && begin + i < end; ++i)
            if (std::tolower(static_cast<unsigned char>(text[begin + i])) != header[i])
                break;
        if (header[i] == '\0')
            return true;
    }
    return false;
}

logging::logger_type &stack_logger()
{
    static logging::logger_type logger = logging::make_logger("sip_stack");
    return logger;
}

// The library writes its lines in pieces; they are gathered per thread until a
// newline ends them, so that a header line is masked whole.
void write_stack_log(void *stream, const char *format, va_list arguments)
{
    thread_local std::string pending;
    char buffer[4096];
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    if (static_cast<std::size_t>(length) < sizeof buffer)
        pending.append(buffer, static_cast<std::size_t>(length));
    else {
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&large[0], large.size(), format, arguments);
        large.resize(static_cast<std::size_t>(length));
        pending += large;
    }
    // A line without end is written once it grows past any real SIP message.
    const std::size_t limit = 65536;
    std::size_t last = pending.rfind('\n');
    if (last == std::string::npos && pending.size() > limit)
        last = pending.size();
    if (last == std::string::npos)
        return;
    std::string complete = pending.substr(0, last);
    pending.erase(0, std::min(last + 1, pending.size()));
    // Messages on the wire come through the transport log; everything else is detail.
    const int severity =
        stream == static_cast<void *>(tport_log) || stream == static_cast<void *>(su_log_default)
            ? logging::info
            : logging::trace;
    MK_LOG(stack_logger(), severity) << mask_authentication_lines(complete);
}

void route_stack_logs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        su_log_t *logs[] = {su_log_default, su_log_global, nua_log,    nta_log,     tport_log,
                            soa_log,        nea_log,       iptsec_log, sresolv_log, stun_log};
        for (su_log_t *log : logs) {
            su_log_redirect(log, write_stack_log, log);
            // Higher levels print tag lists, which can hold credentials.
            su_log_set_level(log, 3);
        }
    });
}

// The library would look a server's host name up with a resolver of its own,
// which keeps a thread busy without end when no name server can be reached.
// Requests therefore go out with their first hop's address already found by the
// system's resolver, in the hop's "maddr" parameter: the library connects there
// and still checks the server's certificate against the host name.

// Where a request goes first: the first entry of its route, else its target.
struct first_hop
{
    su_home_t *home = nullptr;
    url_t *target = nullptr;
    sip_route_t *route = nullptr;
    url_t *hop = nullptr;
};

// Parses the target and route; false when either does not parse (they then go
// to the library as they are).
bool parse_first_hop(su_home_t *home, const std::string &target, const std::string &route,
                     first_hop &out)
{
    out.home = home;
    out.target = target.empty() ? nullptr : url_make(home, target.c_str());
    out.route = route.empty() ? nullptr : sip_route_make(home, route.c_str());
    if ((!target.empty() && out.target == nullptr) || (!route.empty() && out.route == nullptr))
        return false;
    out.hop = out.route != nullptr ? out.route->r_url : out.target;
    return out.hop != nullptr;
}

// The hop's host when the library would have to look it up.
std::string host_to_look_up(const first_hop &hop)
{
    const url_t *url = hop.hop;
    if (url == nullptr || url->url_host == nullptr || host_is_ip_address(url->url_host) ||
        url_has_param(url, "maddr"))
        return std::string();
    return url->url_host;
}

// The first address of the host name from the system's resolver, in the
// family of the stack's listener; empty when there is none.
std::string look_up_host(const std::string &host, int family)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    const void *address =
        found->ai_family == AF_INET6
            ? static_cast<const void *>(
                  &reinterpret_cast<sockaddr_in6 *>(found->ai_addr)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr);
    std::string result;
    if (::inet_ntop(found->ai_family, address, text, sizeof text) != nullptr)
        result = found->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
    ::freeaddrinfo(found);
    return result;
}

// The target or the route (the one holding the first hop) as text again, the
// first hop sent to the address.
void direct_first_hop(const first_hop &hop, const std::string &address, std::string &target,
                      std::string &route)
{
    const std::string maddr = "maddr=" + address;
    url_param_add(hop.home, hop.hop, maddr.c_str());
    if (hop.route == nullptr) {
        if (char *text = url_as_string(hop.home, hop.target))
            target = text;
        return;
    }
    route.clear();
    for (const sip_route_t *entry = hop.route; entry != nullptr; entry = entry->r_next) {
        char *text = url_as_string(hop.home, entry->r_url);
        route += (route.empty() ? "<" : ", <") + std::string(text != nullptr ? text : "") + ">";
        for (msg_param_t const *param = entry->r_params; param != nullptr && *param != nullptr;
             ++param)
            route += ";" + std::string(*param);
    }
}

// An address as the system writes it (IPv6 in brackets); empty when the text is none.
std::string canonical_address(const std::string &text)
{
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    unsigned char bytes[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, bare.c_str(), bytes) == 1 &&
        ::inet_ntop(AF_INET, bytes, out, sizeof out) != nullptr)
        return out;
    if (::inet_pton(AF_INET6, bare.c_str(), bytes) == 1 &&
        ::inet_ntop(AF_INET6, bytes, out, sizeof out) != nullptr)
        return "[" + std::string(out) + "]";
    return std::string();
}

// Where a first hop connects: its maddr, else its host when that is an address.
std::string hop_address(const url_t *hop)
{
    char maddr[INET6_ADDRSTRLEN + 2] = {};
    if (hop->url_params != nullptr && url_param(hop->url_params, "maddr", maddr, sizeof maddr) > 0)
        return canonical_address(maddr);
    return hop->url_host != nullptr ? canonical_address(hop->url_host) : std::string();
}

// "ADDRESS:PORT" of a first hop at the address; the only transport is TLS.
std::string hop_peer(const url_t *hop, const std::string &address)
{
    if (address.empty())
        return std::string();
    const char *port = hop->url_port != nullptr && *hop->url_port != '\0' ? hop->url_port : "5061";
    return address + ":" + port;
}

} // namespace

std::string mask_authentication_lines(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        std::size_t content_end = end;
        if (content_end > begin && text[content_end - 1] == '\r')
            --content_end;
        if (is_authentication_line(text, begin, content_end)) {
            std::size_t indent = begin;
            while (indent < content_end && (text[indent] == ' ' || text[indent] == '\t'))
                ++indent;
            out.append(text, begin, indent - begin);
            out += "[----------]";
            out.append(text, content_end, end - content_end);
        } else
            out.append(text, begin, end - begin);
        if (last)
            break;
        out += '\n';
        begin = end + 1;
    }
    return out;
}

struct sip_stack::state
{
    std::thread thread;
    std::thread::id thread_id;
    int wake_fd = -1;
    std::mutex jobs_lock;
    std::deque<std::function<void()>> jobs;
    bool accepting = false;

    // Host name lookups run on threads of their own and hand their answers back
    // as jobs while the stack still takes them.
    struct lookup_link
    {
        std::mutex lock;
        sip_stack *stack = nullptr;
    };
    std::shared_ptr<lookup_link> lookups = std::make_shared<lookup_link>();
    int lookup_family = AF_INET;

    // Stack thread only.
    su_home_t home[1] = {};
    su_root_t *root = nullptr;
    nua_t *nua = nullptr;
    su_wait_t wake_wait[1] = {};
    bool shut_down = false;
    // Set once the shutdown has begun: looked-up requests no longer go out and
    // the owners hear of their bindings and calls no more.
    bool stopping = false;
    std::chrono::milliseconds shutdown_limit{5000};
    std::chrono::steady_clock::time_point shutdown_deadline{};
    su_timer_t *shutdown_timer = nullptr;
    struct pending_options
    {
        std::function<void(const sip_answer &)> done;
        std::string peer;
    };
    std::map<nua_handle_t *, pending_options> pending_answers;
    std::function<sip_reply(const incoming_request &)> request_handler;
    sip_stack_settings settings;
    // What the stack tells an OPTIONS asker.
    static constexpr const char *supported_features = "timer, 100rel, replaces, norefersub";
    static constexpr const char *allowed_events = "presence, message-summary, refer";
    std::string allowed_methods = "INVITE, ACK, BYE, CANCEL, OPTIONS, PRACK, UPDATE";
    // Besides "application/sdp", which the library lists itself.
    std::string accepted_types;
    std::string listener_contact;
    // Checks the library's connections; refusals come back here as jobs.
    std::unique_ptr<tls_guard> guard;
    su_timer_t *sweep_timer = nullptr;

    struct binding
    {
        registration_request request;
        std::function<void(const registration_event &)> on_event;
        nua_handle_t *handle = nullptr;
        bool challenge_answered = false;
        // The library has had the REGISTER (so it knows where an un-REGISTER goes).
        bool sent = false;
        // Counts the REGISTERs asked for; only the latest lookup's sends.
        unsigned attempt = 0;
        // Where the REGISTER went.
        std::string peer;
        // The registrar holds the binding, as far as we know.
        bool registered = false;
        // A REGISTER waits for its final answer.
        bool in_flight = false;
    };
    std::map<int, binding> bindings;
    std::atomic<int> next_binding{1};

    struct call_entry
    {
        nua_handle_t *handle = nullptr;
        bool outgoing = true;
        bool answered = false;
        bool confirmed = false;
        bool challenge_answered = false;
        // Hung up while its first hop was still being looked up.
        bool abandoned = false;
        // Where the call's requests go.
        std::string peer;
        // Our last body in the call (our offer or answer) and its type.
        std::string local_type;
        std::string local_body;
        sip_answer last;
        std::string call_id;
        call_request request;
        std::function<void(const call_event &)> on_event;
    };
    // Calls are told from registrations by their handles' magic: a call's is its
    // id negated.
    std::map<int, call_entry> calls;
    std::atomic<int> next_call{1};
    std::function<call_reply(int, const incoming_call &)> call_handler;
    std::function<void(int, const call_event &)> incoming_call_events;
    std::function<call_reply(const call_offer &)> offer_handler;

    static nua_hmagic_t *call_magic(int id)
    {
        return reinterpret_cast<nua_hmagic_t *>(static_cast<std::intptr_t>(-id));
    }
    static int call_of(nua_hmagic_t *magic)
    {
        const auto value = reinterpret_cast<std::intptr_t>(magic);
        return value < 0 ? static_cast<int>(-value) : 0;
    }

    struct timer_entry
    {
        std::chrono::system_clock::time_point due;
        std::function<void()> job;
    };
    std::map<int, timer_entry> timers;
    int next_timer = 1;
    su_timer_t *clock_timer = nullptr;

    // Runs the timers that are due, then sleeps until the next one, a second at most.
    void check_timers()
    {
        for (;;) {
            const auto now = devedaz_utility::clock_now();
            auto due = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.due <= now &&
                    (due == timers.end() || it->second.due < due->second.due))
                    due = it;
            if (due == timers.end())
                break;
            auto job = std::move(due->second.job);
            timers.erase(due);
            job();
        }
        arm_clock_timer();
    }

    void arm_clock_timer()
    {
        if (clock_timer == nullptr)
            return;
        su_timer_reset(clock_timer);
        if (timers.empty())
            return;
        auto next = std::chrono::milliseconds(1000);
        const auto now = devedaz_utility::clock_now();
        for (const auto &entry : timers)
            next = std::min(next, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      entry.second.due - now));
        su_timer_set_interval(clock_timer, &state::on_clock_timer,
                              reinterpret_cast<su_timer_arg_t *>(this),
                              static_cast<su_duration_t>(std::max<long long>(next.count(), 1)));
    }

    // Begins the shutdown: bindings are removed at their registrars and calls
    // ended while the stack still answers their challenges; the loop ends when
    // nothing is left of them, or at the limit. The library's own shutdown
    // comes after (in destroy()), once every handle is released: it then ends
    // within a pass of the loop, however the peers behave. Begun by the
    // library, it would wait for them up to half a minute, answering no
    // challenge, and refuse to let go of a handle meanwhile.
    void begin_shutdown()
    {
        stopping = true;
        // The owners' timers would register and call again.
        timers.clear();
        arm_clock_timer();
        shutdown_deadline = std::chrono::steady_clock::now() + shutdown_limit;
        shutdown_timer = su_timer_create(su_root_task(root), 0);
        if (shutdown_timer != nullptr)
            su_timer_set_interval(shutdown_timer, &state::on_shutdown_limit,
                                  reinterpret_cast<su_timer_arg_t *>(this),
                                  static_cast<su_duration_t>(shutdown_limit.count()));
        for (auto entry = bindings.begin(); entry != bindings.end();) {
            // A binding the registrar does not hold has nothing to remove.
            if (entry->second.handle != nullptr &&
                (entry->second.registered || entry->second.in_flight)) {
                nua_unregister(entry->second.handle, TAG_END());
                ++entry;
                continue;
            }
            if (entry->second.handle != nullptr)
                nua_handle_destroy(entry->second.handle);
            entry = bindings.erase(entry);
        }
        std::vector<int> ending;
        for (auto entry = calls.begin(); entry != calls.end();) {
            if (entry->second.handle == nullptr) {
                entry = calls.erase(entry); // its first hop is still being looked up
                continue;
            }
            ending.push_back(entry->first);
            ++entry;
        }
        for (const int id : ending)
            end_call(id);
        settled_check();
    }

    // Nothing is left to wait for before the library's shutdown: no binding
    // or call holds a handle (one refused by its server holds none).
    bool settled() const
    {
        return std::none_of(bindings.begin(), bindings.end(),
                            [](const auto &entry) { return entry.second.handle != nullptr; }) &&
               std::none_of(calls.begin(), calls.end(),
                            [](const auto &entry) { return entry.second.handle != nullptr; });
    }

    void settled_check()
    {
        if (stopping && settled())
            su_root_break(root);
    }

    // Releases every handle the stack still holds, whatever their requests and
    // dialogs still wait for; requests still open are answered.
    void release_handles()
    {
        for (auto &entry : bindings)
            if (entry.second.handle != nullptr)
                nua_handle_destroy(entry.second.handle);
        bindings.clear();
        for (auto &entry : calls)
            if (entry.second.handle != nullptr)
                nua_handle_destroy(entry.second.handle);
        calls.clear();
        for (auto &entry : pending_answers)
            nua_handle_destroy(entry.first);
        answer_open_requests();
    }

    static void on_shutdown_limit(su_root_magic_t *, su_timer_t *, su_timer_arg_t *arg)
    {
        su_root_break(reinterpret_cast<state *>(arg)->root);
    }

    static void on_clock_timer(su_root_magic_t *, su_timer_t *, su_timer_arg_t *arg)
    {
        reinterpret_cast<state *>(arg)->check_timers();
    }

    static void on_sweep(su_root_magic_t *, su_timer_t *, su_timer_arg_t *arg)
    {
        reinterpret_cast<state *>(arg)->guard->sweep();
    }

    static int on_wake(su_root_magic_t *magic, su_wait_t *, su_wakeup_arg_t *)
    {
        auto *self = reinterpret_cast<state *>(magic);
        std::uint64_t count = 0;
        if (::read(self->wake_fd, &count, sizeof count) < 0 && errno != EAGAIN)
            MK_LOG(stack_logger(), logging::error) << "Reading the stack wake-up failed";
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard<std::mutex> guard(self->jobs_lock);
            ready.swap(self->jobs);
        }
        for (auto &job : ready)
            job();
        return 0;
    }

    static void on_event(nua_event_t event, int status, char const *phrase, nua_t *nua,
                         nua_magic_t *magic, nua_handle_t *handle, nua_hmagic_t *handle_magic,
                         sip_t const *sip, tagi_t tags[])
    {
        auto *self = reinterpret_cast<state *>(magic);
        MK_LOG(stack_logger(), logging::trace)
            << "Stack event " << nua_event_name(event) << " " << status << " "
            << (phrase != nullptr ? phrase : "");
        switch (event) {
        case nua_r_shutdown:
            if (status >= 200) {
                self->shut_down = true;
                su_root_break(self->root);
            }
            break;
        case nua_r_options:
            if (status >= 200)
                self->answer(handle, sip_answer{status, phrase != nullptr ? phrase : ""});
            break;
        case nua_i_options:
            self->answer_options(nua, handle);
            break;
        case nua_i_invite:
            if (self->call_handler && call_of(handle_magic) == 0) {
                self->incoming_invite(handle, sip);
                break;
            }
            if (call_of(handle_magic) != 0) {
                self->offer_in_call(call_of(handle_magic), handle, "INVITE", sip);
                break;
            }
            self->answer_request(nua, handle, sip);
            break;
        case nua_i_update:
            if (call_of(handle_magic) != 0)
                self->offer_in_call(call_of(handle_magic), handle, "UPDATE", sip);
            else
                nua_respond(handle, 481, "Call/Transaction Does Not Exist", TAG_END());
            break;
        case nua_r_invite:
            self->invite_answer(call_of(handle_magic), status, phrase, sip);
            break;
        case nua_i_state:
            if (const int call = call_of(handle_magic))
                self->call_state(call, status, phrase, tags);
            break;
        case nua_r_register:
        case nua_r_unregister:
            self->registration_answer(
                static_cast<int>(reinterpret_cast<std::intptr_t>(handle_magic)),
                event == nua_r_unregister, status, phrase, sip);
            break;
        case nua_i_register:
        case nua_i_message:
        case nua_i_info:
            self->answer_request(nua, handle, sip);
            break;
        default:
            break;
        }
    }

    // Queues a job for the loop; false once the stack takes no more.
    bool enqueue(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> guard_jobs(jobs_lock);
            if (!accepting)
                return false;
            jobs.push_back(std::move(job));
        }
        const std::uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof one) < 0)
            MK_LOG(stack_logger(), logging::error) << "Waking the SIP stack failed";
        return true;
    }

    // OPTIONS is answered with what the stack takes and supports, and nothing
    // of its accounts: the library adds a Contact to every 2xx (an account's,
    // once one registered), so the answer names the bare listener instead; no
    // User-Agent.
    void answer_options(nua_t *agent, nua_handle_t *handle)
    {
        if (stopping)
            nua_respond(handle, 480, "Temporarily Unavailable", NUTAG_WITH_THIS(agent), TAG_END());
        else
            nua_respond(handle, 200, "OK", NUTAG_WITH_THIS(agent),
                        SIPTAG_ALLOW_STR(allowed_methods.c_str()),
                        TAG_IF(!accepted_types.empty(), SIPTAG_ACCEPT_STR(accepted_types.c_str())),
                        SIPTAG_SUPPORTED_STR(supported_features),
                        SIPTAG_ALLOW_EVENTS_STR(allowed_events),
                        SIPTAG_CONTACT_STR(listener_contact.c_str()), TAG_END());
        nua_handle_destroy(handle);
    }

    void answer_request(nua_t *agent, nua_handle_t *handle, sip_t const *sip)
    {
        incoming_request request;
        if (sip != nullptr && sip->sip_request != nullptr)
            request.method = sip->sip_request->rq_method_name;
        if (msg_t *message = nua_current_request(agent)) {
            if (char *text = msg_as_string(home, message, nullptr, 0, nullptr)) {
                request.text = text;
                su_free(home, text);
            }
        }
        sip_reply reply{500, "Server Internal Error", {}};
        if (request_handler)
            reply = request_handler(request);
        // The answer goes out later from the stack's queue: its phrase must live
        // as long as the handle.
        const char *phrase = su_strdup(nua_handle_home(handle), reply.phrase.c_str());
        nua_respond(handle, reply.status, phrase, NUTAG_WITH_THIS(agent),
                    TAG_IF(!reply.headers.empty(), SIPTAG_HEADER_STR(reply.headers.c_str())),
                    TAG_END());
        if (reply.status >= 200)
            nua_handle_destroy(handle);
    }

    // Where a request is sent: its target and route, the first hop directed to
    // the address the system's resolver gave (unchanged for an address), or why
    // the host name could not be resolved.
    struct destination
    {
        std::string target;
        std::string route;
        std::string failure;
        // "ADDRESS:PORT" the request goes to, and the first hop as a URI that
        // sends there (requests later in a call go the same way).
        std::string peer;
        std::string next_hop;
    };

    // Hands the request's destination to then on the stack thread: at once when
    // its first hop needs no lookup, else once the system's resolver has
    // answered on a thread of its own. Never runs then after the shutdown began.
    void find_destination(const std::string &target, const std::string &route,
                          std::function<void(const destination &)> then)
    {
        std::shared_ptr<su_home_t> parsed(static_cast<su_home_t *>(su_home_new(sizeof(su_home_t))),
                                          [](su_home_t *home) { su_home_unref(home); });
        first_hop hop;
        std::string host;
        const bool understood = parsed && parse_first_hop(parsed.get(), target, route, hop);
        if (understood)
            host = host_to_look_up(hop);
        if (host.empty()) {
            destination where{target, route, {}, {}, {}};
            if (understood)
                directed(hop, hop_address(hop.hop), where);
            then(where);
            return;
        }
        state *self = this;
        std::thread([link = lookups, family = lookup_family, self, parsed, hop, host, target, route,
                     then = std::move(then)]() mutable {
            const std::string address = look_up_host(host, family);
            std::lock_guard<std::mutex> hold(link->lock);
            if (link->stack == nullptr)
                return;
            link->stack->post([self, parsed, hop, host, address, target, route, then] {
                destination found{target, route, {}, {}, {}};
                if (address.empty())
                    found.failure = "Host name not resolved: " + host;
                else {
                    direct_first_hop(hop, address, found.target, found.route);
                    self->directed(hop, address, found);
                }
                if (!self->stopping)
                    then(found);
            });
        }).detach();
    }

    // Notes where the hop goes: the peer, which host's certificate it must
    // show, and the hop as the next hop of the requests that follow.
    void directed(const first_hop &hop, const std::string &address, destination &where)
    {
        where.peer = hop_peer(hop.hop, address);
        if (where.peer.empty())
            return;
        if (guard && hop.hop->url_host != nullptr)
            guard->expect(where.peer, hop.hop->url_host);
        if (char *text = url_as_string(hop.home, hop.hop))
            where.next_hop = text;
    }

    void send_register(int id)
    {
        const auto found = bindings.find(id);
        if (found == bindings.end())
            return;
        binding &entry = found->second;
        const unsigned attempt = ++entry.attempt;
        find_destination(entry.request.registrar, entry.request.route,
                         [this, id, attempt](const destination &where) {
                             const auto again = bindings.find(id);
                             if (again != bindings.end() && again->second.attempt == attempt)
                                 send_register(id, where);
                         });
    }

    void send_register(int id, const destination &where)
    {
        binding &entry = bindings.at(id);
        const registration_request &request = entry.request;
        if (!where.failure.empty()) {
            MK_LOG(stack_logger(), logging::warning) << "REGISTER not sent: " << where.failure;
            report(id, false, sip_answer{503, where.failure, true});
            return;
        }
        // A retry goes out on the binding's handle (same Call-ID) when it has one.
        if (entry.handle == nullptr)
            entry.handle =
                nua_handle(nua, reinterpret_cast<nua_hmagic_t *>(static_cast<std::intptr_t>(id)),
                           SIPTAG_TO_STR(request.address_of_record.c_str()),
                           SIPTAG_FROM_STR(request.address_of_record.c_str()), TAG_END());
        if (entry.handle == nullptr) {
            report(id, false, sip_answer{500, "No handle for the registration", true});
            return;
        }
        const std::string expires = std::to_string(request.expires);
        // With the library's flow keep-alive on, a flow whose connection closes
        // is registered again at once on a new one.
        nua_register(entry.handle, NUTAG_REGISTRAR(URL_STRING_MAKE(where.target.c_str())),
                     TAG_IF(!where.route.empty(), NUTAG_INITIAL_ROUTE_STR(where.route.c_str())),
                     NUTAG_OUTBOUND("no-validate no-natify"),
                     SIPTAG_CONTACT_STR(request.contact.c_str()),
                     SIPTAG_EXPIRES_STR(expires.c_str()),
                     TAG_IF(request.outbound, SIPTAG_SUPPORTED_STR("outbound, path")), TAG_END());
        entry.sent = true;
        entry.in_flight = true;
        entry.peer = where.peer;
    }

    // Answers the first digest challenge of a request with the credentials; true
    // when the request goes out again.
    static bool answer_challenge(nua_handle_t *handle, bool &answered, int status, sip_t const *sip,
                                 const std::string &user, const std::string &password)
    {
        if ((status != 401 && status != 407) || answered || sip == nullptr)
            return false;
        answered = true;
        const msg_auth_t *challenge =
            status == 401 ? sip->sip_www_authenticate : sip->sip_proxy_authenticate;
        const char *realm =
            challenge != nullptr ? msg_params_find(challenge->au_params, "realm=") : nullptr;
        if (challenge == nullptr || realm == nullptr)
            return false;
        const std::string credentials =
            std::string(challenge->au_scheme) + ":" + realm + ":" + user + ":" + password;
        nua_authenticate(handle, NUTAG_AUTH(credentials.c_str()), TAG_END());
        return true;
    }

    static std::string header_text(su_home_t *home, const void *header)
    {
        std::string text;
        if (header == nullptr)
            return text;
        if (char *printed = sip_header_as_string(home, static_cast<const sip_header_t *>(header))) {
            text = printed;
            su_free(home, printed);
        }
        return text;
    }

    static void take_body(sip_t const *sip, std::string &content_type, std::string &body)
    {
        if (sip == nullptr)
            return;
        if (sip->sip_content_type != nullptr && sip->sip_content_type->c_type != nullptr)
            content_type = sip->sip_content_type->c_type;
        if (sip->sip_payload != nullptr && sip->sip_payload->pl_data != nullptr)
            body.assign(sip->sip_payload->pl_data, sip->sip_payload->pl_len);
    }

    // Ends a call whose INVITE never went out.
    void end_unplaced_call(int id, const sip_answer &answer)
    {
        const auto found = calls.find(id);
        auto on_event = std::move(found->second.on_event);
        calls.erase(found);
        call_event event;
        event.answer = answer;
        if (on_event)
            on_event(event);
    }

    void start_call(int id)
    {
        const call_request &request = calls[id].request;
        find_destination(request.target, request.route, [this, id](const destination &where) {
            if (calls.count(id) != 0)
                start_call(id, where);
        });
    }

    void start_call(int id, const destination &where)
    {
        call_entry &entry = calls[id];
        const call_request &request = entry.request;
        if (entry.abandoned) {
            end_unplaced_call(id, sip_answer{487, "Request Terminated"});
            return;
        }
        if (!where.failure.empty()) {
            MK_LOG(stack_logger(), logging::warning) << "INVITE not sent: " << where.failure;
            end_unplaced_call(id, sip_answer{503, where.failure, true});
            return;
        }
        // In angle brackets, the target's parameters stay the URI's.
        const std::string to = "<" + request.target + ">";
        // Every request of the call goes where the INVITE went, never through
        // the library's own resolver.
        entry.handle = nua_handle(
            nua, call_magic(id), SIPTAG_TO_STR(to.c_str()), SIPTAG_FROM_STR(request.from.c_str()),
            TAG_IF(!request.call_id.empty(), SIPTAG_CALL_ID_STR(request.call_id.c_str())),
            TAG_END());
        entry.call_id = request.call_id;
        entry.peer = where.peer;
        entry.local_type = request.content_type;
        entry.local_body = request.body;
        if (entry.handle == nullptr) {
            end_unplaced_call(id, sip_answer{500, "No handle for the call", true});
            return;
        }
        if (!where.next_hop.empty())
            nua_set_hparams(entry.handle, NUTAG_PROXY(where.next_hop.c_str()), TAG_END());
        nua_invite(entry.handle, NUTAG_URL(URL_STRING_MAKE(where.target.c_str())),
                   TAG_IF(!where.route.empty(), NUTAG_INITIAL_ROUTE_STR(where.route.c_str())),
                   TAG_IF(!request.contact.empty(), SIPTAG_CONTACT_STR(request.contact.c_str())),
                   TAG_IF(!request.content_type.empty(),
                          SIPTAG_CONTENT_TYPE_STR(request.content_type.c_str())),
                   TAG_IF(!request.body.empty(), SIPTAG_PAYLOAD_STR(request.body.c_str())),
                   TAG_END());
    }

    void emit(int id, call_entry &entry, call_event event)
    {
        if (stopping)
            return;
        event.call_id = entry.call_id;
        if (entry.outgoing) {
            if (entry.on_event)
                entry.on_event(event);
        } else if (incoming_call_events)
            incoming_call_events(id, event);
    }

    void invite_answer(int id, int status, const char *phrase, sip_t const *sip)
    {
        const auto found = calls.find(id);
        if (found == calls.end() || status < 200)
            return;
        call_entry &entry = found->second;
        if (answer_challenge(entry.handle, entry.challenge_answered, status, sip,
                             entry.request.user, entry.request.password))
            return;
        if (sip != nullptr && sip->sip_call_id != nullptr && sip->sip_call_id->i_id != nullptr)
            entry.call_id = sip->sip_call_id->i_id;
        entry.last = sip_answer{status, phrase != nullptr ? phrase : ""};
        entry.answered = status < 300;
        call_event event;
        event.what = call_event::answered;
        event.answer = entry.last;
        take_body(sip, event.content_type, event.body);
        emit(id, entry, event);
    }

    void call_state(int id, int status, const char *phrase, tagi_t tags[])
    {
        const auto found = calls.find(id);
        if (found == calls.end())
            return;
        call_entry &entry = found->second;
        int state = nua_callstate_init;
        tl_gets(tags, NUTAG_CALLSTATE_REF(state), TAG_END());
        if (state == nua_callstate_ready && !entry.confirmed) {
            entry.confirmed = true;
            call_event event;
            event.what = call_event::confirmed;
            event.answer = entry.last;
            emit(id, entry, event);
            return;
        }
        if (state != nua_callstate_terminated)
            return;
        call_event event;
        event.what = call_event::ended;
        // A call that never got going ends with the answer that refused it.
        event.answer = !entry.answered && entry.last.status >= 300
                           ? entry.last
                           : sip_answer{status, phrase != nullptr ? phrase : ""};
        if (!entry.answered && !entry.outgoing && event.answer.status < 300)
            event.answer = sip_answer{487, "Request Terminated"};
        auto ended = std::move(entry);
        calls.erase(found);
        nua_handle_destroy(ended.handle);
        emit(id, ended, event);
        settled_check();
    }

    void incoming_invite(nua_handle_t *handle, sip_t const *sip)
    {
        incoming_call call;
        if (sip != nullptr) {
            if (sip->sip_request != nullptr) {
                if (char *uri = url_as_string(home, sip->sip_request->rq_url)) {
                    call.request_uri = uri;
                    su_free(home, uri);
                }
                call.secure = sip->sip_request->rq_url->url_type == url_sips;
            }
            call.from = header_text(home, sip->sip_from);
            call.to = header_text(home, sip->sip_to);
            if (sip->sip_call_id != nullptr && sip->sip_call_id->i_id != nullptr)
                call.call_id = sip->sip_call_id->i_id;
            take_body(sip, call.content_type, call.body);
        }
        // Our only transport is TLS.
        call.secure = true;
        if (sip != nullptr && sip->sip_replaces != nullptr) {
            nua_handle_t *replaced = nua_handle_by_replaces(nua, sip->sip_replaces);
            call.replaces = replaced != nullptr ? call_of(nua_handle_magic(replaced)) : 0;
            if (replaced != nullptr)
                nua_handle_unref(replaced);
            if (call.replaces == 0 || calls.count(call.replaces) == 0) {
                MK_LOG(stack_logger(), logging::warning)
                    << "INVITE replacing a call that does not exist: " << call.call_id;
                nua_respond(handle, 481, "Call/Transaction Does Not Exist", TAG_END());
                nua_handle_destroy(handle);
                return;
            }
        }
        const int id = next_call++;
        const call_reply reply = call_handler(id, call);
        const char *phrase = su_strdup(nua_handle_home(handle), reply.answer.phrase.c_str());
        const bool keep = reply.answer.status >= 200 && reply.answer.status < 300;
        // No answer at all: the call waits for the caller's CANCEL or hang_up().
        const bool silent = reply.answer.status == 0;
        if (keep || silent) {
            call_entry &entry = calls[id];
            entry.handle = handle;
            entry.outgoing = false;
            entry.answered = keep;
            entry.call_id = call.call_id;
            entry.last = reply.answer;
            entry.peer = follow_caller(handle, sip);
            entry.local_type = reply.content_type;
            entry.local_body = reply.body;
            nua_handle_bind(handle, call_magic(id));
        }
        if (silent)
            return;
        nua_respond(handle, reply.answer.status, phrase,
                    TAG_IF(!reply.content_type.empty(),
                           SIPTAG_CONTENT_TYPE_STR(reply.content_type.c_str())),
                    TAG_IF(!reply.body.empty(), SIPTAG_PAYLOAD_STR(reply.body.c_str())), TAG_END());
        if (!keep) {
            nua_handle_destroy(handle);
            return;
        }
        if (call.replaces != 0) {
            MK_LOG(stack_logger(), logging::debug)
                << "Disconnecting replaced call " << call.replaces;
            end_call(call.replaces);
        }
    }

    // BYE once answered, CANCEL before (603 for an incoming call not answered).
    void end_call(int id)
    {
        const auto found = calls.find(id);
        if (found == calls.end())
            return;
        if (found->second.handle == nullptr)
            found->second.abandoned = true;
        else if (found->second.answered)
            nua_bye(found->second.handle, TAG_END());
        else if (!found->second.outgoing)
            nua_respond(found->second.handle, 603, "Decline", TAG_END());
        else
            nua_cancel(found->second.handle, TAG_END());
    }

    // A re-INVITE or UPDATE inside a call: its offer goes to the offer handler;
    // one without an offer is answered here.
    void offer_in_call(int id, nua_handle_t *handle, const char *method, sip_t const *sip)
    {
        const auto found = calls.find(id);
        if (found == calls.end()) {
            nua_respond(handle, 481, "Call/Transaction Does Not Exist", TAG_END());
            return;
        }
        call_entry &entry = found->second;
        call_offer offer;
        offer.call = id;
        offer.call_id = entry.call_id;
        offer.method = method;
        take_body(sip, offer.content_type, offer.body);
        call_reply reply;
        if (offer.body.empty()) {
            reply.answer = sip_answer{200, "OK"};
            if (offer.method == "INVITE") {
                MK_LOG(stack_logger(), logging::debug)
                    << "Call " << id << ": asked to send a new offer";
                reply.content_type = entry.local_type;
                reply.body = entry.local_body;
            }
        } else if (offer_handler)
            reply = offer_handler(offer);
        else
            reply.answer = sip_answer{488, "Not Acceptable Here"};
        const char *phrase = su_strdup(nua_handle_home(handle), reply.answer.phrase.c_str());
        nua_respond(handle, reply.answer.status, phrase, NUTAG_WITH_THIS(nua),
                    TAG_IF(!reply.content_type.empty(),
                           SIPTAG_CONTENT_TYPE_STR(reply.content_type.c_str())),
                    TAG_IF(!reply.body.empty(), SIPTAG_PAYLOAD_STR(reply.body.c_str())), TAG_END());
        if (reply.answer.status >= 200 && reply.answer.status < 300 && !reply.body.empty()) {
            entry.local_type = reply.content_type;
            entry.local_body = reply.body;
        }
    }

    // Our requests in a call someone else placed go back where its INVITE came
    // from (the connection to the proxy, which the library keeps): the host of
    // its first Record-Route names the certificate, the source is the address.
    std::string follow_caller(nua_handle_t *handle, sip_t const *sip)
    {
        msg_t *request = nua_current_request(nua);
        const su_addrinfo_t *source = request != nullptr ? msg_addrinfo(request) : nullptr;
        if (source == nullptr || source->ai_addr == nullptr)
            return std::string();
        char text[INET6_ADDRSTRLEN] = {};
        unsigned port = 0;
        if (source->ai_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(source->ai_addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (source->ai_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(source->ai_addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        const std::string address = canonical_address(text);
        if (address.empty())
            return std::string();
        std::string host = address;
        if (sip != nullptr && sip->sip_record_route != nullptr &&
            sip->sip_record_route->r_url->url_host != nullptr)
            host = sip->sip_record_route->r_url->url_host;
        const std::string peer = address + ":" + std::to_string(port);
        if (guard)
            guard->expect(peer, host);
        const std::string next_hop = "sip:" + (host == address ? address : host) + ":" +
                                     std::to_string(port) + ";transport=tls;lr" +
                                     (host == address ? "" : ";maddr=" + address);
        nua_set_hparams(handle, NUTAG_PROXY(next_hop.c_str()), TAG_END());
        return peer;
    }

    void registration_answer(int id, bool removing, int status, const char *phrase,
                             sip_t const *sip)
    {
        const auto found = bindings.find(id);
        if (found == bindings.end() || status < 200)
            return;
        binding &entry = found->second;
        if (answer_challenge(entry.handle, entry.challenge_answered, status, sip,
                             entry.request.user, entry.request.password))
            return;
        entry.challenge_answered = false;
        report(id, removing, sip_answer{status, phrase != nullptr ? phrase : ""}, sip);
    }

    void report(int id, bool removing, const sip_answer &answer, sip_t const *sip = nullptr)
    {
        const auto found = bindings.find(id);
        if (found == bindings.end())
            return;
        const int status = answer.status;
        registration_event event;
        event.answer = answer;
        event.unregistered = removing;
        if (sip != nullptr && status >= 200 && status < 300 && !removing) {
            if (sip->sip_contact != nullptr)
                event.granted_expires = static_cast<unsigned>(
                    sip_contact_expires(sip->sip_contact, sip->sip_expires, sip->sip_date,
                                        found->second.request.expires, sip_now()));
            for (const sip_require_t *require = sip->sip_require; require != nullptr;
                 require = require->k_next)
                for (msg_param_t const *item = require->k_items;
                     item != nullptr && *item != nullptr; ++item)
                    if (su_casematch(*item, "outbound"))
                        event.outbound_required = true;
            for (const sip_route_t *route = sip->sip_service_route; route != nullptr;
                 route = route->r_next)
                if (char *text =
                        sip_header_as_string(home, reinterpret_cast<const sip_header_t *>(route))) {
                    event.service_routes.push_back(text);
                    su_free(home, text);
                }
        }
        found->second.registered =
            !removing && status >= 200 && status < 300 && event.granted_expires > 0;
        if (!removing)
            found->second.in_flight = false;
        auto on_event = found->second.on_event;
        if (removing && found->second.handle != nullptr) {
            nua_handle_destroy(found->second.handle);
            bindings.erase(found);
        }
        if (stopping) {
            settled_check();
            return;
        }
        if (on_event)
            on_event(event);
    }

    void answer(nua_handle_t *handle, const sip_answer &result)
    {
        const auto found = pending_answers.find(handle);
        if (found == pending_answers.end())
            return;
        auto done = std::move(found->second.done);
        pending_answers.erase(found);
        nua_handle_destroy(handle);
        if (done)
            done(result);
    }

    // The connection to a registrar went: its bindings are not registered
    // until the library's REGISTER on a new connection is answered.
    void connection_lost(const std::string &peer)
    {
        for (auto &entry : bindings) {
            if (entry.second.peer != peer || !entry.second.registered)
                continue;
            entry.second.registered = false;
            MK_LOG(stack_logger(), logging::warning)
                << "Disconnected notification for the registration of "
                << entry.second.request.address_of_record << " at " << peer;
            registration_event event;
            event.connection_lost = true;
            event.answer = sip_answer{503, "Connection lost", true};
            if (entry.second.on_event)
                entry.second.on_event(event);
        }
    }

    // A server at the peer failed the certificate check: what waits on it
    // fails now, and no other connection is tried for it.
    void refuse(const std::string &peer, const std::string &reason)
    {
        const sip_answer failure{503, reason, true};
        std::vector<nua_handle_t *> options;
        for (const auto &entry : pending_answers)
            if (entry.second.peer == peer)
                options.push_back(entry.first);
        for (nua_handle_t *handle : options)
            answer(handle, failure);
        std::vector<int> refused;
        for (auto &entry : bindings)
            if (entry.second.peer == peer && entry.second.handle != nullptr)
                refused.push_back(entry.first);
        for (const int id : refused) {
            binding &entry = bindings.at(id);
            nua_handle_destroy(entry.handle);
            entry.handle = nullptr;
            entry.sent = false;
            entry.challenge_answered = false;
            ++entry.attempt;
            report(id, false, failure);
        }
        std::vector<int> calls_there;
        for (const auto &entry : calls)
            if (entry.second.peer == peer && entry.second.handle != nullptr)
                calls_there.push_back(entry.first);
        for (const int id : calls_there) {
            const auto found = calls.find(id);
            auto ended = std::move(found->second);
            calls.erase(found);
            nua_handle_destroy(ended.handle);
            call_event event;
            event.answer = failure;
            emit(id, ended, event);
        }
        settled_check();
    }

    // The stack thread: creates the loop and the user agent, reports, runs.
    void run(const sip_stack_settings &settings, std::promise<std::string> &ready)
    {
        pthread_setname_np(pthread_self(), "SIP_MANAGER");
        // TLS writes to a peer that has gone must fail with EPIPE, not end the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        thread_id = std::this_thread::get_id();
        std::string failure = create(settings);
        if (!failure.empty()) {
            destroy();
            ready.set_value(failure);
            return;
        }
        ready.set_value(std::string());
        su_root_run(root);
        destroy();
    }

    std::string create(const sip_stack_settings &settings)
    {
        if (su_init() != 0)
            return "the stack's support library did not initialise";
        su_home_init(home);
        root = su_root_create(reinterpret_cast<su_root_magic_t *>(this));
        if (root == nullptr)
            return "no event loop";
        // The library's own task runs on this thread too: its TLS connections
        // are made where the guard can follow them, and a job never waits for
        // a thread of the library's.
        su_root_threading(root, 0);
        if (su_wait_create(wake_wait, wake_fd, SU_WAIT_IN) != 0 ||
            su_root_register(root, wake_wait, &state::on_wake, nullptr, 0) < 0)
            return "the wake-up descriptor could not join the event loop";

        this->settings = settings;
        for (const auto &type : settings.accepted_types)
            if (!su_casematch(type.c_str(), "application/sdp"))
                accepted_types += (accepted_types.empty() ? "" : ", ") + type;
        // The library checks chains and dates; names, and the failures' ends,
        // are the guard's (the library's own name check ignores the expected
        // names and never matches an address).
        tls_guard::settings checks;
        checks.verify_servers = settings.verify_servers;
        checks.expected_names = settings.server_names;
        checks.listener_port = settings.port;
        checks.stranger_limit = std::chrono::milliseconds(settings.stranger_limit_ms);
        tls_guard::reports reports;
        reports.refused = [this](const std::string &peer, const std::string &reason) {
            enqueue([this, peer, reason] { refuse(peer, reason); });
        };
        reports.lost = [this](const std::string &peer) {
            enqueue([this, peer] { connection_lost(peer); });
        };
        guard = std::make_unique<tls_guard>(checks, std::move(reports));
        guard->adopt_thread();
        const unsigned policy = settings.verify_servers ? TPTLS_VERIFY_OUT : TPTLS_VERIFY_NONE;
        shutdown_limit = std::chrono::milliseconds(settings.shutdown_limit_ms);
        lookup_family = settings.bind_host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        const std::string host = settings.bind_host.find(':') != std::string::npos
                                     ? "[" + settings.bind_host + "]"
                                     : settings.bind_host;
        // The library's TLS listener is named by a "sips" URI.
        const std::string url = "sips:" + host + ":" + std::to_string(settings.port);
        listener_contact = "<sip:" + host + ":" + std::to_string(settings.port) + ";transport=tls>";
        // OPTIONS is ours to answer, and so are the offers UPDATE carries. The
        // answered methods are allowed besides the library's own (which hold
        // OPTIONS and UPDATE already: naming one again breaks its list).
        std::string methods = "OPTIONS";
        std::string allowed;
        for (const auto &method : settings.answered_methods) {
            methods += "," + method;
            allowed += (allowed.empty() ? "" : ",") + method;
            allowed_methods += ", " + method;
        }
        nua = nua_create(root, &state::on_event, reinterpret_cast<nua_magic_t *>(this),
                         NUTAG_URL(url.c_str()),
                         NUTAG_CERTIFICATE_DIR(settings.certificate_folder.c_str()),
                         TPTAG_TLS_VERIFY_POLICY(policy), TPTAG_TLS_VERIFY_DATE(1), TPTAG_LOG(1),
                         NTATAG_SIP_T1X64(settings.transaction_timeout_ms), NUTAG_MEDIA_ENABLE(0),
                         SIPTAG_USER_AGENT(static_cast<const sip_user_agent_t *>(SIP_NONE)),
                         SIPTAG_SUPPORTED_STR(supported_features),
                         NUTAG_APPL_METHOD(methods.c_str()), NUTAG_APPL_METHOD("UPDATE"),
                         TAG_IF(!allowed.empty(), NUTAG_ALLOW(allowed.c_str())), TAG_END());
        if (nua == nullptr)
            return "the user agent could not be created on " + url;
        clock_timer = su_timer_create(su_root_task(root), 0);
        sweep_timer = su_timer_create(su_root_task(root), 1000);
        if (clock_timer == nullptr || sweep_timer == nullptr ||
            su_timer_run(sweep_timer, &state::on_sweep, reinterpret_cast<su_timer_arg_t *>(this)) !=
                0)
            return "no timer";
        MK_LOG(stack_logger(), logging::info) << "SIP stack listening on " << url;
        return std::string();
    }

    // Requests still open when the stack stops are answered here.
    void answer_open_requests()
    {
        auto open = std::move(pending_answers);
        pending_answers.clear();
        for (auto &entry : open)
            if (entry.second.done)
                entry.second.done(sip_answer{503, "SIP stack stopped", true});
    }

    // How long the library's shutdown may take once no handle is left: it
    // ends at its next pass (one a second) at the latest.
    static constexpr std::chrono::seconds library_shutdown_limit{5};

    void destroy()
    {
        if (nua != nullptr) {
            if (!stopping)
                begin_shutdown();
            while (!settled() && std::chrono::steady_clock::now() < shutdown_deadline)
                su_root_step(root, 100);
            if (!settled())
                MK_LOG(stack_logger(), logging::warning)
                    << "The SIP stack did not remove its bindings and end its calls within "
                    << std::chrono::duration_cast<std::chrono::seconds>(shutdown_limit).count()
                    << " s; giving them up";
            release_handles();
            nua_shutdown(nua);
            const auto released = std::chrono::steady_clock::now();
            while (!shut_down &&
                   std::chrono::steady_clock::now() - released < library_shutdown_limit)
                su_root_step(root, 100);
            if (!shut_down) {
                // The library refuses to free a user agent whose shutdown has not
                // ended: it and its loop are left behind, idle, for the process's end.
                MK_LOG(stack_logger(), logging::error)
                    << "The SIP stack did not shut down; leaving it";
                nua = nullptr;
                root = nullptr;
                clock_timer = shutdown_timer = sweep_timer = nullptr;
                timers.clear();
                if (guard)
                    guard->release_thread();
                return;
            }
            nua_destroy(nua);
            nua = nullptr;
        }
        timers.clear();
        if (shutdown_timer != nullptr) {
            su_timer_destroy(shutdown_timer);
            shutdown_timer = nullptr;
        }
        if (clock_timer != nullptr) {
            su_timer_destroy(clock_timer);
            clock_timer = nullptr;
        }
        if (sweep_timer != nullptr) {
            su_timer_destroy(sweep_timer);
            sweep_timer = nullptr;
        }
        guard.reset();
        if (root != nullptr) {
            su_root_unregister(root, wake_wait, &state::on_wake, nullptr);
            su_root_destroy(root);
            root = nullptr;
        }
        su_home_deinit(home);
        su_deinit();
    }
};

sip_stack::sip_stack() : state_(new state) {}

sip_stack::~sip_stack()
{
    stop();
    if (state_->wake_fd >= 0)
        ::close(state_->wake_fd);
}

bool sip_stack::start(const sip_stack_settings &settings, std::string &error)
{
    if (state_->wake_fd >= 0) {
        error = "the SIP stack was started before";
        return false;
    }
    route_stack_logs();
    state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake_fd < 0) {
        error = "no wake-up descriptor";
        return false;
    }
    std::promise<std::string> ready;
    auto reported = ready.get_future();
    state *self = state_.get();
    state_->thread = std::thread([self, settings, &ready] { self->run(settings, ready); });
    error = reported.get();
    if (!error.empty()) {
        state_->thread.join();
        // A failed start may be tried again (another port, say).
        ::close(state_->wake_fd);
        state_->wake_fd = -1;
        MK_LOG(stack_logger(), logging::error) << "SIP stack not started: " << error;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(state_->jobs_lock);
        state_->accepting = true;
    }
    std::lock_guard<std::mutex> hold(state_->lookups->lock);
    state_->lookups->stack = this;
    return true;
}

void sip_stack::stop()
{
    if (!state_->thread.joinable())
        return;
    if (on_stack_thread()) {
        MK_LOG(stack_logger(), logging::error)
            << "The SIP stack cannot be stopped from its own thread";
        return;
    }
    {
        std::lock_guard<std::mutex> hold(state_->lookups->lock);
        state_->lookups->stack = nullptr;
    }
    state *self = state_.get();
    post([self] {
        if (self->nua != nullptr) {
            self->begin_shutdown();
        } else {
            self->stopping = true;
            su_root_break(self->root);
        }
    });
    {
        std::lock_guard<std::mutex> guard(state_->jobs_lock);
        state_->accepting = false;
    }
    state_->thread.join();
}

void sip_stack::post(std::function<void()> job)
{
    state_->enqueue(std::move(job));
}

bool sip_stack::on_stack_thread() const
{
    return std::this_thread::get_id() == state_->thread_id;
}

int sip_stack::start_timer(std::chrono::milliseconds delay, std::function<void()> job)
{
    const int id = state_->next_timer++;
    state_->timers[id] = state::timer_entry{devedaz_utility::clock_now() + delay, std::move(job)};
    state_->arm_clock_timer();
    return id;
}

void sip_stack::cancel_timer(int timer)
{
    state_->timers.erase(timer);
}

void sip_stack::send_options(const std::string &target,
                             std::function<void(const sip_answer &)> done)
{
    state *self = state_.get();
    post([self, target, done = std::move(done)]() mutable {
        self->find_destination(target, {}, [self, target, done](const state::destination &where) {
            if (!where.failure.empty()) {
                done(sip_answer{503, where.failure, true});
                return;
            }
            nua_handle_t *handle =
                nua_handle(self->nua, nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
            if (handle == nullptr) {
                done(sip_answer{500, "No handle for the request"});
                return;
            }
            self->pending_answers[handle] = state::pending_options{std::move(done), where.peer};
            // A target sent to a looked-up address goes as the request's URI.
            nua_options(
                handle,
                TAG_IF(where.target != target, NUTAG_URL(URL_STRING_MAKE(where.target.c_str()))),
                TAG_END());
        });
    });
}

int sip_stack::register_binding(const registration_request &request,
                                std::function<void(const registration_event &)> on_event)
{
    state *self = state_.get();
    const int id = self->next_binding++;
    post([self, id, request, on_event = std::move(on_event)]() mutable {
        state::binding &entry = self->bindings[id];
        entry.request = request;
        entry.on_event = std::move(on_event);
        self->send_register(id);
    });
    return id;
}

void sip_stack::unregister_binding(int id)
{
    state *self = state_.get();
    post([self, id] {
        const auto found = self->bindings.find(id);
        if (found == self->bindings.end())
            return;
        // A binding whose REGISTER never went out has nothing to remove; the
        // library would otherwise look for a registrar in its address of record.
        if (found->second.handle != nullptr && found->second.sent)
            nua_unregister(found->second.handle, TAG_END());
        else {
            ++found->second.attempt;
            self->report(id, true, sip_answer{200, "Not registered"});
        }
    });
}

void sip_stack::refresh_binding(int id)
{
    state *self = state_.get();
    post([self, id] {
        const auto found = self->bindings.find(id);
        if (found != self->bindings.end())
            self->send_register(id);
    });
}

void sip_stack::drop_binding(int id)
{
    state *self = state_.get();
    post([self, id] {
        const auto found = self->bindings.find(id);
        if (found == self->bindings.end())
            return;
        if (found->second.handle != nullptr)
            nua_handle_destroy(found->second.handle);
        self->bindings.erase(found);
    });
}

void sip_stack::update_binding_credentials(int id, const std::string &user,
                                           const std::string &password)
{
    state *self = state_.get();
    post([self, id, user, password] {
        const auto found = self->bindings.find(id);
        if (found == self->bindings.end())
            return;
        found->second.request.user = user;
        found->second.request.password = password;
    });
}

int sip_stack::place_call(const call_request &request,
                          std::function<void(const call_event &)> on_event)
{
    state *self = state_.get();
    const int id = self->next_call++;
    post([self, id, request, on_event = std::move(on_event)]() mutable {
        state::call_entry &entry = self->calls[id];
        entry.request = request;
        entry.on_event = std::move(on_event);
        self->start_call(id);
    });
    return id;
}

void sip_stack::hang_up(int call)
{
    state *self = state_.get();
    post([self, call] { self->end_call(call); });
}

void sip_stack::answer_call(int call, const call_reply &reply)
{
    state *self = state_.get();
    post([self, call, reply] {
        const auto found = self->calls.find(call);
        if (found == self->calls.end() || found->second.outgoing || found->second.answered ||
            found->second.handle == nullptr)
            return;
        auto &entry = found->second;
        const bool keep = reply.answer.status >= 200 && reply.answer.status < 300;
        entry.answered = keep;
        entry.last = reply.answer;
        if (keep) {
            entry.local_type = reply.content_type;
            entry.local_body = reply.body;
        }
        const char *phrase = su_strdup(nua_handle_home(entry.handle), reply.answer.phrase.c_str());
        nua_respond(entry.handle, reply.answer.status, phrase,
                    TAG_IF(!reply.content_type.empty(),
                           SIPTAG_CONTENT_TYPE_STR(reply.content_type.c_str())),
                    TAG_IF(!reply.body.empty(), SIPTAG_PAYLOAD_STR(reply.body.c_str())), TAG_END());
    });
}

void sip_stack::set_call_handler(std::function<call_reply(int call, const incoming_call &)> handler,
                                 std::function<void(int call, const call_event &)> on_event)
{
    state_->call_handler = std::move(handler);
    state_->incoming_call_events = std::move(on_event);
}

void sip_stack::set_offer_handler(std::function<call_reply(const call_offer &)> handler)
{
    state_->offer_handler = std::move(handler);
}

void sip_stack::set_request_handler(std::function<sip_reply(const incoming_request &)> handler)
{
    state_->request_handler = std::move(handler);
}

} // namespace sip
} // namespace zel

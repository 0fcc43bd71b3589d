/*
 * Keeps one SIP account registered through account_host. initialize turns the configuration into
 * identity, route set and next hop, and has to succeed before set_registration does anything
 * useful. set_registration sends or refreshes the REGISTER; the answer arrives in
 * on_registration_result, which records the state, starts the route watch and plans the credential
 * update or a retry. Failed answers, lost transports and route changes meet in
 * schedule_reregistration, whose timer calls set_registration again. Timer jobs and answers hold
 * weak pointers, so the account has to be owned by a shared_ptr, or they do nothing.
 */
#include "sip/sip_account.h"

#include "devedaz_utility/clock.h"
#include "logging/logging.h"
#include "sip/sip_contact.h"

#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/su_string.h>
#include <sofia-sip/url.h>

#include <boost/algorithm/string/predicate.hpp>

#include <time.h>

namespace zel {
namespace sip {

namespace {

logging::logger_type &account_logger()
{
    static logging::logger_type logger = logging::make_logger("sip_account");
    return logger;
}

// A memory home for the parser's results, freed with the scope.
struct parse_home
{
    // An array of one, so that the name serves as the pointer the sofia-sip calls take.
    su_home_t home[1] = {};
    parse_home() { su_home_init(home); }
    ~parse_home() { su_home_deinit(home); }
    // A copy would share the home's blocks and release them a second time.
    parse_home(const parse_home &) = delete;
    parse_home &operator=(const parse_home &) = delete;
};

bool is_sip_scheme(const url_t *url)
{
    return url != nullptr && (url->url_type == url_sip || url->url_type == url_sips);
}

// Copies the text, so the result outlives the parse_home it came from. A missing URI part is a
// null pointer, which std::string must not be built from, and becomes empty.
std::string text_of(const char *text)
{
    return text != nullptr ? text : "";
}

// The transport a URI asks for: "tls" for "sips", else its "transport"
// parameter, "udp" without one; empty for a kind the stack does not know.
std::string transport_of(const url_t *url)
{
    if (url->url_type == url_sips)
        return "tls";
    char value[16] = {};
    if (url->url_params == nullptr ||
        url_param(url->url_params, "transport", value, sizeof value) == 0)
        return "udp";
    // The comparison ignores case and the result is the lower-case spelling that local_address
    // takes: "TCP" gives "tcp".
    for (const char *known : {"udp", "tcp", "tls"})
        if (su_casematch(value, known))
            return known;
    return std::string();
}

} // namespace

std::string format_credential_expiry(long long time)
{
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    // Holds the 19 characters of a time with a four-digit year and the closing null. When the
    // conversion fails or the text does not fit, the plain number is returned instead.
    char buffer[20] = {};
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(time);
    return buffer;
}

// Parses nothing yet. The host is kept by reference and must outlive the account, because the
// destructor still calls it.
sip_account::sip_account(account_host &host, int index, const sip_account_config &config,
                         token_source tokens)
    : host_(host), index_(index), config_(config), tokens_(std::move(tokens))
{
}

sip_account::~sip_account()
{
    // The ids may be 0 or belong to timers that have fired; account_host lets both be cancelled.
    host_.cancel_timer(retry_timer_);
    host_.cancel_timer(credential_timer_);
    host_.stop_route_watch(index_);
    // An un-REGISTER on its way ends by itself; its answer finds no account.
    if (binding_ != 0 && wanted_)
        host_.drop_binding(binding_);
}

// A job for a timer or an answer: runs the member while the account lives.
template <typename member> std::function<void()> sip_account::bound(member function)
{
    // A strong pointer here would keep the account alive as long as its timer. The lock taken when
    // the job runs holds the account until the member returns.
    std::weak_ptr<sip_account> weak = weak_from_this();
    return [weak, function] {
        if (auto self = weak.lock())
            ((*self).*function)();
    };
}

int sip_account::initialize()
{
    // Retry, credential and route state start over; binding_, registered_ and wanted_ are left as
    // they are.
    retry_active_ = false;
    retry_attempts_ = 0;
    credential_active_ = false;
    credential_attempts_ = 0;
    route_known_ = false;
    route_delay_ = route_change_delay();
    last_code_ = 0;

    parse_home parsed;
    // Parsing the id as a From header accepts a bare URI as well as a name-address with a display
    // name.
    const sip_from_t *id = sip_from_make(parsed.home, config_.id.c_str());
    if (id == nullptr || id->a_url->url_type == url_invalid) {
        MK_LOG(account_logger(), logging::error)
            << "Invalid local URI: " << config_.id << " [status=" << status::invalid_uri << "]";
        return status::invalid_uri;
    }
    display_name_ = text_of(id->a_display);
    // Strips the outer quotes: the 8 characters "Desk 5" with quotes become the 6 inside. The size
    // check keeps a single quote character from counting as both the opening and the closing one.
    if (display_name_.size() >= 2 && display_name_.front() == '"' && display_name_.back() == '"')
        display_name_ = display_name_.substr(1, display_name_.size() - 2);
    if (is_sip_scheme(id->a_url)) {
        user_part_ = text_of(id->a_url->url_user);
        server_domain_ = text_of(id->a_url->url_host);
    } else {
        // An id with another scheme is not refused: the display name stands in for the user part
        // and the domain stays empty.
        user_part_ = display_name_;
        server_domain_.clear();
    }
    server_port_ = 0;

    // An empty registrar is valid and means an account that does not register;
    // create_registration_client then builds no Contact.
    if (!config_.registrar_uri.empty()) {
        const url_t *registrar = url_make(parsed.home, config_.registrar_uri.c_str());
        if (registrar == nullptr || registrar->url_type == url_invalid) {
            MK_LOG(account_logger(), logging::error)
                << "Invalid registrar URI [status=" << status::invalid_uri << "]";
            return status::invalid_uri;
        }
        if (!is_sip_scheme(registrar)) {
            MK_LOG(account_logger(), logging::error)
                << "Invalid registar URI [status=" << status::invalid_scheme << "]";
            return status::invalid_scheme;
        }
        // 0 stands for a registrar URI without a port.
        server_port_ = registrar->url_port != nullptr ? std::atoi(registrar->url_port) : 0;
        next_hop_ = text_of(registrar->url_host);
    }

    if (config_.proxies.size() > 8) {
        MK_LOG(account_logger(), logging::error)
            << "Invalid URI in account route set [status=" << status::invalid_argument << "]";
        return status::invalid_argument;
    }
    // Starting from an empty list also removes Service-Route entries left by an earlier
    // registration.
    route_set_.clear();
    for (const auto &proxy : config_.proxies) {
        // A bare URI is the route's URI whole, parameters included.
        const std::string text = proxy.find('<') == std::string::npos ? "<" + proxy + ">" : proxy;
        sip_route_t *route = sip_route_make(parsed.home, text.c_str());
        if (route == nullptr || !is_sip_scheme(route->r_url)) {
            MK_LOG(account_logger(), logging::error)
                << "Invalid URI in account route set: " << proxy
                << " [status=" << status::invalid_argument << "]";
            return status::invalid_argument;
        }
        // Every route is a loose one.
        if (!url_has_param(route->r_url, "lr"))
            url_param_add(parsed.home, route->r_url, "lr");
        // Stored as text, because the parsed header is freed together with the parse_home.
        route_set_.push_back(
            text_of(sip_header_as_string(parsed.home, reinterpret_cast<sip_header_t *>(route))));
    }
    // Marks where the account's own proxies end. Service-Route entries may be applied to
    // route_set_ later, and send_registration reads no further than this count.
    fixed_routes_ = route_set_.size();
    // The first proxy replaces the registrar's host as next hop, so the route watch follows the
    // host that REGISTER really goes to first.
    if (!route_set_.empty()) {
        const sip_route_t *first = sip_route_make(parsed.home, route_set_.front().c_str());
        if (first != nullptr)
            next_hop_ = text_of(first->r_url->url_host);
    }

    outbound_status_ = outbound_unused;
    if (config_.use_outbound) {
        instance_parameter_ = instance_parameter(config_.outbound_instance_id, host_.host_name());
        registration_id_parameter_ = registration_id_parameter(config_.outbound_registration_id);
    }
    // Set last, so that an early return above leaves a new account invalid.
    valid_ = true;
    return 0;
}

int sip_account::create_uac_contact(const std::string &target, std::string &contact) const
{
    if (!valid_)
        return status::invalid_argument;
    // A forced Contact is handed out unchanged, without the configured Contact parameters and
    // without a look at the transport.
    if (!config_.forced_contact.empty()) {
        contact = config_.forced_contact;
        return 0;
    }
    parse_home parsed;
    // The URI of the first hop decides the transport, and the transport decides which local
    // address the Contact names. With a first route asking for TCP, the Contact carries the TCP
    // address even if the target is a "sips" URI.
    const url_t *deciding = nullptr;
    if (!route_set_.empty()) {
        const sip_route_t *route = sip_route_make(parsed.home, route_set_.front().c_str());
        deciding = route != nullptr ? route->r_url : nullptr;
    } else {
        deciding = url_make(parsed.home, target.c_str());
        if (deciding == nullptr || deciding->url_type == url_invalid)
            return status::invalid_uri;
        // Without a route, a target of another scheme, such as "tel", gives no hop to send to.
        if (!is_sip_scheme(deciding))
            return status::no_route_set;
    }
    if (deciding == nullptr)
        return status::invalid_uri;
    const std::string transport = transport_of(deciding);
    if (transport.empty())
        return status::unsupported_transport;
    contact_parts parts;
    // Fails when the stack has no transport of this kind, for instance when a "sips" hop meets a
    // stack without TLS.
    if (!host_.local_address(transport, parts.host, parts.port))
        return status::unsupported_transport;
    parts.display_name = display_name_;
    parts.user = user_part_;
    parts.transport = transport;
    parts.uri_parameters = config_.contact_uri_parameters;
    parts.parameters = config_.contact_parameters;
    contact = make_request_contact(parts, config_.use_outbound);
    return 0;
}

// Derives the REGISTER's Contact from contact_, which must be set before. Once
// outbound_unavailable is recorded, later Contacts are built without asking for outbound, until
// initialize resets the state.
void sip_account::update_outbound_contact()
{
    bool outbound = false;
    registration_contact_ = make_registration_contact(
        contact_, config_.use_outbound && outbound_status_ != outbound_unavailable,
        registration_id_parameter_, instance_parameter_, outbound);
    if (outbound) {
        outbound_status_ = outbound_wanted;
        MK_LOG(account_logger(), logging::debug)
            << "Contact for acc " << index_
            << " updated for SIP outbound: " << registration_contact_;
    } else
        outbound_status_ = outbound_unavailable;
}

// Returns 0 both when a Contact is ready and when there is no registrar; the caller tells them
// apart by whether contact_ is empty.
int sip_account::create_registration_client()
{
    if (!valid_)
        return status::invalid_argument;
    if (config_.registrar_uri.empty()) {
        MK_LOG(account_logger(), logging::info) << "Registrar URI is not specified";
        return 0;
    }
    // A Contact is reused until a failure or an un-registration clears it. Clearing it makes the
    // next REGISTER ask for the local address again, which may have changed meanwhile.
    if (contact_.empty()) {
        const int result = create_uac_contact(config_.registrar_uri, contact_);
        if (result != 0) {
            MK_LOG(account_logger(), logging::error)
                << "Unable to generate suitable Contact header for registration [status=" << result
                << "]";
            return result;
        }
        update_outbound_contact();
    }
    return 0;
}

int sip_account::send_registration()
{
    // An existing binding is only refreshed; the request below is built for a new one.
    if (binding_ != 0) {
        host_.refresh_binding(binding_);
        host_.registration_started(index_, true);
        return 0;
    }
    const int result = create_registration_client();
    if (result != 0) {
        MK_LOG(account_logger(), logging::error)
            << "Unable to create registration [status=" << result << "]";
        return result;
    }
    if (contact_.empty())
        return status::invalid_operation; // no registrar configured

    // With the default registration_route_use of 3 the bit of value 2 is set, so two proxies a and
    // b are sent as "a, b" in their configured order.
    registration_request request;
    request.address_of_record = config_.id;
    request.registrar = config_.registrar_uri;
    // The account's own proxies carry REGISTER, never the Service-Route entries:
    // those are for the other requests.
    if ((config_.registration_route_use & 2) != 0)
        for (std::size_t i = 0; i < fixed_routes_; ++i)
            request.route += (request.route.empty() ? "" : ", ") + route_set_[i];
    request.contact = registration_contact_;
    // An expiry of 0 in a REGISTER would remove the binding, so 0 in the configuration is replaced
    // by 300 seconds.
    request.expires = config_.registration_expiry != 0 ? config_.registration_expiry : 300;
    request.outbound = outbound_status_ == outbound_wanted;
    if (!config_.credentials.empty()) {
        request.user = config_.credentials.front().user;
        request.password = config_.credentials.front().password;
    }
    std::weak_ptr<sip_account> weak = weak_from_this();
    // The id is known only after register_binding returns, but the handler must exist before. Both
    // share this integer, which is filled in afterwards; an event raised during the call itself
    // would read 0 and be ignored.
    auto binding = std::make_shared<int>(0);
    binding_ = host_.register_binding(request, [weak, binding](const registration_event &event) {
        if (auto self = weak.lock())
            self->on_registration_result(*binding, event);
    });
    *binding = binding_;
    if (binding_ == 0) {
        MK_LOG(account_logger(), logging::error) << "Unable to create/send REGISTER";
        // The next try then generates the Contact anew instead of reusing the one that failed.
        contact_.clear();
        return status::invalid_operation;
    }
    host_.registration_started(index_, true);
    MK_LOG(account_logger(), logging::debug) << "Acc " << index_ << ": Registration sent";
    return 0;
}

int sip_account::set_registration(bool renew)
{
    if (!renew)
        registered_ = false;
    if (!valid_)
        return status::invalid_operation;
    MK_LOG(account_logger(), logging::debug)
        << "Acc " << index_ << ": setting " << (renew ? "" : "un") << "registration..";
    // This call takes the place of a pending retry and a pending credential update. A successful
    // answer plans the credential update again through check_credential.
    host_.cancel_timer(retry_timer_);
    retry_timer_ = 0;
    host_.cancel_timer(credential_timer_);
    credential_timer_ = 0;
    const unsigned round = ++registration_round_;

    if (renew) {
        wanted_ = true;
        if (config_.credential_expiry != 0) {
            MK_LOG(account_logger(), logging::info)
                << "Validate credentials Acc: " << index_
                << ".  Expiry: " << format_credential_expiry(config_.credential_expiry);
            // With an expired credential 0 is returned although nothing has been sent yet; the
            // REGISTER follows from the callback.
            if (devedaz_utility::clock_time() >= config_.credential_expiry) {
                // The REGISTER goes out once the principal has answered, with
                // the old credential when it could give none.
                std::weak_ptr<sip_account> weak = weak_from_this();
                update_credentials([weak, round](bool ok) {
                    auto self = weak.lock();
                    // The answer may come after a newer set_registration call or after an
                    // un-registration, and must not send a REGISTER then.
                    if (!self || round != self->registration_round_ || !self->wanted_)
                        return;
                    if (!ok)
                        MK_LOG(account_logger(), logging::info)
                            << "Update credentials Acc: " << self->index_ << " failed";
                    // The caller has long had its 0, so a failure to send is turned into a retry
                    // here.
                    if (self->send_registration() != 0)
                        self->schedule_reregistration(0);
                });
                return 0;
            }
        }
        return send_registration();
    }

    // Cleared before the un-REGISTER goes out, so that its answer, a lost transport or a route
    // change cannot start a new registration.
    wanted_ = false;
    route_known_ = false;
    host_.stop_route_watch(index_);
    // The state above is cleared even when this reports that there was nothing to un-register.
    if (binding_ == 0) {
        MK_LOG(account_logger(), logging::info) << "Currently not registered";
        return status::invalid_operation;
    }
    host_.abort_calls(index_, std::string());
    // binding_ stays set until the answer comes, because on_registration_result drops events whose
    // id does not match it.
    host_.unregister_binding(binding_);
    host_.registration_started(index_, false);
    MK_LOG(account_logger(), logging::debug) << "Acc " << index_ << ": Unregistration sent";
    return 0;
}

// With binding_ at 0 the next attempt registers a new binding instead of refreshing the failed
// one, and with contact_ empty it also builds a new Contact.
void sip_account::failure_clean_up()
{
    if (binding_ != 0)
        host_.drop_binding(binding_);
    binding_ = 0;
    contact_.clear();
}

void sip_account::on_registration_result(int binding, const registration_event &event)
{
    // Skips late events of a binding that has since been dropped or replaced.
    if (binding != binding_ || binding == 0)
        return;
    // This event is handled without looking at its answer. The binding is kept, so the retry
    // refreshes it rather than starting a new one.
    if (event.connection_lost) {
        MK_LOG(account_logger(), logging::debug)
            << "Disconnected notification for the transport of acc " << index_;
        on_transport_lost();
        host_.registration_state_changed(index_);
        return;
    }
    const int code = event.answer.status;
    if (code < 200 || code > 299) {
        if (event.answer.local)
            MK_LOG(account_logger(), logging::warning)
                << "SIP registration error: " << event.answer.phrase << " [status=" << code << "]";
        else
            MK_LOG(account_logger(), logging::warning)
                << "SIP registration failed, status=" << code << " (" << event.answer.phrase << ")";
        failure_clean_up();
    } else {
        // Any 2xx ends the retry series. The next failure then starts at attempt 0, which by
        // default means a wait of 0 to 9.999 seconds.
        retry_active_ = false;
        retry_attempts_ = 0;
        // A 2xx that grants no time counts as an un-registration, even if none was asked for.
        if (!event.unregistered && event.granted_expires > 0) {
            registered_ = true;
            route_known_ = true;
            route_delay_.mark_usable();
            host_.watch_route(index_, next_hop_);
            if (outbound_status_ != outbound_unused) {
                // The registrar's answer settles whether outbound is in use. Without it the
                // registration Contact falls back to the plain one.
                outbound_status_ = event.outbound_required ? outbound_active : outbound_unavailable;
                if (outbound_status_ != outbound_active)
                    registration_contact_ = contact_;
                MK_LOG(account_logger(), logging::debug)
                    << "SIP outbound status for acc " << index_ << " is "
                    << (outbound_status_ == outbound_active ? "active" : "not active");
            }
            std::string error;
            if (!apply_service_routes(route_set_, fixed_routes_, event.service_routes, error))
                MK_LOG(account_logger(), logging::error) << error;
            else if (!event.service_routes.empty())
                MK_LOG(account_logger(), logging::debug)
                    << "Service-Route updated for acc " << index_ << " with "
                    << event.service_routes.size() << " URI(s)";
            MK_LOG(account_logger(), logging::info)
                << config_.id << ": registration success, status=" << code << " ("
                << event.answer.phrase << "), will re-register in " << event.granted_expires
                << " seconds";
            check_credential(event.granted_expires);
        } else {
            // The stack forgets an un-registered binding by itself.
            binding_ = 0;
            contact_.clear();
            MK_LOG(account_logger(), logging::info) << config_.id << ": unregistration success";
        }
    }
    // Must be stored before the retry is scheduled, since retry_delay_seconds raises its cap to
    // 900 s when the last code is 403.
    last_code_ = code;
    // A failed un-REGISTER is not retried as a REGISTER.
    if (config_.retry_interval != 0 && is_retried(code) && wanted_)
        schedule_reregistration(0);
    host_.registration_state_changed(index_);
}

void sip_account::check_credential(unsigned granted)
{
    const long long expiry = config_.credential_expiry;
    if (expiry == 0)
        return;
    const long long now = devedaz_utility::clock_time();
    // A negative result means the next successful REGISTER will check again early enough, so the
    // expiry is only logged.
    const long long update_in = credential_update_in(now, expiry, granted);
    if (update_in >= 0)
        schedule_credential_update(static_cast<unsigned>(update_in));
    else
        MK_LOG(account_logger(), logging::info)
            << "Credential expiry in " << (expiry - now) << " seconds";
}

// Every automatic retry passes through here. Calls are dropped only once a retry timer has already
// run, so the first failure leaves them up even when drop_calls_on_registration_failure is set.
void sip_account::schedule_reregistration(unsigned delay)
{
    if (!valid_ || config_.retry_interval == 0)
        return;
    if (config_.drop_calls_on_registration_failure && retry_attempts_ != 0)
        abort_calls(std::string(), "contact changed");
    // Keeps at most one retry pending; a later reason replaces the earlier wait.
    host_.cancel_timer(retry_timer_);
    retry_active_ = true;
    retry_settings settings;
    settings.retry_interval = config_.retry_interval;
    settings.retry_step = config_.retry_step;
    settings.first_retry = config_.first_retry;
    // The requested delay counts only while no attempt has been made. A delay of 28 then becomes
    // 18 to 37.999 seconds after jitter, while with 2 attempts and the default step the base is 15
    // seconds whatever was requested.
    const unsigned seconds = retry_delay_seconds(retry_attempts_, delay, settings, last_code_);
    const auto wait = with_jitter(seconds, [this] { return host_.random(); });
    MK_LOG(account_logger(), logging::debug)
        << "Scheduling re-registration retry for acc " << index_ << " in " << wait.count() / 1000
        << " seconds..";
    // A timer id of 0 means that none was started, and retry_active_ must not claim a pending
    // retry.
    retry_timer_ = host_.start_timer(wait, bound(&sip_account::on_reregistration_timer));
    if (retry_timer_ == 0)
        retry_active_ = false;
}

void sip_account::on_reregistration_timer()
{
    // The timer has fired, so its id is forgotten before set_registration cancels what is stored
    // there.
    retry_timer_ = 0;
    if (!valid_ || !retry_active_ || config_.retry_interval == 0)
        return;
    // Counted before the attempt, so that a REGISTER that cannot be sent already waits by the new
    // count. The count returns to 0 on a 2xx or when the route becomes usable again.
    ++retry_attempts_;
    if (set_registration(true) != 0)
        schedule_reregistration(0);
}

void sip_account::abort_calls(const std::string &reason, const char *cause)
{
    const int count = host_.abort_calls(index_, reason);
    if (count > 0)
        MK_LOG(account_logger(), logging::info)
            << "Disconnecting " << count << " call(s) of account #" << index_ << " after " << cause
            << ".";
}

void sip_account::on_transport_lost()
{
    // After an un-registration, or with retries disabled, a lost transport changes nothing here.
    if (!valid_ || !wanted_ || config_.retry_interval == 0)
        return;
    registered_ = false;
    schedule_reregistration(0);
}

void sip_account::handle_net_reachability_change(bool usable)
{
    // Route changes matter only after a successful registration; set_registration(false) clears
    // route_known_ again.
    if (!valid_ || !wanted_ || !route_known_)
        return;
    registered_ = false;
    abort_calls("Call aborted due to reachability change", "net reachability changed");
    // This is calendar time, which can be set back; on_change then keeps its previous delay.
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 devedaz_utility::clock_now().time_since_epoch())
                                 .count();
    bool reset = false;
    const unsigned delay = route_delay_.on_change(now_ms, usable, config_.retry_interval, reset);
    // Clearing the attempts is what lets the short delay take effect, as schedule_reregistration
    // ignores a requested delay once attempts are counted. The 5 seconds become 0 to 9.999 after
    // jitter.
    if (reset) {
        retry_attempts_ = 0;
        MK_LOG(account_logger(), logging::error)
            << "Reset net reachability timer due to reachability update.";
    }
    MK_LOG(account_logger(), logging::error)
        << "Net reachability register delay: " << delay << " sec";
    // Scheduled for an unusable route too; a further change replaces the timer.
    schedule_reregistration(delay);
}

// Without a token source done runs before this call returns; otherwise it runs with the token's
// answer. If the account has gone by then, done is not called at all.
void sip_account::update_credentials(std::function<void(bool)> done)
{
    if (!tokens_) {
        MK_LOG(account_logger(), logging::info)
            << "Acc: " << index_ << " Failed to update credentials";
        done(false);
        return;
    }
    std::weak_ptr<sip_account> weak = weak_from_this();
    tokens_([weak, done](const account_token &token) {
        auto self = weak.lock();
        if (!self)
            return;
        // Without a configured credential there is no entry that could take the token.
        if (!token.ok || self->config_.credentials.empty()) {
            MK_LOG(account_logger(), logging::info)
                << "Acc: " << self->index_ << " Failed to update credentials";
            done(false);
            return;
        }
        sip_credential &credential = self->config_.credentials.front();
        // Only the password, the token and the expiry are replaced; user and realm stay.
        credential.password = token.secret;
        credential.token = token.token;
        self->config_.credential_expiry = token.expiry;
        // A live binding has to be told, because refresh_binding passes only the binding's id and
        // no credentials.
        if (self->binding_ != 0)
            self->host_.update_binding_credentials(self->binding_, credential.user,
                                                   credential.password);
        MK_LOG(account_logger(), logging::info)
            << "Updated credential.  Acc: " << self->index_
            << ".  Expiry: " << format_credential_expiry(token.expiry);
        done(true);
    });
}

void sip_account::schedule_credential_update(unsigned delay)
{
    if (!valid_)
        return;
    // Keeps a single credential timer. Unlike the registration retry, this wait has no jitter.
    host_.cancel_timer(credential_timer_);
    credential_active_ = true;
    MK_LOG(account_logger(), logging::debug)
        << "Scheduling credential update for acc " << index_ << " in " << delay << " seconds..";
    credential_timer_ =
        host_.start_timer(std::chrono::seconds(delay), bound(&sip_account::on_credential_timer));
}

void sip_account::on_credential_timer()
{
    credential_timer_ = 0;
    // While an earlier request is unanswered a second one is not started, so two answers cannot
    // both reschedule the timer.
    if (!valid_ || !credential_active_ || credential_pending_)
        return;
    // Counted before asking: the first failure waits 120 s, the fourth 240 s, and from the
    // thirtieth on it is 1800 s.
    ++credential_attempts_;
    credential_pending_ = true;
    std::weak_ptr<sip_account> weak = weak_from_this();
    update_credentials([weak](bool ok) {
        auto self = weak.lock();
        if (!self)
            return;
        self->credential_pending_ = false;
        // Success plans no further update by itself; the next successful registration answer does
        // that from the new expiry.
        if (ok) {
            self->credential_active_ = false;
            self->credential_attempts_ = 0;
        } else
            self->schedule_credential_update(credential_retry_seconds(self->credential_attempts_));
    });
}

} // namespace sip
} // namespace zel

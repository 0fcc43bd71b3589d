/*
 * Runs the phone's SIP side: registers over TLS, places and takes calls, and passes their SDP to
 * the media hooks, or uses a fixed SDP where no offer or answer hook is set. Calls live in m_calls
 * under m_mutex. Answers that need the media hook are queued under m_workLock and made on a thread
 * of their own, so the stack's callback returns without waiting for them. The hooks run with
 * neither lock held. The control endpoint changes the behaviour through apply and reads the result
 * through stateJson.
 */
#include "PhoneSip.h"

#include "Exchange.h"
#include "Json.h"
#include "JsonTree.h"
#include "Log.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>

namespace phonesim {

namespace {

// The SDP of a phone that has no WAN end: one application line at its address.
std::string fixedSdp(const std::string &ipv6, int version)
{
    // The number serves as both session id and session version: 1, used for offers, gives "o=- 1 1
    // IN IP6 ...", and answers use 2.
    const std::string v = std::to_string(version);
    return "v=0\r\no=- " + v + " " + v + " IN IP6 " + ipv6 + "\r\ns=-\r\nc=IN IP6 " + ipv6 +
           "\r\nt=0 0\r\nm=application 9 UDP/DTLS 0\r\n";
}

// A free TCP port on the address, for the stack's listener.
int freePort(const std::string &host)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Port "0" lets the kernel choose at bind, and getsockname then tells which port it took.
    // AI_NUMERICHOST accepts only a literal address, so no name lookup happens here.
    if (getaddrinfo(host.c_str(), "0", &hints, &found) != 0)
        return -1;
    int port = -1;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
            port = ntohs(local.ss_family == AF_INET6
                             ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                             : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    }
    // Closed before returning, so that the stack can bind the port itself.
    if (fd >= 0)
        ::close(fd);
    freeaddrinfo(found);
    return port;
}

// The local address the phone reaches that host from (no packet is sent).
std::string localAddressTowards(const std::string &host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), "9", &hints, &found) != 0)
        return std::string();
    std::string address;
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a datagram socket only fixes the route and with it the local address, which
    // getsockname then reads. The port just has to be a valid one.
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        char text[INET6_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr *>(&local), length, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            address = text;
    }
    if (fd >= 0)
        ::close(fd);
    freeaddrinfo(found);
    return address;
}

bool splitHostPort(const std::string &text, std::string &host, std::string &port)
{
    // The last colon separates the port, so "[fd00::1]:5061" gives host "fd00::1" and port "5061".
    // A missing or empty port is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = text.substr(colon + 1);
    return !host.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

// Reverses the bracket removal of splitHostPort: a colon in the host can only mean an IPv6
// literal, which needs brackets before a port can follow.
std::string bracketed(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string newInstance()
{
    std::random_device random;
    char text[40];
    // The layout of a version 4 UUID: the fixed 4 is the version and the fixed 8 the variant. It
    // takes 36 characters and the terminator, which fit in text.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%04x%08x", random(), random() & 0xffff,
                  random() & 0xfff, random() & 0xfff, random() & 0xffff, random());
    return text;
}

const char *phraseOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 486:
        return "Busy Here";
    case 603:
        return "Decline";
    case 606:
        return "Not Acceptable";
    default:
        return "";
    }
}

} // namespace

// Derives a stable IPv6 address from the certificate: six fixed bytes, then the last 10 of the 20
// bytes of a SHA-1 over five of those fixed bytes and the certificate's own SHA-1 digest. The same
// certificate therefore gives the same address each time. A PEM text that does not parse gives an
// empty string.
std::string PhoneSip::certificateAddress(const std::string &certificatePem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    unsigned char print[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!certificate || X509_digest(certificate.get(), EVP_sha1(), print, &length) != 1 ||
        length != SHA_DIGEST_LENGTH)
        return std::string();
    unsigned char address[16] = {0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a};
    unsigned char block[5 + SHA_DIGEST_LENGTH];
    std::memcpy(block, address + 1, 5);
    std::memcpy(block + 5, print, SHA_DIGEST_LENGTH);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(block, sizeof block, digest);
    std::memcpy(address + 6, digest + 10, 10);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address, text, sizeof text);
    return text;
}

// The address is computed from the members, as the parameters have been moved from by then.
// Members are initialised in the order of their declaration, so m_settings and m_identity must be
// declared before m_ipv6 and m_answer.
PhoneSip::PhoneSip(SipSettings settings, KeyPair identity)
    : m_settings(std::move(settings)), m_identity(std::move(identity)),
      m_ipv6(m_settings.ipv6.empty() ? certificateAddress(m_identity.certificatePem)
                                     : m_settings.ipv6),
      m_answer(m_settings.answer)
{
}

// The answering thread is joined before the stack stops, because a running job may still call
// answer_call. Jobs still queued are dropped. The folder goes last, and rmdir removes it only once
// both files are gone.
PhoneSip::~PhoneSip()
{
    {
        std::lock_guard<std::mutex> hold(m_workLock);
        // Set under the lock, so that the thread cannot miss the wake-up between testing the
        // condition and going to sleep.
        m_stopping = true;
    }
    m_workReady.notify_all();
    if (m_answering.joinable())
        m_answering.join();
    m_stack.stop();
    if (!m_folder.empty()) {
        for (const char *name : {"/agent.pem", "/cafile.pem"})
            std::remove((m_folder + name).c_str());
        ::rmdir(m_folder.c_str());
    }
}

// No lock guards m_media while the stack's callbacks and the answering thread read it, so the
// hooks have to be set before start.
void PhoneSip::setMediaHooks(MediaHooks hooks)
{
    m_media = std::move(hooks);
}

std::string PhoneSip::uri(const std::string &user) const
{
    return "sip:" + user + "@" + m_settings.realm;
}

// True means that the registration was requested, not that it succeeded; its outcome comes later
// through the callback. After a failure the destructor still removes what was made so far.
bool PhoneSip::start(std::string &error)
{
    std::string host, port;
    if (!splitHostPort(m_settings.registrar, host, port)) {
        error = "the SIP registrar needs HOST:PORT: " + m_settings.registrar;
        return false;
    }
    if (!readTextFile(m_settings.passwordFile, m_password)) {
        error = "cannot read " + m_settings.passwordFile;
        return false;
    }
    // A password file usually ends with a line break, which would otherwise become part of the
    // password.
    while (!m_password.empty() && (m_password.back() == '\n' || m_password.back() == '\r'))
        m_password.pop_back();
    std::string authority;
    if (!readTextFile(m_settings.caFile, authority)) {
        error = "cannot read " + m_settings.caFile;
        return false;
    }

    // The stack's folder: the registrar's authority, and the phone's own key
    // and certificate for its listener.
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/phonesim-sip.XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable buffer; the finished name is
    // in pattern afterwards.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        error = "cannot make a folder for the SIP stack";
        return false;
    }
    m_folder = pattern;
    if (!writeTextFile(m_folder + "/cafile.pem", authority, false) ||
        !writeTextFile(m_folder + "/agent.pem",
                       m_identity.privateKeyPem + m_identity.certificatePem, true)) {
        error = "cannot write the SIP stack's certificates";
        return false;
    }

    zel::sip::sip_stack_settings stack;
    stack.certificate_folder = m_folder;
    stack.bind_host = localAddressTowards(host);
    const int listenPort = stack.bind_host.empty() ? -1 : freePort(stack.bind_host);
    if (listenPort <= 0) {
        error = "no local address or port towards " + host;
        return false;
    }
    stack.port = static_cast<std::uint16_t>(listenPort);
    // The handlers are in place before the stack starts, so an early call finds them. A job queued
    // before the answering thread runs simply waits, since the thread tests the queue before it
    // sleeps.
    m_stack.set_call_handler(
        [this](int id, const zel::sip::incoming_call &call) { return onIncoming(id, call); },
        [this](int id, const zel::sip::call_event &event) { onEvent(id, event); });
    if (!m_stack.start(stack, error))
        return false;
    m_answering = std::thread([this] { runAnswers(); });

    const std::string server = bracketed(host) + ":" + port;
    m_route = "<sip:" + server + ";transport=tls;lr>";
    const std::string local = "sip:" + m_settings.pin + "@" + bracketed(stack.bind_host) + ":" +
                              std::to_string(listenPort);
    m_contact = "<" + local + ";transport=tls;ob>";
    zel::sip::registration_request request;
    request.address_of_record = uri(m_settings.pin);
    request.registrar = "sip:" + server + ";transport=tls";
    request.route = m_route;
    // The binding's contact carries a registration id and an instance in addition to what
    // m_contact holds for calls. The instance is new at every start.
    request.contact = "<" + local +
                      ";transport=tls;ob>;reg-id=1;+sip.instance=\"<urn:uuid:" + newInstance() +
                      ">\"";
    request.user = m_settings.pin;
    request.password = m_password;
    m_stack.register_binding(request, [this](const zel::sip::registration_event &event) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_registered =
            event.answer.status >= 200 && event.answer.status < 300 && !event.unregistered;
        logLine("sip: registration " + std::to_string(event.answer.status) + " " +
                event.answer.phrase);
        // Later registration events update m_registered and the log, but the line on standard
        // output appears once, at the first success.
        if (m_registered && !m_announced) {
            m_announced = true;
            std::cout << "phonesim sip registered as " << uri(m_settings.pin) << std::endl;
        }
    });
    return true;
}

// The caller must hold m_mutex for as long as it uses the pointer, since adding a call may move
// the entries.
PhoneSip::Call *PhoneSip::find(int id)
{
    for (Call &call : m_calls)
        if (call.id == id)
            return &call;
    return nullptr;
}

// Wraps the SDP for the answer. An empty SDP, or one that write_envelope refuses, turns the reply
// into a 488, so callers have to look at the status and not assume 200.
zel::sip::call_reply PhoneSip::replyWith(const std::string &sdp)
{
    zel::sip::call_reply reply;
    std::string refused;
    const auto envelope =
        sdp.empty() ? std::nullopt
                    : zel::sip::write_envelope(
                          sdp, zel::sip::envelope_fields{m_ipv6, std::string(), m_settings.pin},
                          true, &refused);
    if (!envelope) {
        logLine("sip: no answer to the offer " + refused);
        reply.answer = zel::sip::sip_answer{488, "Not Acceptable Here"};
        return reply;
    }
    reply.answer = zel::sip::sip_answer{200, phraseOf(200)};
    reply.content_type = zel::sip::envelope_content_type;
    reply.body = *envelope;
    return reply;
}

zel::sip::call_reply PhoneSip::onIncoming(int id, const zel::sip::incoming_call &invite)
{
    const auto body = zel::sip::read_body(invite.content_type, invite.body);
    Call call;
    call.id = id;
    call.incoming = true;
    call.fields = body.fields;
    call.contentType = invite.content_type;
    call.body = invite.body;
    int answer = 0;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        answer = m_answer;
    }
    zel::sip::call_reply reply;
    reply.answer = zel::sip::sip_answer{answer, phraseOf(answer)};
    if (answer == 200 && body.sdp && m_media.answer) {
        // The call rings until the hook has the answer.
        {
            // The call is stored before its job is queued: answerLater looks it up by id and would
            // take a call it cannot find for one that has gone.
            std::lock_guard<std::mutex> hold(m_mutex);
            m_calls.push_back(call);
        }
        {
            std::lock_guard<std::mutex> hold(m_workLock);
            // Fields and offer are copied into the job, because body ends with this function while
            // the job runs later on the other thread.
            m_work.push_back([this, id, fields = body.fields, offer = *body.sdp] {
                answerLater(id, fields, offer);
            });
        }
        m_workReady.notify_one();
        // Status 0 stands for no final answer yet; answerLater sends the real one through
        // answer_call.
        reply.answer = zel::sip::sip_answer{0, std::string()};
        return reply;
    }
    if (answer == 200)
        reply = replyWith(body.sdp ? fixedSdp(m_ipv6, 2) : std::string());
    call.status = reply.answer.status;
    call.phrase = reply.answer.phrase;
    // A refusal ends the call at once: 486 gives status 486, ended and end status 486. With 0 the
    // call stays open and unanswered, and with 200 it is open until its end event.
    call.ended = call.status >= 300;
    call.endStatus = call.ended ? call.status : 0;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_calls.push_back(call);
    return reply;
}

void PhoneSip::answerLater(int id, const zel::sip::envelope_fields &caller,
                           const std::string &offer)
{
    int media = 0;
    // The hook may take its time, so it runs without m_mutex, and the call may end meanwhile.
    const zel::sip::call_reply reply = replyWith(m_media.answer(caller, offer, media));
    bool gone = true;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Exactly one side ends the media. If the end came first, gone stays true and it is ended
        // below; otherwise media is stored under the same lock and onEvent finds it there when the
        // call ends.
        if (Call *call = find(id)) {
            gone = call->ended;
            if (!gone) {
                // The call's end ends its media from now on.
                if (reply.answer.status < 300)
                    call->media = media;
                call->status = reply.answer.status;
                call->phrase = reply.answer.phrase;
            }
        }
    }
    // A call ended meanwhile, or refused after all: its end carries nothing more.
    if ((gone || reply.answer.status >= 300) && media != 0 && m_media.ended)
        m_media.ended(media);
    if (!gone)
        m_stack.answer_call(id, reply);
}

void PhoneSip::runAnswers()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> hold(m_workLock);
            m_workReady.wait(hold, [this] { return m_stopping || !m_work.empty(); });
            if (m_stopping)
                return;
            // The job is taken out under the lock but run without it, so new calls can be queued
            // meanwhile. A single thread makes the answers one after another, in order of arrival.
            job = std::move(m_work.front());
            m_work.pop_front();
        }
        job();
    }
}

// Updates the call under m_mutex and copies out what the hooks need, which are called after the
// lock is released and may therefore come back into this class.
void PhoneSip::onEvent(int id, const zel::sip::call_event &event)
{
    std::string answer;
    int media = 0;
    bool ended = false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        Call *call = find(id);
        if (call == nullptr)
            return;
        media = call->media;
        if (event.what == zel::sip::call_event::answered) {
            call->status = event.answer.status;
            call->phrase = event.answer.phrase;
            call->contentType = event.content_type;
            call->body = event.body;
            if (event.answer.status < 300)
                answer = zel::sip::read_body(event.content_type, event.body).sdp.value_or("");
        } else if (event.what == zel::sip::call_event::ended) {
            // Only the first end counts, so a repeated event cannot end the media twice.
            ended = !call->ended;
            call->ended = true;
            call->endStatus = event.answer.status;
            // A call that ends without an answer takes the end's status as its own: ending with
            // 487 gives 487 for both. One answered with 200 keeps the 200 and records only the end
            // status.
            if (call->status == 0) {
                call->status = event.answer.status;
                call->phrase = event.answer.phrase;
            }
        }
    }
    if (media == 0)
        return;
    if (!answer.empty() && m_media.answered)
        m_media.answered(media, answer);
    if (ended && m_media.ended)
        m_media.ended(media);
}

// Handles "answer", "call" and "hangup" in that order. An error in "call" leaves a new "answer" in
// force and skips "hangup".
bool PhoneSip::apply(const std::string &json, std::string &error)
{
    boost::property_tree::ptree tree;
    if (!readJsonTree(json, tree, error))
        return false;
    if (const auto answer = tree.get_optional<int>("answer")) {
        if (*answer != 0 && *answer != 200 && *answer != 486 && *answer != 603 && *answer != 606) {
            error = "\"answer\" takes 200, 486, 603, 606 or 0 (no answer)";
            return false;
        }
        std::lock_guard<std::mutex> hold(m_mutex);
        m_answer = *answer;
    }
    if (const auto call = tree.get_child_optional("call")) {
        const std::string to = call->get("to", "");
        zel::sip::envelope_fields fields{call->get("myipv6", m_ipv6), call->get("youripv6", ""),
                                         call->get("devid", m_settings.pin)};
        // Searching backwards from position 0 makes this a prefix test. The refused characters
        // would break the target out of its place in a SIP header.
        if (to.rfind("sip:", 0) != 0 || to.find_first_of("<>\" \r\n") != std::string::npos) {
            error = "\"call\" needs \"to\": a SIP URI";
            return false;
        }
        int media = 0;
        const std::string offer = m_media.offer ? m_media.offer(media) : fixedSdp(m_ipv6, 1);
        const auto body =
            offer.empty() ? std::nullopt : zel::sip::write_envelope(offer, fields, false, &error);
        if (!body) {
            if (offer.empty())
                error = "no offer for the call";
            // The hook has already set up media for the offer, and no call will hold it, so it has
            // to be ended here.
            if (media != 0 && m_media.ended)
                m_media.ended(media);
            return false;
        }
        zel::sip::call_request request;
        request.target = to;
        request.from = "<" + uri(m_settings.pin) + ">";
        request.route = m_route;
        request.contact = m_contact;
        request.content_type = zel::sip::envelope_content_type;
        request.body = *body;
        request.user = m_settings.pin;
        request.password = m_password;
        // The id is known before the call's first event can come.
        std::lock_guard<std::mutex> hold(m_mutex);
        Call placed;
        placed.fields = fields;
        placed.media = media;
        // The lock is held until the call is stored, so the event handler, which takes the same
        // lock, waits until m_calls[slot] exists. The stack must deliver events from another
        // thread, as the mutex is not recursive. The slot stays valid because calls are only
        // appended here.
        placed.id = m_stack.place_call(
            request, [this, slot = m_calls.size()](const zel::sip::call_event &event) {
                int id = 0;
                {
                    std::lock_guard<std::mutex> again(m_mutex);
                    id = m_calls[slot].id;
                }
                onEvent(id, event);
            });
        m_calls.push_back(placed);
    }
    if (tree.get("hangup", false)) {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Goes backwards to the newest call still open. It is marked as ended only by the later
        // event, so a second request before that picks the same call.
        for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
            if (!it->ended) {
                m_stack.hang_up(it->id);
                break;
            }
    }
    return true;
}

std::string PhoneSip::stateJson() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    std::string calls;
    for (const Call &call : m_calls)
        calls += std::string(calls.empty() ? "" : ", ") + "{\"direction\": \"" +
                 (call.incoming ? "in" : "out") + "\", \"status\": " + std::to_string(call.status) +
                 ", \"phrase\": " + jsonQuote(call.phrase) +
                 ", \"ended\": " + (call.ended ? "true" : "false") +
                 ", \"end_status\": " + std::to_string(call.endStatus) +
                 ", \"devid\": " + jsonQuote(call.fields.devid) +
                 ", \"myipv6\": " + jsonQuote(call.fields.myipv6) +
                 ", \"youripv6\": " + jsonQuote(call.fields.youripv6) +
                 ", \"content_type\": " + jsonQuote(call.contentType) +
                 ", \"body\": " + jsonQuote(call.body) + "}";
    return std::string("{\"registered\": ") + (m_registered ? "true" : "false") +
           ", \"aor\": " + jsonQuote(uri(m_settings.pin)) + ", \"myipv6\": " + jsonQuote(m_ipv6) +
           ", \"calls\": [" + calls + "]}\n";
}

void SipEndpoint::handle(Exchange &exchange)
{
    // A POST changes the state first and then falls through to the common answer, so its response
    // already shows a newly placed call. Any other method just reads the state.
    if (exchange.method() == "POST") {
        std::string body, error;
        if (!exchange.readBody(body, 64 * 1024)) {
            exchange.respond(http::status::payload_too_large, "request too large\n", "text/plain");
            return;
        }
        if (!m_sip.apply(body, error)) {
            exchange.respond(http::status::bad_request, error + "\n", "text/plain");
            return;
        }
    }
    exchange.respond(http::status::ok, m_sip.stateJson(), "application/json",
                     {{"Cache-Control", "no-store"}});
}

} // namespace phonesim

/*
 * Accepts TLS connections, cuts each byte stream into SIP messages, and answers, records or
 * forwards them. process() offers responses to the SipProxy first and passes requests to answer(),
 * which serves REGISTER and OPTIONS and hands on the rest unless a script refuses an INVITE; the
 * proxy calls back through flowsOf() and sendOn(). Once serving, m_connections and m_proxy belong
 * to the thread running m_io, so script calls reach them by asio::post, while m_mutex guards
 * bindings, nonces, phone secrets and script state. listen() must succeed before start(): it
 * creates the proxy and queues the first accept, which keeps m_io running.
 */
#include "SipRegistrar.h"

#include "Crypto.h"
#include "Exchange.h"
#include "Json.h"
#include "JsonTree.h"
#include "Log.h"
#include "Tls.h"
#include "endpoints/RegistrationBridgeEndpoint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

namespace cloudsim {

namespace asio = boost::asio;
using asio::ip::tcp;

// One TLS connection: reads requests, writes the answers in order.
class SipRegistrar::Connection : public std::enable_shared_from_this<Connection>
{
public:
    // The stream is bound to the registrar's TLS context, so the registrar must outlive the
    // connection. The id is what bindings and proxy flows store in place of a pointer.
    Connection(SipRegistrar &registrar, tcp::socket socket, std::uint64_t id)
        : m_registrar(registrar), m_stream(std::move(socket), registrar.m_tls), m_id(id)
    {
    }

    // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object. No read is queued before the handshake has succeeded.
    void start()
    {
        auto self = shared_from_this();
        m_stream.async_handshake(
            asio::ssl::stream_base::server, [self](const boost::system::error_code &error) {
                if (error) {
                    phonesim::logLine("sip: handshake failed: " + error.message());
                    return;
                }
                self->read();
            });
    }

private:
    // Queues a single read; the next one comes from write() after process() has consumed the data,
    // so m_chunk is never filled by two reads at once. The captured self is what keeps the
    // connection alive, as the registrar holds only weak pointers.
    void read()
    {
        auto self = shared_from_this();
        m_stream.async_read_some(asio::buffer(m_chunk),
                                 [self](const boost::system::error_code &error, std::size_t n) {
                                     // With no further read queued, the last reference goes once a
                                     // running write has ended, and the entry in m_connections
                                     // expires.
                                     if (error)
                                         return;
                                     self->m_buffer.append(self->m_chunk.data(), n);
                                     self->process();
                                 });
    }

    // Handles every complete message in m_buffer and leaves an incomplete rest there for the next
    // read. The answers of one pass gather in one string, so pipelined requests are answered in
    // their order.
    void process()
    {
        std::string out;
        for (;;) {
            // Keep-alive pings (RFC 5626): a double CRLF is answered with one CRLF.
            if (m_buffer.compare(0, 4, "\r\n\r\n") == 0) {
                m_buffer.erase(0, 4);
                out += "\r\n";
                continue;
            }
            // A stray CRLF between messages is skipped, but one that is all the buffer holds
            // stays, because it may be the first half of a ping.
            if (m_buffer.compare(0, 2, "\r\n") == 0 && m_buffer.size() > 2) {
                m_buffer.erase(0, 2);
                continue;
            }
            SipMessage message;
            bool bad = false;
            if (!takeSipMessage(m_buffer, message, bad)) {
                if (bad) {
                    phonesim::logLine("sip: unreadable message; connection closed");
                    close();
                    return;
                }
                break;
            }
            // An empty method marks a response. The proxy sees it first, since it may belong to a
            // forwarded request; only what the proxy declines is recorded below as an answer to
            // our own OPTIONS.
            if (message.method().empty() && m_registrar.m_proxy->response(message, m_id))
                continue;
            if (message.method().empty()) {
                // The answer to a request of ours (an OPTIONS to a client).
                Record::Entry entry;
                entry.service = "sip";
                entry.method = "ANSWER";
                entry.target = message.header("CSeq");
                entry.connection = m_id;
                // The status is the number after the first space: in "SIP/2.0 200 OK" the space is
                // at 7 and strtoul reads 200 from position 8. A line without a space gives 0.
                const auto space = message.startLine.find(' ');
                entry.status = space == std::string::npos
                                   ? 0u
                                   : static_cast<unsigned>(std::strtoul(
                                         message.startLine.c_str() + space + 1, nullptr, 10));
                m_registrar.m_record.addEntry(std::move(entry));
                continue;
            }
            Record::Entry entry;
            entry.service = "sip";
            entry.method = message.method();
            entry.target = message.requestUri();
            entry.connection = m_id;
            for (const auto &header : message.headers)
                entry.headers.push_back(Record::masked(header.first + ": " + header.second));
            entry.bodyBytes = message.body.size();
            // A call's body is its offer: kept for the tests that check it.
            if (entry.method == "INVITE")
                entry.notes["body"] = message.body;
            bool drop = false;
            // answer() fills in the entry's status and notes, so the entry is moved into the
            // record only afterwards. A dropped request is recorded too.
            out += m_registrar.answer(message, m_id, entry, drop);
            m_registrar.m_record.addEntry(std::move(entry));
            // Answers gathered before the dropped request still go out, then the connection
            // closes. Returning here means that neither the rest of the buffer nor further input
            // is read.
            if (drop) {
                write(out, true);
                return;
            }
        }
        write(out, false);
    }

    // Queues the text behind what is being written; reading goes on meanwhile
    // unless the connection closes once the text is out.
    void write(const std::string &text, bool thenClose)
    {
        if (thenClose)
            m_closeAfterWrite = true;
        send(text);
        if (!thenClose)
            read();
    }

    // Starts the next write, or carries out a requested close when nothing is left to send. Call
    // it only while m_writing is false: an SSL stream allows one async_write at a time, as
    // overlapping ones would mix their bytes.
    void flush()
    {
        if (m_pending.empty()) {
            if (m_closeAfterWrite)
                close();
            return;
        }
        m_writing = true;
        // The handler shares ownership of the text, because async_write does not copy its buffer
        // and the bytes must stay valid until it completes. m_pending is then free to collect new
        // text.
        auto data = std::make_shared<std::string>(std::move(m_pending));
        // A moved-from string has an unspecified value, so it is emptied explicitly before send()
        // appends to it again.
        m_pending.clear();
        auto self = shared_from_this();
        asio::async_write(m_stream, asio::buffer(*data),
                          [self, data](const boost::system::error_code &error, std::size_t) {
                              self->m_writing = false;
                              if (error)
                                  self->close();
                              else
                                  self->flush();
                          });
    }

public:
    std::uint64_t id() const { return m_id; }

    // Sends a request of ours on the connection (the server thread only).
    void send(const std::string &text)
    {
        // Text sent during a write waits in m_pending and leaves when the handler calls flush()
        // again. With an empty text and no write running, flush() still runs, which is how a drop
        // without earlier answers closes at once.
        m_pending += text;
        if (!m_writing)
            flush();
    }

public:
    // Closes the TCP socket directly, without a TLS shutdown exchange. Pending reads and writes
    // then end with an error and release their references. Calling it again does no harm because
    // the errors are ignored.
    void close()
    {
        boost::system::error_code ignored;
        m_stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.lowest_layer().close(ignored);
    }

private:
    SipRegistrar &m_registrar;
    asio::ssl::stream<tcp::socket> m_stream;
    std::uint64_t m_id;
    std::array<char, 4096> m_chunk{};
    // Bytes received but not yet consumed as messages or pings.
    std::string m_buffer;
    std::string m_pending;
    bool m_writing = false;
    // Once set it stays set; flush() acts on it only when m_pending has run empty.
    bool m_closeAfterWrite = false;
};

SipRegistrar::SipRegistrar(AccountStore &accounts, Record &record, Settings settings)
    : m_accounts(accounts), m_record(record), m_settings(std::move(settings)),
      m_tls(asio::ssl::context::tls_server), m_acceptor(m_io)
{
}

SipRegistrar::~SipRegistrar()
{
    m_io.stop();
}

// Prepares certificate, socket and proxy, and returns false with a reason at the first step that
// fails. Each socket step runs only if the one before left ec clear, so the message names the
// first error.
bool SipRegistrar::listen(std::string &error)
{
    boost::system::error_code ec;
    m_tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1,
                      ec);
    m_tls.use_certificate_chain(asio::buffer(m_settings.identity.certificatePem), ec);
    if (!ec)
        m_tls.use_private_key(asio::buffer(m_settings.identity.privateKeyPem),
                              asio::ssl::context::pem, ec);
    if (ec) {
        error = "sip: unusable certificate: " + ec.message();
        return false;
    }
    const auto address = asio::ip::make_address(m_settings.address, ec);
    if (ec) {
        error = "sip: bad address " + m_settings.address;
        return false;
    }
    const tcp::endpoint endpoint(address, m_settings.port);
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error =
            "sip: cannot listen on port " + std::to_string(m_settings.port) + ": " + ec.message();
        return false;
    }
    // Read back from the socket because a configured port of 0 lets the system choose one.
    m_port = m_acceptor.local_endpoint().port();
    const std::string host =
        (address.is_v6() ? "[" + m_settings.address + "]" : m_settings.address) + ":" +
        std::to_string(m_port);
    SipProxy::Hooks hooks;
    hooks.flows = [this](const std::string &aor) { return flowsOf(aor); };
    hooks.send = [this](std::uint64_t connection, const std::string &text) {
        return sendOn(connection, text);
    };
    // Must exist before the first connection is accepted, since process() and answer() use m_proxy
    // without a check.
    m_proxy = std::make_unique<SipProxy>(m_io, m_record, host, std::move(hooks));
    accept();
    return true;
}

// run() returns as soon as there is no work, so listen() has to have queued its accept before this
// is called.
void SipRegistrar::start()
{
    std::thread([this] { m_io.run(); }).detach();
}

void SipRegistrar::accept()
{
    m_acceptor.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        if (!error) {
            auto connection =
                std::make_shared<Connection>(*this, std::move(socket), m_nextConnection++);
            // Expired entries are swept out at each new connection, which keeps the list from
            // growing with every client that has left.
            m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                               [](const std::weak_ptr<Connection> &weak) {
                                                   return weak.expired();
                                               }),
                                m_connections.end());
            m_connections.push_back(connection);
            connection->start();
        }
        // Queued again after an error as well, so one failed accept does not end the listening.
        accept();
    });
}

// Applies whichever keys are present and leaves the settings of absent ones alone. The answers are
// parsed into a local list first, so a bad one among them is rejected before any is queued.
// Whatever touches the proxy or the connections is posted to the server thread.
bool SipRegistrar::script(const std::string &json, std::string &error)
{
    boost::property_tree::ptree tree;
    if (!phonesim::readJsonTree(json, tree, error))
        return false;
    std::deque<ScriptedAnswer> answers;
    if (const auto list = tree.get_child_optional("answers"))
        for (const auto &item : *list) {
            ScriptedAnswer answer;
            answer.drop = item.second.get("drop", false);
            answer.status = item.second.get("status", 0u);
            answer.count = item.second.get("count", 1u);
            if (!answer.drop && (answer.status < 200 || answer.status > 699)) {
                error = "an answer needs a final status (200 to 699) or \"drop\"";
                return false;
            }
            answers.push_back(answer);
        }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &answer : answers)
        m_answers.push_back(answer);
    // A list that is present replaces the old routes, so an empty one removes them all.
    if (const auto routes = tree.get_child_optional("service_routes")) {
        m_serviceRoutes.clear();
        for (const auto &route : *routes)
            m_serviceRoutes.push_back(route.second.get_value<std::string>());
    }
    if (const auto outbound = tree.get_optional<bool>("outbound"))
        m_outbound = *outbound;
    if (const auto status = tree.get_optional<unsigned>("invite_status")) {
        if (*status != 0 && (*status < 300 || *status > 699)) {
            error = "\"invite_status\" needs a refusal (300 to 699) or 0";
            return false;
        }
        m_inviteStatus = *status;
    }
    if (const auto timeout = tree.get_optional<unsigned>("invite_timeout_ms"))
        asio::post(m_io, [this, timeout = *timeout] {
            m_proxy->setInviteTimeout(std::chrono::milliseconds(timeout));
        });
    if (const auto phones = tree.get_child_optional("phones"))
        for (const auto &phone : *phones)
            m_phoneSecrets[phone.first] = phone.second.get_value<std::string>();
    if (const auto target = tree.get_optional<std::string>("options_to"))
        sendOptions(*target);
    if (tree.get("close_connections", false))
        asio::post(m_io, [this] {
            for (const auto &weak : m_connections)
                if (auto connection = weak.lock())
                    connection->close();
        });
    return true;
}

void SipRegistrar::sendOptions(const std::string &aor)
{
    // Called with m_mutex held: the binding is read here, the request goes out
    // on the server thread.
    const auto found = m_bindings.find(aor);
    if (found == m_bindings.end() || found->second.empty()) {
        phonesim::logLine("sip: no binding to send OPTIONS to for " + aor);
        return;
    }
    // The last element is the newest, because a refreshed binding is removed and pushed to the
    // back. It is copied since the map may change once the lock is released.
    const Binding binding = found->second.back();
    std::string uri = binding.contact;
    const auto open = uri.find('<');
    // Takes the text between the brackets: in "<sip:a@h>;reg-id=1" they stand at 0 and 8, so 7
    // characters from position 1 give "sip:a@h".
    if (open != std::string::npos)
        uri = uri.substr(open + 1, uri.find('>', open) - open - 1);
    const std::string request =
        "OPTIONS " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/TLS " + m_settings.address + ":" +
        std::to_string(m_port) + ";branch=z9hG4bK" + randomText(12) + "\r\n" +
        "Max-Forwards: 70\r\n" + "From: <sip:cloudsim@" + m_settings.realm +
        ">;tag=" + randomText(8) + "\r\n" + "To: <" + aor + ">\r\n" + "Call-ID: " + randomText(16) +
        "\r\n" + "CSeq: 1 OPTIONS\r\n" + "Content-Length: 0\r\n\r\n";
    asio::post(m_io, [this, request, connection = binding.connection] {
        for (const auto &weak : m_connections)
            if (auto open = weak.lock(); open && open->id() == connection) {
                open->send(request);
                return;
            }
        phonesim::logLine("sip: the binding's connection is gone; no OPTIONS sent");
    });
}

// Puts the scripted values back to their initial ones, the time-out being the proxy's default of
// 180000 ms. Bindings, nonces and phone secrets stay, so registered clients remain reachable.
void SipRegistrar::resetScript()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.clear();
    m_serviceRoutes.clear();
    m_outbound = true;
    m_inviteStatus = 0;
    asio::post(m_io, [this] { m_proxy->setInviteTimeout(std::chrono::minutes(3)); });
}

// Searches by id because bindings can outlast their connection; ids are counted upwards and not
// reused, so an old one cannot reach a newer client.
bool SipRegistrar::sendOn(std::uint64_t connection, const std::string &text)
{
    for (const auto &weak : m_connections)
        if (auto open = weak.lock(); open && open->id() == connection) {
            open->send(text);
            return true;
        }
    return false;
}

// Locks m_mutex itself, so the proxy must not be entered with it held.
std::vector<SipProxy::Flow> SipRegistrar::flowsOf(const std::string &aor) const
{
    std::vector<SipProxy::Flow> flows;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_bindings.find(aor);
    if (found != m_bindings.end())
        for (const Binding &binding : found->second) {
            // Inside brackets the URI keeps its own parameters; without brackets everything from
            // the first semicolon on belongs to the header and is cut.
            const auto open = binding.contact.find('<');
            const std::string uri =
                open == std::string::npos
                    ? binding.contact.substr(0, binding.contact.find(';'))
                    : binding.contact.substr(open + 1, binding.contact.find('>', open) - open - 1);
            flows.push_back(SipProxy::Flow{uri, binding.connection});
        }
    return flows;
}

// Reports the lifetime granted at registration, not the time left. The size check puts a comma
// before each object but the first, as json then holds more than its opening bracket.
std::string SipRegistrar::bindingsJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string json = "[";
    for (const auto &aor : m_bindings)
        for (const auto &binding : aor.second)
            json += std::string(json.size() > 1 ? ", " : "") +
                    "{\"aor\": " + phonesim::jsonQuote(aor.first) +
                    ", \"contact\": " + phonesim::jsonQuote(binding.contact) +
                    ", \"expires\": " + std::to_string(binding.expires) +
                    ", \"connection\": " + std::to_string(binding.connection) + "}";
    return json + "]";
}

// Copies the front answer and uses up one of its count: with a count of 2 the first REGISTER
// lowers it to 1, the second to 0, which removes it. False when nothing is queued.
bool SipRegistrar::takeScripted(ScriptedAnswer &answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answers.empty())
        return false;
    answer = m_answers.front();
    if (--m_answers.front().count == 0)
        m_answers.pop_front();
    return true;
}

// Makes and remembers a nonce, which is accepted until 1000 newer ones have pushed it out;
// m_nonceOrder tells which is the oldest. Locks m_mutex, so callers must not hold it.
std::string SipRegistrar::newNonce()
{
    const std::string nonce = randomText(24);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nonces.insert(nonce);
    m_nonceOrder.push_back(nonce);
    if (m_nonceOrder.size() > 1000) {
        m_nonces.erase(m_nonceOrder.front());
        m_nonceOrder.pop_front();
    }
    return nonce;
}

// Chooses who handles a request and stores the status it answers itself in the entry. A scripted
// answer comes before any credential check and takes effect for REGISTER only.
std::string SipRegistrar::answer(const SipMessage &request, std::uint64_t connection,
                                 Record::Entry &entry, bool &drop)
{
    const auto respond = [&](unsigned status, const std::vector<std::string> &extra) {
        entry.status = status;
        return sipResponse(request, status, extra);
    };
    if (request.header("Via").empty() || request.header("CSeq").empty() ||
        request.header("Call-ID").empty())
        return respond(400, {});
    const std::string method = request.method();
    if (method == "REGISTER") {
        ScriptedAnswer scripted;
        if (takeScripted(scripted)) {
            entry.notes["scripted"] = "yes";
            if (scripted.drop) {
                drop = true;
                return std::string();
            }
            return respond(scripted.status, {});
        }
        return answerRegister(request, connection, entry);
    }
    if (method == "OPTIONS")
        return respond(200, {"Allow: REGISTER, OPTIONS, INVITE, ACK, BYE, CANCEL",
                             "Supported: outbound, path"});
    // The lock ends with this block, before the proxy is called: its flows hook locks the same
    // non-recursive mutex and would otherwise deadlock.
    if (method == "INVITE") {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_inviteStatus != 0)
            return respond(m_inviteStatus, {});
    }
    return m_proxy->request(request, connection, entry);
}

// Checks the Digest credentials, then updates the bindings of the To address and lists them in the
// 200. Contacts are handled in order under one lock, so other threads never see a half-applied
// REGISTER. A request without Contact changes nothing and just gets the current bindings.
std::string SipRegistrar::answerRegister(const SipMessage &request, std::uint64_t connection,
                                         Record::Entry &entry)
{
    std::vector<std::string> extra;
    const auto respond = [&](unsigned status, const std::vector<std::string> &lines) {
        entry.status = status;
        return sipResponse(request, status, lines);
    };
    const auto challenge = [&] {
        return respond(401, {"WWW-Authenticate: Digest realm=\"" + m_settings.realm +
                             "\", nonce=\"" + newNonce() + "\", qop=\"auth\", algorithm=MD5"});
    };

    // Digest: the e-mail address as user, a vvoip token's secret as password.
    const std::string authorization = request.header("Authorization");
    if (authorization.empty())
        return challenge();
    const auto parameters = parseDigest(authorization);
    // A missing parameter reads as empty.
    const auto get = [&](const char *name) {
        const auto found = parameters.find(name);
        return found == parameters.end() ? std::string() : found->second;
    };
    bool knownNonce = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        knownNonce = m_nonces.count(get("nonce")) != 0;
    }
    // The address of record is the To URI.
    const std::string aor = SipProxy::addressOfRecord(request.header("To"));

    // A phone signs in with its pin and its own secret, and registers only
    // under its pin.
    std::vector<std::string> secrets;
    bool phone = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_phoneSecrets.find(get("username"));
        if (found != m_phoneSecrets.end()) {
            phone = true;
            secrets.push_back(found->second);
        }
    }
    // A username known as a phone's pin is checked against that phone's secret alone; otherwise
    // any live token secret of the account will do.
    if (!phone)
        secrets = m_accounts.liveSecrets(get("username"), appliesTo);
    bool good = false;
    if (get("realm") == m_settings.realm && get("qop") == "auth" && knownNonce)
        for (const auto &secret : secrets)
            if (sameSecret(get("response"), digestResponse(parameters, "REGISTER", secret)))
                good = true;
    // An unknown or expired nonce ends here too, and the fresh challenge lets the client try
    // again.
    if (!good) {
        entry.notes["authorization"] = "bad";
        return challenge();
    }
    entry.notes["user"] = get("username");
    if (phone && aor != "sip:" + get("username") + "@" + m_settings.realm)
        return respond(403, {});

    // A missing or unreadable Expires header means the maximum. Fewer than 10 digits are accepted,
    // so the value is at most 999999999 and fits an unsigned without stoul throwing.
    unsigned requested = m_settings.maxExpires;
    const std::string expiresHeader = request.header("Expires");
    if (!expiresHeader.empty() &&
        expiresHeader.find_first_not_of("0123456789") == std::string::npos &&
        expiresHeader.size() < 10)
        requested = static_cast<unsigned>(std::stoul(expiresHeader));

    bool outboundAsked = false;
    std::vector<std::string> contacts;
    for (const auto &value : request.all("Contact"))
        for (const auto &contact : splitList(value))
            contacts.push_back(contact);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates an empty entry for a new address; it is removed again below if no binding was added.
    auto &bindings = m_bindings[aor];
    for (const auto &contact : contacts) {
        if (contact == "*") {
            bindings.clear();
            continue;
        }
        unsigned expires = requested;
        const std::string own = headerParameter(contact, "expires");
        if (!own.empty() && own.find_first_not_of("0123456789") == std::string::npos &&
            own.size() < 10)
            expires = static_cast<unsigned>(std::stoul(own));
        // The contact's own value beats the header, and both are capped: 9000 becomes 7200 with
        // the default maximum, 3600 stays.
        expires = std::min(expires, m_settings.maxExpires);
        const std::string uri = contact.substr(0, contact.find('>') + 1);
        // A flow (instance and registration id) or the same URI replaces its binding.
        const std::string instance = headerParameter(contact, "+sip.instance");
        const std::string regId = headerParameter(contact, "reg-id");
        outboundAsked = outboundAsked || (!instance.empty() && !regId.empty());
        // Matching by instance and reg-id lets a client that reconnects with a new address replace
        // its old flow, while its flow with another reg-id stays as a second binding.
        bindings.erase(
            std::remove_if(bindings.begin(), bindings.end(),
                           [&](const Binding &binding) {
                               if (!instance.empty() && !regId.empty())
                                   return headerParameter(binding.contact, "+sip.instance") ==
                                              instance &&
                                          headerParameter(binding.contact, "reg-id") == regId;
                               return binding.contact.substr(0, binding.contact.find('>') + 1) ==
                                      uri;
                           }),
            bindings.end());
        // A lifetime of 0 only removes. The expires parameter is cut off before storing because
        // the answer appends the granted one: "<sip:a@h>;expires=9000" is kept as "<sip:a@h>" and
        // answered with ";expires=7200".
        if (expires > 0)
            bindings.push_back(
                Binding{contact.substr(0, contact.rfind(";expires=") == std::string::npos
                                              ? contact.size()
                                              : contact.rfind(";expires=")),
                        expires, connection});
    }
    for (const auto &binding : bindings)
        extra.push_back("Contact: " + binding.contact +
                        ";expires=" + std::to_string(binding.expires));
    const bool supported = lower(request.header("Supported")).find("outbound") != std::string::npos;
    // Needs a contact with instance and reg-id, the client's own support, the scripted switch left
    // on and a binding that remains.
    if (outboundAsked && supported && m_outbound && !bindings.empty())
        extra.push_back("Require: outbound");
    for (const auto &route : m_serviceRoutes)
        extra.push_back("Service-Route: " + route);
    // This ends the life of the reference bindings, so it comes after its last use.
    if (bindings.empty())
        m_bindings.erase(aor);
    return respond(200, extra);
}

// Each method that succeeds answers with the bindings, read after the script or reset was applied.
// Work a script posts to the server thread, such as closing connections, may still be under way by
// then.
void SipControlEndpoint::handle(phonesim::Exchange &exchange)
{
    namespace http = phonesim::http;
    if (exchange.method() == "DELETE")
        m_registrar.resetScript();
    if (exchange.method() == "POST") {
        std::string body, error;
        if (!exchange.readBody(body, 64 * 1024) || !m_registrar.script(body, error)) {
            exchange.respond(http::status::bad_request, "bad script: " + error + "\n",
                             "text/plain");
            return;
        }
    }
    exchange.respond(http::status::ok, "{\"bindings\": " + m_registrar.bindingsJson() + "}\n",
                     "application/json", {{"Cache-Control", "no-store"}});
}

} // namespace cloudsim

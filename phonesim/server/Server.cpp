/*
 * Accepts connections and serves HTTP requests on them, plain or over TLS, each connection on a
 * detached thread of its own with blocking reads and writes. A request's header is read first and
 * wrapped in an exchange, which takes the matching fault from the plan; the fault may refuse the
 * request, else the router's endpoint answers through the exchange, which applies the rate and the
 * cut. The exchange's flags then decide whether the connection carries another request. listen()
 * must succeed before run(), which does not return, and the server must outlive its threads, as
 * they capture it.
 */
#include "Server.h"

#include "Exchange.h"
#include "Log.h"
#include "Tls.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

namespace phonesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The most body bytes moved in one step, and so the size of the transfer buffers.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kHeaderChunk = 16 * 1024;
// Boost 1.74 compares the length with an empty limit wrongly, so "no limit" is
// the largest number instead.
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// Errors are ignored because the peer may be gone already, and the socket must be closed all the
// same.
void closeHard(tcp::socket &socket)
{
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// Closes the TCP socket below TLS without a close_notify, so the client sees a broken connection
// rather than a proper end.
void closeHard(TlsStream &stream)
{
    closeHard(stream.next_layer());
}

void closeGracefully(tcp::socket &socket)
{
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

void closeGracefully(TlsStream &stream)
{
    // One close_notify without waiting for the peer's.
    SSL_shutdown(stream.native_handle());
    closeGracefully(stream.next_layer());
}

// Keeps a transfer at or under a byte rate.
class Pacer
{
public:
    // The clock starts here, so a pacer is made just before its transfer.
    explicit Pacer(std::uint64_t rate) : m_rate(rate), m_start(std::chrono::steady_clock::now()) {}
    std::size_t chunk() const
    {
        // A twentieth of the rate makes about 20 steps a second, so that a slow transfer flows
        // evenly. A rate of 1000 gives 50 bytes; a rate of 10 gives 0, raised to 1 so that the
        // transfer still moves.
        return m_rate == 0 ? kChunk : std::clamp<std::size_t>(m_rate / 20, 1, kChunk);
    }
    void account(std::uint64_t total) const
    {
        if (m_rate == 0)
            return;
        // Reckoned from the start and the whole total, so a late step is made up for by the next.
        // At 1000 bytes per second, a total of 500 is due 500000 microseconds after the start.
        const auto due = m_start + std::chrono::microseconds(total * 1000000 / m_rate);
        std::this_thread::sleep_until(due);
    }

private:
    std::uint64_t m_rate;
    std::chrono::steady_clock::time_point m_start;
};

// One request and its answer, on a plain or a TLS stream. The stream, buffer and parser are
// references to objects of serveRequests, which must outlive it.
template <class Stream> class StreamExchange : public Exchange
{
public:
    StreamExchange(Stream &stream, beast::flat_buffer &buffer,
                   http::request_parser<http::empty_body> &parser, FaultPlan &faults,
                   std::uint64_t connection)
        : m_stream(stream), m_buffer(buffer), m_parser(parser)
    {
        const auto &head = parser.get().base();
        // Set with an empty fault first, because the lookup below needs the method and path of the
        // request. The lookup counts a limited rule down, so it is done once per request.
        Exchange::setRequest(head, Fault());
        m_keepAlive = parser.get().keep_alive();
        m_fault = faults.take(method(), path());
        m_connection = connection;
    }

    void keepRawHead(std::string rawHead) { setRawHead(std::move(rawHead)); }

    // The observer sees the exchange once its answer is settled and before the
    // client can read it, so that whoever reads what was observed after the
    // answer arrived finds the exchange there.
    void setObserver(const Server::Observer &observer) { m_observer = &observer; }
    // Calls the observer at most once, however many of respond(), respondFile(), drop() and
    // serveRequests get here.
    void observe()
    {
        if (m_observed || !m_observer || !*m_observer)
            return;
        m_observed = true;
        (*m_observer)(*this);
    }

    bool readBody(std::string &body, std::size_t limit) override
    {
        body.clear();
        std::string error;
        return readBodyInto(
            [&](const char *data, std::size_t size) {
                // Refusing a piece stops the reading and marks the connection broken, so the
                // endpoint can still answer but the connection closes afterwards.
                if (body.size() + size > limit)
                    return false;
                body.append(data, size);
                return true;
            },
            error);
    }

    bool readBodyToFile(const std::string &path, std::string &error) override
    {
        FILE *file = std::fopen(path.c_str(), "wb");
        if (!file) {
            error = "cannot write " + path;
            return false;
        }
        bool written = true;
        const bool ok = readBodyInto(
            [&](const char *data, std::size_t size) {
                written = std::fwrite(data, 1, size, file) == size;
                return written;
            },
            error);
        // fclose writes out what is still buffered, so a full disk may show only here. It stands
        // first in the expression so that the file is closed even after a failed write.
        written = (std::fclose(file) == 0) && written;
        if (ok && !written)
            error = "cannot write " + path;
        return ok && written;
    }

    void respond(http::status status, const std::string &body, const std::string &contentType,
                 const HeaderList &extra) override
    {
        // Only the first answer counts; a second one would be taken for the answer to the next
        // request.
        if (m_answered)
            return;
        m_answered = true;
        m_answeredStatus = static_cast<unsigned>(status);
        http::response<http::string_body> res{status, m_head.version()};
        addHeaders(res, extra);
        if (!contentType.empty())
            res.set(http::field::content_type, contentType);
        res.body() = m_head.method() == http::verb::head ? std::string() : body;
        res.prepare_payload();
        // An answer to HEAD has no body but names the length a GET would bring. prepare_payload
        // saw the empty body, so the length is set after it.
        if (m_head.method() == http::verb::head)
            res.content_length(body.size());
        // False when the request's body was left unread, so the client learns that the connection
        // will close.
        res.keep_alive(reusable());
        observe();
        beast::error_code ec;
        http::write(m_stream, res, ec);
        m_broken = m_broken || ec;
    }

    // True only if the file went out whole, or its header for HEAD. A file that cannot be opened
    // is answered with 404; once the header has promised a length, a shorter body can only end by
    // dropping the connection.
    bool respondFile(const std::string &local, const std::string &contentType,
                     const HeaderList &extra) override
    {
        if (m_answered)
            return false;
        FILE *file = std::fopen(local.c_str(), "rb");
        if (!file) {
            respond(http::status::not_found, "not found\n", "text/plain", {});
            return false;
        }
        std::fseek(file, 0, SEEK_END);
        const std::uint64_t size = static_cast<std::uint64_t>(std::ftell(file));
        std::fseek(file, 0, SEEK_SET);
        m_answered = true;
        m_answeredStatus = 200;

        http::response<http::buffer_body> res{http::status::ok, m_head.version()};
        addHeaders(res, extra);
        res.set(http::field::content_type, contentType);
        res.content_length(size);
        res.keep_alive(reusable());
        // No data but more to come: the header goes out alone, and the loop supplies the body in
        // pieces.
        res.body().data = nullptr;
        res.body().more = true;
        http::response_serializer<http::buffer_body> serializer{res};
        observe();
        beast::error_code ec;
        http::write_header(m_stream, serializer, ec);
        const bool bodyWanted = m_head.method() != http::verb::head;
        std::vector<char> chunk(kChunk);
        Pacer pacer(m_fault.rate);
        std::uint64_t sent = 0;
        while (!ec && bodyWanted && sent < size) {
            std::size_t n = std::min<std::uint64_t>(pacer.chunk(), size - sent);
            // Leaves what the cut still allows; the inner min keeps the subtraction from wrapping.
            // With cut_after=1000 and 1000 bytes sent, n becomes 0 and the loop ends.
            if (m_fault.cutAfter)
                n = std::min<std::uint64_t>(n,
                                            *m_fault.cutAfter - std::min(*m_fault.cutAfter, sent));
            if (n == 0)
                break;
            n = std::fread(chunk.data(), 1, n, file);
            // A file that has shrunk since it was measured also ends here, with sent below size.
            if (n == 0)
                break;
            res.body().data = chunk.data();
            res.body().size = n;
            res.body().more = true;
            http::write(m_stream, serializer, ec);
            // Not a failure: the serializer has used up the piece and asks for the next.
            if (ec == http::error::need_buffer)
                ec = {};
            sent += n;
            pacer.account(sent);
        }
        std::fclose(file);
        // The empty last write ends the message. A cut at exactly the file's size does not count
        // as one, since sent has reached size by then.
        if (!ec && (!bodyWanted || sent == size)) {
            res.body().data = nullptr;
            res.body().more = false;
            http::write(m_stream, serializer, ec);
            if (!ec)
                return true;
        }
        if (!ec)
            logLine("cutting the answer to " + path() + " after " + std::to_string(sent) +
                    " bytes");
        drop();
        return false;
    }

    void drop() override
    {
        // Status 0 tells the observer that no answer was sent, while a file cut midway keeps its
        // 200. The flags below stop later answers on the closed stream and end the request loop.
        if (!m_answered)
            m_answeredStatus = 0;
        m_answered = true;
        m_broken = true;
        observe();
        closeHard(m_stream);
    }

    // False leaves the request for the caller to answer; true means it is dealt with, even if the
    // upgrade failed. The branch is chosen at compile time, as a WebSocket is built on a TLS
    // stream only.
    bool takeWebSocket(const std::function<void(WebSocket &)> &session) override
    {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            if (m_answered || !beast::websocket::is_upgrade(m_parser.get()))
                return false;
            m_answered = true;
            m_broken = true; // no more requests on this connection
            WebSocket socket(m_stream);
            beast::error_code ec;
            socket.accept(m_parser.get(), ec);
            if (ec) {
                logLine("websocket upgrade of " + path() + " failed: " + ec.message());
                closeHard(m_stream);
                return true;
            }
            // Runs on the connection's thread; the connection ends when the session returns.
            session(socket);
            return true;
        } else {
            (void)session;
            return false;
        }
    }

    // Reads the body and throws it away.
    void discardBody()
    {
        std::string error;
        // The fault's rate and cut hold here too. After a cut the exchange counts as answered, so
        // the refusal that would follow is not sent.
        readBodyInto([](const char *, std::size_t) { return true; }, error);
    }

    // Whether the connection can carry another request. A body nobody read is
    // not worth reading: the connection closes after the answer instead.
    bool reusable() const { return !m_broken && m_keepAlive && (m_bodyDone || !hasBody()); }
    bool answered() const { return m_answered; }

private:
    template <class Response> void addHeaders(Response &res, const HeaderList &extra)
    {
        for (const auto &h : commonHeaders())
            res.set(h.first, h.second);
        // set replaces a field of the same name, so the endpoint's header wins over the common
        // one.
        for (const auto &h : extra)
            res.set(h.first, h.second);
    }

    // Feeds the body to sink piece by piece, applying the rate and the cut.
    template <class Sink> bool readBodyInto(Sink sink, std::string &error)
    {
        if (m_bodyDone || m_broken) {
            error = "body already read";
            return false;
        }
        // Set before reading, so after a failure midway it is m_broken that keeps the connection
        // from being reused.
        m_bodyDone = true;
        if (!hasBody())
            return true;
        // Such a client may hold its body back until told to go on, so the word is given only when
        // somebody wants the body. A failed write shows up in the read below.
        if (boost::beast::iequals(header("Expect"), "100-continue")) {
            http::response<http::empty_body> goOn{http::status::continue_, m_head.version()};
            beast::error_code ec;
            http::write(m_stream, goOn, ec);
        }
        // Takes over the header parser's state to go on within the same message, which is why a
        // body can be read only once.
        http::request_parser<http::buffer_body> parser{std::move(m_parser)};
        parser.body_limit(kNoBodyLimit);
        std::vector<char> chunk(kChunk);
        Pacer pacer(m_fault.rate);
        std::uint64_t received = 0;
        while (!parser.is_done()) {
            std::size_t room = pacer.chunk();
            // received cannot pass the cut, since each round's room is limited by it. With
            // cut_after=1000 and 700 received, at most 300 more are taken; then room is 0 and the
            // upload is cut if the body goes on.
            if (m_fault.cutAfter)
                room = std::min<std::uint64_t>(room, *m_fault.cutAfter - received);
            if (room == 0) {
                logLine("cutting the upload to " + path() + " after " + std::to_string(received) +
                        " bytes");
                error = "cut by the fault script";
                drop();
                return false;
            }
            parser.get().body().data = chunk.data();
            parser.get().body().size = room;
            beast::error_code ec;
            http::read(m_stream, m_buffer, parser, ec);
            // Only means that the piece is full and the parser wants room for more.
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec) {
                error = "connection broke: " + ec.message();
                m_broken = true;
                return false;
            }
            // The parser lowers size to the room left over: 1000 offered and 300 left means 700
            // arrived.
            const std::size_t got = room - parser.get().body().size;
            received += got;
            m_bodyBytesRead += got;
            if (got != 0 && !sink(chunk.data(), got)) {
                error = "body refused by the endpoint";
                // The rest of the body is still unread and would be taken for the next request.
                m_broken = true;
                return false;
            }
            // While this sleeps, bytes pile up in the socket, and TCP's flow control slows the
            // sender.
            pacer.account(received);
        }
        return true;
    }

    Stream &m_stream;
    // Belongs to the connection, as it may already hold bytes of the next request.
    beast::flat_buffer &m_buffer;
    http::request_parser<http::empty_body> &m_parser;
    bool m_keepAlive = true;
    // Reading has begun, whether or not it succeeded.
    bool m_bodyDone = false;
    // The connection must not carry another request.
    bool m_broken = false;
    bool m_answered = false;
    const Server::Observer *m_observer = nullptr;
    bool m_observed = false;
};

// Answers request after request on one connection, plain or encrypted.
// http::read_header that also keeps the header's bytes as they came: the
// parser trims the blanks around field values, and some tests look at them.
template <class Stream>
void readHeader(Stream &stream, beast::flat_buffer &buffer,
                http::request_parser<http::empty_body> &parser, std::string &raw,
                beast::error_code &ec)
{
    raw.clear();
    // Bytes left from the last request are parsed before the socket is asked; otherwise this could
    // wait for a client whose whole request is already here.
    bool read = buffer.size() == 0;
    while (!parser.is_header_done()) {
        if (read) {
            const std::size_t n = stream.read_some(buffer.prepare(kHeaderChunk), ec);
            if (ec == asio::error::eof) {
                // An end between requests is the normal one and becomes end_of_stream; within a
                // header, put_eof reports the message as incomplete.
                if (parser.got_some())
                    parser.put_eof(ec);
                else
                    ec = http::error::end_of_stream;
            }
            if (ec)
                return;
            buffer.commit(n);
        }
        const std::size_t used = parser.put(buffer.data(), ec);
        // Copied before consume drops them. Bytes beyond the header stay in the buffer for the
        // body.
        raw.append(static_cast<const char *>(buffer.data().data()), used);
        buffer.consume(used);
        read = ec == http::error::need_more || buffer.size() == 0;
        // The parser needs a longer piece than it has; the next read appends to the bytes it left.
        if (ec == http::error::need_more)
            ec = {};
        else if (ec)
            return;
    }
}

// The extra header line of a refusal, as a header list.
HeaderList faultHeaders(const Fault &fault)
{
    if (fault.header.empty())
        return {};
    // "Location: /x" gives Location and /x; a value of blanks only becomes empty. setKey has made
    // sure of the colon.
    const auto colon = fault.header.find(':');
    const auto value = fault.header.find_first_not_of(' ', colon + 1);
    return {{fault.header.substr(0, colon),
             value == std::string::npos ? std::string() : fault.header.substr(value)}};
}

// Each request gets a new parser, while the buffer lasts as long as the connection. The loop ends
// when the header cannot be read or the exchange is not reusable.
template <class Stream>
void serveRequests(Stream &stream, const Router &router, FaultPlan &faults, const std::string &peer,
                   std::uint64_t connection, const Server::Observer &observer)
{
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        // Needed here already: the parser checks Content-Length against the limit at the end of
        // the header, and the default would turn large uploads away.
        parser.body_limit(kNoBodyLimit);
        std::string rawHead;
        readHeader(stream, buffer, parser, rawHead, ec);
        if (ec) {
            // These are ordinary ways for a client to leave, such as closing TCP without ending
            // TLS, so they are not logged.
            if (ec != http::error::end_of_stream && ec != asio::ssl::error::stream_truncated &&
                ec != asio::error::eof && ec != asio::error::connection_reset)
                logLine("bad request from " + peer + ": " + ec.message());
            break;
        }
        StreamExchange<Stream> connectionExchange(stream, buffer, parser, faults, connection);
        connectionExchange.keepRawHead(std::move(rawHead));
        connectionExchange.setObserver(observer);
        // Used through the base class, whose respond() lets the extra headers be left out.
        Exchange &exchange = connectionExchange;
        logLine(exchange.method() + " " + std::string(parser.get().target()) + " from " + peer);
        const Fault &fault = exchange.fault();
        if (fault.refuse == "close") {
            logLine("refusing by closing the connection");
            exchange.drop();
        } else if (!fault.refuse.empty()) {
            // The client hears the refusal after its whole request, as from a
            // server that reads before it answers.
            connectionExchange.discardBody();
            if (fault.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
            exchange.respond(static_cast<http::status>(std::stoi(fault.refuse)),
                             fault.body.value_or("refused\n"),
                             fault.contentType.empty() ? "text/plain" : fault.contentType,
                             faultHeaders(fault));
        } else {
            // The endpoint has not started yet, so an upload's body waits unread during the delay
            // as well.
            if (fault.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
            router.dispatch(exchange);
            // Keeps the client from waiting for nothing when an endpoint returns silently. A
            // dropped or upgraded exchange counts as answered and gets no 500.
            if (!connectionExchange.answered())
                exchange.respond(http::status::internal_server_error, "no answer\n", "text/plain");
        }
        connectionExchange.observe(); // an upgraded connection's, once its session ended
        if (!connectionExchange.reusable())
            break;
    }
    closeGracefully(stream);
}

void serveTls(TlsStream &stream, const Router &router, FaultPlan &faults, const std::string &peer,
              std::uint64_t connection, const Server::Observer &observer)
{
    beast::error_code ec;
    // Done on the connection's thread, so a slow client does not hold up the accept loop.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        beast::error_code ignored;
        const auto local = stream.lowest_layer().local_endpoint(ignored);
        logLine("TLS handshake with " + peer + " on port " + std::to_string(local.port()) +
                " failed: " + ec.message());
        closeHard(stream);
        return;
    }
    serveRequests(stream, router, faults, peer, connection, observer);
}

} // namespace

// Each step runs only if those before it succeeded, so ec keeps the first error for the one
// message at the end.
bool openAcceptor(tcp::acceptor &acceptor, const std::string &address, unsigned short port,
                  std::string &error)
{
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        error = "bad address " + address;
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted program bind the port while old connections are still in TIME_WAIT.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // The address :: then takes IPv4 clients too; this has to be set before bind.
    if (!ec && ip.is_v6() && ip.to_v6().is_unspecified())
        acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error =
            "cannot listen on " + address + " port " + std::to_string(port) + ": " + ec.message();
        return false;
    }
    return true;
}

Server::Server(const Router &router, FaultPlan &faults)
    : m_router(router), m_faults(faults), m_tls(asio::ssl::context::tls_server), m_acceptor(m_io)
{
}

bool Server::listen(const Config &config, std::string &error)
{
    m_plain = config.plain;
    // The certificates are set up before the port opens, so a bad one fails before a client can
    // connect.
    if (!m_plain &&
        !configureServerContext(m_tls, config.identity, config.desktopCertificatePem, error))
        return false;
    return openAcceptor(m_acceptor, config.address, config.port, error);
}

// Asks the socket, not the configuration: for port 0 the system picks a free port, and this tells
// which.
unsigned short Server::port() const
{
    beast::error_code ec;
    return m_acceptor.local_endpoint(ec).port();
}

std::string Server::address() const
{
    beast::error_code ec;
    return m_acceptor.local_endpoint(ec).address().to_string();
}

void Server::run()
{
    for (;;) {
        // Each connection has an I/O context of its own, run on its thread by
        // endpoints that wait asynchronously (the push broker's websocket).
        auto io = std::make_shared<asio::io_context>();
        tcp::socket socket(*io);
        beast::error_code ec;
        m_acceptor.accept(socket, ec);
        if (ec) {
            logLine("accept failed: " + ec.message());
            // Keeps a lasting failure, such as no free file descriptors, from spinning the loop
            // and flooding the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const std::uint64_t connection = ++m_connections;
        // A client that has already left gives an error here, not an exception, and is logged as
        // "?".
        const auto remote = socket.remote_endpoint(ec);
        const std::string peer = ec ? std::string("?") : remote.address().to_string();
        // Sends small pieces at once instead of holding them back to join with later ones.
        socket.set_option(tcp::no_delay(true), ec);
        if (m_plain) {
            auto plain = std::make_shared<tcp::socket>(std::move(socket));
            // io is captured only to keep the context alive for as long as the socket that uses
            // it.
            std::thread([this, io, plain, peer, connection]() mutable {
                serveRequests(*plain, m_router, m_faults, peer, connection, m_observer);
                plain.reset(); // before its context
            }).detach();
            continue;
        }
        // All connections of this server share the one TLS context that listen() set up.
        auto stream = std::make_shared<TlsStream>(std::move(socket), m_tls);
        std::thread([this, io, stream, peer, connection]() mutable {
            serveTls(*stream, m_router, m_faults, peer, connection, m_observer);
            stream.reset(); // before its context
        }).detach();
    }
}

} // namespace phonesim

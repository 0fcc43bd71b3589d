#pragma once

#include "Faults.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace phonesim {

namespace http = boost::beast::http;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using WebSocket = boost::beast::websocket::stream<TlsStream &>;

// One request and its answer, whatever connection carries it. Endpoints read
// the request and its body through it and answer through it; the faults the
// script holds for this request are applied here, so endpoints need not know
// about them.
class Exchange
{
public:
    virtual ~Exchange() = default;

    const http::request_header<> &head() const { return m_head; }
    std::string method() const { return std::string(m_head.method_string()); }
    // The target's path, percent-decoded, and its query items (decoded).
    const std::string &path() const { return m_path; }
    const std::map<std::string, std::string> &query() const { return m_query; }
    std::string header(const std::string &name) const;
    // A header's value as the client sent it, trailing blanks kept (the parser
    // trims them); empty when absent.
    std::string rawHeader(const std::string &name) const;
    const Fault &fault() const { return m_fault; }
    bool hasBody() const;

    // The whole body as text; false when it is longer than limit or the link broke.
    virtual bool readBody(std::string &body, std::size_t limit) = 0;
    // Streams the body into the file at path (created or truncated); false with
    // a reason when the link broke or the file could not be written.
    virtual bool readBodyToFile(const std::string &path, std::string &error) = 0;

    virtual void respond(http::status status, const std::string &body,
                         const std::string &contentType, const HeaderList &extra = {}) = 0;
    // Streams a file as the body; false when the link broke on the way.
    virtual bool respondFile(const std::string &path, const std::string &contentType,
                             const HeaderList &extra = {}) = 0;
    // Ends the connection without an answer.
    virtual void drop() = 0;
    // Accepts a websocket upgrade and hands the connection to session, which
    // keeps it until it returns; the connection then closes. False (and
    // nothing done) when the request is no upgrade or the link cannot carry one.
    virtual bool takeWebSocket(const std::function<void(WebSocket &)> &session)
    {
        (void)session;
        return false;
    }

    // Headers every answer carries: the server name and the echo of the
    // language and region headers the request carried.
    HeaderList commonHeaders() const;

    static std::string percentDecode(const std::string &text);
    static std::string percentEncode(const std::string &text);

protected:
    void setRequest(const http::request_header<> &head, const Fault &fault);
    // The request line and header lines as they came.
    void setRawHead(std::string rawHead) { m_rawHead = std::move(rawHead); }

    http::request_header<> m_head;
    std::string m_path;
    std::map<std::string, std::string> m_query;
    Fault m_fault;
    std::string m_rawHead;
};

} // namespace phonesim

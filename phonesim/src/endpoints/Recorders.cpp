/*
 * Keeps what clients post in JSON records that tests can read back and clear. Page log entries are
 * stored as sent once they prove to be JSON objects, while counter uploads are wrapped in an
 * object describing the request. The control endpoint works on a record it is given by reference,
 * so it shows what a recorder wrote when both were built with the same one.
 */
#include "Recorders.h"

#include "Exchange.h"
#include "Json.h"
#include "Multipart.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace phonesim {

namespace pt = boost::property_tree;

namespace {

constexpr std::size_t kMaxEntry = 64 * 1024;
constexpr std::size_t kMaxUpload = 1024 * 1024;

const HeaderList kNoStore{{"Cache-Control", "no-store"}};

// True for the text of one JSON object.
bool isJsonObject(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // The parser alone isn't enough, as it also takes arrays; the first character that isn't blank
    // must open an object.
    if (first == std::string::npos || text[first] != '{')
        return false;
    try {
        std::istringstream in(text);
        pt::ptree tree;
        pt::read_json(in, tree);
    } catch (const pt::ptree_error &) {
        return false;
    }
    return true;
}

} // namespace

void PageLogEndpoint::handle(Exchange &exchange)
{
    std::string body;
    // An oversized body and one that isn't an object get the same 400, and neither reaches the
    // record.
    if (!exchange.readBody(body, kMaxEntry) || !isJsonObject(body)) {
        exchange.respond(http::status::bad_request, "one JSON object of at most 64 KiB\n",
                         "text/plain", kNoStore);
        return;
    }
    m_record.add(body);
    exchange.respond(http::status::ok, "{}", "application/json", kNoStore);
}

void CountersEndpoint::handle(Exchange &exchange)
{
    std::string body;
    if (!exchange.readBody(body, kMaxUpload)) {
        exchange.respond(http::status::payload_too_large, "too large\n", "text/plain", kNoStore);
        return;
    }
    const std::string contentType = exchange.header("Content-Type");
    std::vector<std::pair<std::string, std::string>> parts;
    // The result is ignored on purpose of recording: an upload that doesn't parse as multipart is
    // still kept, with its raw body.
    parseMultipartParts(contentType, body, parts);
    std::string names;
    for (const auto &part : parts)
        names += (names.empty() ? "" : ", ") + jsonQuote(part.first);
    m_record.add("{\"path\": " + jsonQuote(exchange.path()) +
                 ", \"content_type\": " + jsonQuote(contentType) +
                 ", \"boundary\": " + jsonQuote(multipartBoundary(contentType)) +
                 ", \"user_agent\": " + jsonQuote(exchange.rawHeader("User-Agent")) +
                 ", \"content_length\": " + jsonQuote(exchange.header("Content-Length")) +
                 ", \"parts\": [" + names + "], \"body\": " + jsonQuote(body) + "}");
    exchange.respond(http::status::ok, "{}", "application/json", kNoStore);
}

void RecordControlEndpoint::handle(Exchange &exchange)
{
    // Other methods only read. A DELETE answers too, with the record as it is after clearing.
    if (exchange.method() == "DELETE")
        m_record.clear();
    exchange.respond(http::status::ok, "{" + jsonQuote(m_name) + ": " + m_record.json() + "}",
                     "application/json", kNoStore);
}

} // namespace phonesim

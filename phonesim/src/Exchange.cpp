/*
 * Splits a request's target into a decoded path and query items, and looks up its headers.
 * setRequest has to run first, since header, hasBody and commonHeaders read the head it stores.
 * rawHeader scans the separately stored raw text instead, so it finds nothing until that has been
 * set.
 */
#include "Exchange.h"

#include <cctype>

namespace phonesim {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string Exchange::percentDecode(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters, so a '%' nearer the end is copied as it is, and so
        // is one without two hex digits after it. "%2F" gives 2 * 16 + 15 = 47, a '/'; a '+' stays
        // a '+'.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string Exchange::percentEncode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up still index hex with 0 to 15: 0xC3 becomes "%C3". A '/'
    // is escaped too, so a path has to be encoded segment by segment to keep its separators.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Exchange::header(const std::string &name) const
{
    const auto it = m_head.find(name);
    return it == m_head.end() ? std::string() : std::string(it->value());
}

std::string Exchange::rawHeader(const std::string &name) const
{
    auto lower = [](std::string text) {
        for (char &c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string wanted = lower(name);
    std::size_t start = m_rawHead.find("\r\n"); // past the request line
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = m_rawHead.find("\r\n", start);
        const std::string line =
            m_rawHead.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        // The first matching line wins, whatever the case of its name; the blank line that ends a
        // head has no colon and is passed over.
        if (colon != std::string::npos && lower(line.substr(0, colon)) == wanted) {
            std::size_t value = colon + 1;
            while (value < line.size() && (line[value] == ' ' || line[value] == '\t'))
                ++value;
            return line.substr(value);
        }
        start = end;
    }
    return {};
}

bool Exchange::hasBody() const
{
    // A Transfer-Encoding counts as a body even if no data follows; a Content-Length counts unless
    // its text is exactly "0".
    return m_head.count(http::field::transfer_encoding) != 0 ||
           (m_head.count(http::field::content_length) != 0 && header("Content-Length") != "0");
}

HeaderList Exchange::commonHeaders() const
{
    HeaderList headers{{"Server", "phonesim"}};
    const std::string language = header("Accept-Language");
    if (!language.empty())
        headers.emplace_back("X-Echo-Accept-Language", language);
    const std::string region = header("TesselRegion");
    if (!region.empty())
        headers.emplace_back("X-Echo-TesselRegion", region);
    return headers;
}

void Exchange::setRequest(const http::request_header<> &head, const Fault &fault)
{
    m_head = head;
    m_fault = fault;
    const std::string target(head.target());
    const auto question = target.find('?');
    m_path = percentDecode(target.substr(0, question));
    // Cleared before the early return, so that a target without '?' doesn't keep the items of an
    // earlier request.
    m_query.clear();
    if (question == std::string::npos)
        return;
    std::string rest = target.substr(question + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('&', start);
        if (end == std::string::npos)
            end = rest.size();
        // Items are split before they are decoded, so an escaped "%26" or "%3D" stays inside its
        // name or value. "a=1&&b" gives a = "1" and b = ""; a name given twice keeps its last
        // value.
        const std::string item = rest.substr(start, end - start);
        if (!item.empty()) {
            const auto eq = item.find('=');
            m_query[percentDecode(item.substr(0, eq))] =
                eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
        }
        start = end + 1;
    }
}

} // namespace phonesim

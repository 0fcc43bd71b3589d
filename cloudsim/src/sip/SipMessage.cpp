/*
 * Cuts SIP messages out of a byte stream, looks up parts of their start line and headers, and
 * writes messages and answers back as text. Parsing turns compact header names into long ones, so
 * a look-up by long name finds both forms in any letter case. A parsed message is changed through
 * its fields, and writing it out counts the body afresh. The list and parameter helpers take
 * single header values apart.
 */
#include "SipMessage.h"

#include "Crypto.h"

#include <cctype>
#include <cstdlib>
#include <map>

namespace cloudsim {

namespace {

const std::size_t maxHead = 16 * 1024;
const std::size_t maxBody = 64 * 1024;

} // namespace

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 are where char is signed.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

namespace {

// The long name of a compact header name.
std::string longName(const std::string &name)
{
    static const std::map<std::string, std::string> compact = {
        {"v", "Via"},       {"f", "From"},
        {"t", "To"},        {"i", "Call-ID"},
        {"m", "Contact"},   {"l", "Content-Length"},
        {"k", "Supported"}, {"c", "Content-Type"},
        {"s", "Subject"},   {"e", "Content-Encoding"}};
    const auto found = compact.find(lower(name));
    return found != compact.end() ? found->second : name;
}

} // namespace

// Splits a header value at the commas outside quotes and angle brackets.
std::vector<std::string> splitList(const std::string &value)
{
    std::vector<std::string> items;
    std::string current;
    bool quoted = false;
    int angle = 0;
    for (char c : value) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>')
            --angle;
        // Empty items between commas are kept but a trailing one is dropped: "a,,b" gives "a", ""
        // and "b", while "a," gives just "a".
        if (c == ',' && !quoted && angle == 0) {
            items.push_back(trim(current));
            current.clear();
        } else
            current += c;
    }
    if (!trim(current).empty())
        items.push_back(trim(current));
    return items;
}

// A parameter of a header value after its URI ("expires" of a Contact).
std::string headerParameter(const std::string &value, const std::string &name)
{
    // The URI's closing bracket: the first after its opening one (a quoted
    // parameter value may hold brackets too).
    const auto open = value.find('<');
    const auto close = open == std::string::npos ? std::string::npos : value.find('>', open);
    const std::string parameters = close == std::string::npos ? value : value.substr(close + 1);
    // The search runs on a lowered copy, so name must be passed in lower case; the value is cut
    // from the unlowered text and keeps its letter case. For "<sip:a;expires=5>;expires=60" the
    // part after the bracket is searched, and "expires" gives "60".
    const std::string lowered = lower(parameters);
    const auto at = lowered.find(";" + name + "=");
    if (at == std::string::npos)
        return std::string();
    // The 2 counts the leading ";" and the "=" around the name.
    const auto start = at + name.size() + 2;
    return trim(parameters.substr(start, parameters.find(';', start) - start));
}

std::string phraseOf(unsigned status)
{
    switch (status) {
    case 100:
        return "Trying";
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 480:
        return "Temporarily Unavailable";
    case 481:
        return "Call/Transaction Does Not Exist";
    case 486:
        return "Busy Here";
    case 487:
        return "Request Terminated";
    case 500:
        return "Server Internal Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 603:
        return "Decline";
    default:
        return status >= 600 ? "Global Failure" : "Failure";
    }
}

// An answer to the request: its Via, From, To (with a tag), Call-ID and CSeq,
// then the extra lines; no body.
std::string sipResponse(const SipMessage &request, unsigned status,
                        const std::vector<std::string> &extra)
{
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + phraseOf(status) + "\r\n";
    // Every Via goes back in its received order, because the answer retraces the request's path by
    // them.
    for (const auto &via : request.all("Via"))
        text += "Via: " + via + "\r\n";
    text += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    // A 100 goes out without a tag of ours, and a To that already has a tag keeps it, since that
    // tag identifies the dialog.
    if (status > 100 && lower(to).find(";tag=") == std::string::npos)
        to += ";tag=" + randomText(8);
    text += "To: " + to + "\r\n";
    text += "Call-ID: " + request.header("Call-ID") + "\r\n";
    text += "CSeq: " + request.header("CSeq") + "\r\n";
    for (const auto &line : extra)
        text += line + "\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

std::string SipMessage::method() const
{
    if (startLine.compare(0, 4, "SIP/") == 0)
        return std::string();
    return startLine.substr(0, startLine.find(' '));
}

std::string SipMessage::requestUri() const
{
    const auto first = startLine.find(' ');
    if (first == std::string::npos)
        return std::string();
    // For "INVITE sip:a SIP/2.0" the spaces are at 6 and 12, so 5 characters from 7 on are taken.
    // Without a second space the count is huge and substr stops at the end of the line.
    return startLine.substr(first + 1, startLine.find(' ', first + 1) - first - 1);
}

std::string SipMessage::header(const std::string &name) const
{
    const auto values = all(name);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> SipMessage::all(const std::string &name) const
{
    std::vector<std::string> values;
    for (const auto &header : headers)
        if (lower(header.first) == lower(name))
            values.push_back(header.second);
    return values;
}

// The buffer and message stay untouched unless a whole message is returned. On false the caller
// must look at bad: when it is set, more bytes will not help, and the same buffer would fail
// again.
bool takeSipMessage(std::string &buffer, SipMessage &message, bool &bad)
{
    bad = false;
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Without this check, a peer that never sends the blank line could make the buffer grow
        // without bound.
        bad = buffer.size() > maxHead;
        return false;
    }
    if (end > maxHead) {
        bad = true;
        return false;
    }
    SipMessage parsed;
    std::size_t at = 0;
    bool first = true;
    while (at < end) {
        // A line end is found for each line, because the first "\r\n" of the blank line also ends
        // the last header line.
        const auto lineEnd = buffer.find("\r\n", at);
        const std::string line = buffer.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (first) {
            parsed.startLine = line;
            first = false;
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (parsed.headers.empty()) {
                bad = true;
                return false;
            }
            // A folded line continues the header before it, joined by one space; one directly
            // after the start line has nothing to continue and makes the message bad.
            parsed.headers.back().second += " " + trim(line);
        } else {
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                bad = true;
                return false;
            }
            parsed.headers.emplace_back(longName(trim(line.substr(0, colon))),
                                        trim(line.substr(colon + 1)));
        }
    }
    std::size_t length = 0;
    const std::string declared = parsed.header("Content-Length");
    if (!declared.empty()) {
        // Six digits at most keep std::stoul from overflowing and throwing; a number such as
        // 999999 passes here and is refused by the body bound below.
        if (declared.size() > 6 || declared.find_first_not_of("0123456789") != std::string::npos) {
            bad = true;
            return false;
        }
        length = std::stoul(declared);
    }
    // Checked before waiting for the body, so an oversized one is refused from its header alone.
    if (length > maxBody) {
        bad = true;
        return false;
    }
    // The 4 is the "\r\n\r\n" after the head. Nothing has been consumed yet, so the next call
    // parses the head again once more bytes have come.
    if (buffer.size() < end + 4 + length)
        return false;
    parsed.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    message = std::move(parsed);
    return true;
}

std::string SipMessage::text() const
{
    std::string out = startLine + "\r\n";
    // The stored Content-Length is skipped because the body may have changed since parsing; the
    // one written last counts the bytes really sent.
    for (const auto &header : headers)
        if (lower(header.first) != "content-length")
            out += header.first + ": " + header.second + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

unsigned SipMessage::status() const
{
    if (startLine.compare(0, 4, "SIP/") != 0)
        return 0;
    const auto space = startLine.find(' ');
    // std::strtoul stops at the space after the code, so "SIP/2.0 480 Gone" gives 480; a code that
    // is not a number gives 0.
    return space == std::string::npos
               ? 0u
               : static_cast<unsigned>(std::strtoul(startLine.c_str() + space + 1, nullptr, 10));
}

void SipMessage::remove(const std::string &name)
{
    // erase returns the element after the removed one, so neighbouring headers of the same name
    // are all caught.
    for (auto it = headers.begin(); it != headers.end();)
        it = lower(it->first) == lower(name) ? headers.erase(it) : std::next(it);
}

} // namespace cloudsim

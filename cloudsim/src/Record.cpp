/*
 * Keeps a log of received requests in memory and writes it out as one JSON text. add() turns an
 * HTTP exchange into an entry, passing its header lines through masked(), while addEntry() takes
 * one built elsewhere. An entry whose outcome comes later carries a serial from newSerial(), by
 * which amend() finds it. The entries, the counter of bad signatures and the next serial share one
 * mutex.
 */
#include "Record.h"

#include "Exchange.h"
#include "Json.h"

#include <cctype>

namespace cloudsim {

using phonesim::jsonQuote;

namespace {

// Ignores case, but lowers just name, so wanted must be given in lower case. The cast is needed
// because std::tolower is undefined for negative char values.
bool namedAs(const std::string &name, const char *wanted)
{
    const std::string expected = wanted;
    if (name.size() != expected.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != expected[i])
            return false;
    return true;
}

std::string length(std::size_t bytes)
{
    return "<" + std::to_string(bytes) + " bytes>";
}

} // namespace

std::string Record::masked(const std::string &line)
{
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return line;
    const std::string name = line.substr(0, colon);
    auto start = line.find_first_not_of(' ', colon + 1);
    // Blanks before the value aren't counted; a masked header with nothing else shows "<0 bytes>".
    const std::string value = start == std::string::npos ? std::string() : line.substr(start);
    if (namedAs(name, "x-vexid-token") || namedAs(name, "cookie"))
        return name + ": " + length(value.size());
    if (namedAs(name, "authorization")) {
        // For Digest just the part after the scheme is counted: "Digest abc" has 10 characters
        // with the blank at 6, so 10 - 6 - 1 gives "Digest <3 bytes>". Other schemes are counted
        // with their name, "Basic abc" as 9 bytes.
        const auto blank = value.find(' ');
        if (blank != std::string::npos && namedAs(value.substr(0, blank), "digest"))
            return name + ": Digest " + length(value.size() - blank - 1);
        return name + ": " + length(value.size());
    }
    return line;
}

// Copies status, body size and notes as they stand now, so call it once the exchange is answered.
// The serial stays 0.
void Record::add(const std::string &service, const phonesim::Exchange &exchange)
{
    Entry entry;
    entry.service = service;
    entry.method = exchange.method();
    entry.target = std::string(exchange.head().target());
    entry.connection = exchange.connection();
    for (const std::string &line : exchange.rawHeaderLines())
        entry.headers.push_back(masked(line));
    entry.status = exchange.answeredStatus();
    entry.bodyBytes = exchange.bodyBytesRead();
    entry.notes = exchange.notes();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

void Record::addEntry(Entry entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

std::uint64_t Record::newSerial()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextSerial++;
}

// Does nothing if no entry has the serial, so add the entry first. Notes with the same key are
// replaced, others stay. Pass a number from newSerial(), as 0 matches each entry without one.
void Record::amend(std::uint64_t serial, unsigned status,
                   const std::map<std::string, std::string> &notes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Entry &entry : m_entries)
        if (entry.serial == serial) {
            entry.status = status;
            for (const auto &note : notes)
                entry.notes[note.first] = note.second;
        }
}

void Record::countBadSignature()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_badSignatures;
}

void Record::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_nextSerial keeps counting, so a late amend() for an entry removed here can't hit a newer
    // one.
    m_entries.clear();
    m_badSignatures = 0;
}

std::string Record::json() const
{
    // Held until the text is complete, so the counter and the entries belong to the same moment.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string json =
        "{\"bad_signatures\": " + std::to_string(m_badSignatures) + ", \"requests\": [";
    bool first = true;
    for (const Entry &entry : m_entries) {
        json += std::string(first ? "" : ", ") + "{\"service\": " + jsonQuote(entry.service) +
                ", \"method\": " + jsonQuote(entry.method) +
                ", \"target\": " + jsonQuote(entry.target) +
                ", \"connection\": " + std::to_string(entry.connection) +
                ", \"status\": " + std::to_string(entry.status) +
                ", \"body_bytes\": " + std::to_string(entry.bodyBytes) + ", \"headers\": [";
        for (std::size_t i = 0; i < entry.headers.size(); ++i)
            json += (i ? ", " : "") + jsonQuote(entry.headers[i]);
        json += "], \"notes\": {";
        bool firstNote = true;
        for (const auto &note : entry.notes) {
            json += std::string(firstNote ? "" : ", ") + jsonQuote(note.first) + ": " +
                    jsonQuote(note.second);
            firstNote = false;
        }
        json += "}}";
        first = false;
    }
    return json + "]}";
}

} // namespace cloudsim

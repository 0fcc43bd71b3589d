#pragma once

#include "Exchange.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cloudsim {

// What the cloud received, request by request, for the tests' eyes at
// /cloudsim/state. Credentials appear only as their lengths.
class Record
{
public:
    struct Entry
    {
        std::string service; // "oauth", "bridge"
        std::string method;
        std::string target;
        std::uint64_t connection = 0;
        std::vector<std::string> headers; // as they came, credentials shown as lengths
        unsigned status = 0;
        std::uint64_t bodyBytes = 0;
        std::map<std::string, std::string> notes;
        // Names the entry for a later amend(); 0 for none.
        std::uint64_t serial = 0;
    };

    void add(const std::string &service, const phonesim::Exchange &exchange);
    // An entry of a service that is no HTTP one (its headers masked already).
    void addEntry(Entry entry);
    // A serial for an entry that learns its outcome later (a proxied call's
    // final answer), and that outcome: the status and further notes.
    std::uint64_t newSerial();
    void amend(std::uint64_t serial, unsigned status,
               const std::map<std::string, std::string> &notes);
    void countBadSignature();
    void clear();
    std::string json() const;

    // A header line with a credential's value replaced by its length
    // ("X-VEXID-Token: <32 bytes>", "Authorization: Digest <180 bytes>").
    static std::string masked(const std::string &line);

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    unsigned m_badSignatures = 0;
    std::uint64_t m_nextSerial = 1;
};

} // namespace cloudsim

/*
 * Turns the command line into a ServiceOptions record and settles two questions about the machine:
 * whether its DNS domain is the built-in one, and whether the work-arounds are on. Both answers
 * take the canonical host name from the resolver, cut it down to its domain part and compare that
 * with the build setting. The work-arounds also need a value from the machine store, and their
 * answer is kept for the life of the process, while the domain question is worked out afresh on
 * each call.
 */
#include "ServiceOptions.h"

#include "ServiceTraces.h"

#include <machinestore/machinestore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#ifndef BURROWD_CORPORATE_DOMAIN
#define BURROWD_CORPORATE_DOMAIN ""
#endif

namespace burrowd {

namespace {

// Set before the look-up starts, so a failed look-up counts as an answer too: the work-arounds
// then stay off until the process ends.
bool g_workaroundsChecked = false;
bool g_workaroundsEnabled = false;

} // namespace

void ParseServiceOptions(char **argv, int argc, ServiceOptions &options)
{
    struct Flag
    {
        const char *name;
        // A pointer to member lets one loop set whichever field belongs to the matched word. A new
        // plain switch needs only a new row in the table.
        uint8_t ServiceOptions::*field;
    };
    static const Flag kFlags[] = {
        {"notunnel", &ServiceOptions::notunnel},
        {"debug", &ServiceOptions::debug},
        {"service", &ServiceOptions::service},
        {"installservice", &ServiceOptions::installservice},
        {"removeservice", &ServiceOptions::removeservice},
        {"registertetherkit", &ServiceOptions::registertetherkit},
        {"unregistertetherkit", &ServiceOptions::unregistertetherkit},
    };
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        bool known = false;
        for (const Flag &flag : kFlags) {
            if (std::strcmp(word, flag.name) == 0) {
                options.*flag.field = 1;
                known = true;
            }
        }
        if (known)
            continue;
        // Only with "debug" earlier on the line do these skip anything.
        if (std::strcmp(word, "nodnsin") == 0) {
            options.nodnsin = options.debug;
        } else if (std::strcmp(word, "nodnsout") == 0) {
            options.nodnsout = options.debug;
        } else if (std::strcmp(word, "nodns") == 0) {
            // The order of words matters: "debug nodns" sets both fields to 1, while "nodns debug"
            // leaves both at 0.
            options.nodnsin = options.debug;
            options.nodnsout = options.debug;
        } else if (std::strcmp(word, "dbgsock") == 0) {
            if (i + 1 >= argc) {
                std::printf("'dbgsock' needs parameter\n");
                std::fflush(stdout);
                std::exit(1);
            }
            // The increment consumes the number as well, or the next round would reject it as an
            // unknown word. Text that is not a number gives 0, which means no debug socket.
            options.dbgsock = std::atoi(argv[++i]);
        } else {
            std::printf("Unknown arg '%s'\n", word);
            std::fflush(stdout);
            std::exit(1);
        }
    }
}

std::string DomainOfHostName(const std::string &canonicalName)
{
    // Cuts at the first dot and drops one closing dot: "pc7.lab.example." gives "lab.example", and
    // a name without a dot gives an empty domain.
    const size_t dot = canonicalName.find('.');
    if (dot == std::string::npos)
        return std::string();
    std::string domain = canonicalName.substr(dot + 1);
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    return domain;
}

bool ReadHostDnsDomain(std::string &domain)
{
    // Zero-filled, with the last byte kept out of the call, so the name is terminated even when it
    // had to be cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    const int error = getaddrinfo(host, nullptr, &hints, &found);
    if (error != 0) {
        TraceWriteLarge(traces::kHostDomainUnread, TraceThreadId(), error, gai_strerror(error));
        return false;
    }
    // The canonical name belongs to the result list, so it is copied before the list is freed.
    const std::string canonical = found->ai_canonname ? found->ai_canonname : host;
    freeaddrinfo(found);
    domain = DomainOfHostName(canonical.size() > 256 ? canonical.substr(0, 256) : canonical);
    return true;
}

bool InCorporateDomain(const std::string *hostDomain, const std::string &corporateDomain)
{
    if (!hostDomain)
        return false;
    // The empty test comes first because two empty strings would otherwise compare as equal.
    if (corporateDomain.empty() || strcasecmp(hostDomain->c_str(), corporateDomain.c_str()) != 0) {
        TraceWriteLarge(traces::kOutsideCorporateDomain, TraceThreadId(), *hostDomain);
        return false;
    }
    return true;
}

bool CheckInCorporateDomain()
{
    const std::string corporate = BURROWD_CORPORATE_DOMAIN;
    std::string domain;
    // No corporate domain configured: no look-up either.
    return !corporate.empty() &&
           InCorporateDomain(ReadHostDnsDomain(domain) ? &domain : nullptr, corporate);
}

bool DecideWorkarounds(const std::string *hostDomain, const std::string &corporateDomain)
{
    if (!InCorporateDomain(hostDomain, corporateDomain))
        return false;
    uint8_t value[4] = {};
    uint32_t size = sizeof value;
    uint32_t error = 0;
    // The size goes in as the room in the buffer and is checked afterwards, so a value of another
    // length is refused even when the read succeeds.
    if (!machinestore::ReadValue("SOFTWARE\\Zelwerk\\Meshkeeper\\Debug", "EnableWorkarounds", value,
                                 size, error) ||
        size != sizeof value) {
        TraceWriteLarge(traces::kWorkaroundsValueUnread, TraceThreadId(), error, size);
        return false;
    }
    uint32_t number;
    std::memcpy(&number, value, sizeof number);
    return number == 1;
}

bool CheckWorkaroundsEnabled()
{
    if (g_workaroundsChecked) {
        TraceWrite(traces::kWorkaroundsCached, TraceThreadId(), g_workaroundsEnabled);
        return g_workaroundsEnabled;
    }
    g_workaroundsChecked = true;
    const std::string corporate = BURROWD_CORPORATE_DOMAIN;
    std::string domain;
    if (corporate.empty())
        g_workaroundsEnabled = false; // no corporate domain configured: no look-up either
    else
        g_workaroundsEnabled =
            DecideWorkarounds(ReadHostDnsDomain(domain) ? &domain : nullptr, corporate);
    TraceWrite(traces::kWorkaroundsChecked, TraceThreadId(), g_workaroundsEnabled);
    return g_workaroundsEnabled;
}

} // namespace burrowd

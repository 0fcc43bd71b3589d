#pragma once

#include "../Router.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace phonesim {

class SessionTokens;

// What desktops sent to the renewal, one JSON object per request, oldest
// first: {"token", "perimeter", "offset" (the "timeout" part), "user_agent"
// (as sent, blanks kept), "content_type", "boundary", "parts" (the part names
// in order), "answer" ("renewed", "unknown token" or "malformed")}.
class RenewalRecord
{
public:
    static constexpr std::size_t kMaxRequests = 1000; // the oldest go first

    void add(const std::string &json);
    void clear();
    std::string json() const; // [objects]

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// The phone's token renewal at "/tesselcore/auth/broker/renew" (the viewer's
// base URL and "auth/broker/renew"): a multipart form with "token",
// "perimeter" and "timeout" (the desktop's activity offset in seconds). A
// token the phone issued for that perimeter gets {"token": its successor,
// "timeout": lifetime in seconds}; any other {"error": 1}. Other answers are
// scripted as faults. Tokens never reach the log.
class RenewalEndpoint : public Endpoint
{
public:
    static constexpr int kUnknownToken = 1;

    RenewalEndpoint(SessionTokens &sessions, RenewalRecord &record, int lifetimeSeconds)
        : m_sessions(sessions), m_record(record), m_lifetime(lifetimeSeconds)
    {
    }
    void handle(Exchange &exchange) override;

private:
    SessionTokens &m_sessions;
    RenewalRecord &m_record;
    int m_lifetime;
};

// "/phonesim/renew", for tests: GET answers {"requests": [the record]},
// DELETE forgets the record, POST {"issue": {"perimeter": "personal" or
// "enterprise", "token": text}} issues a token (a random one without "token")
// and answers {"token": the token}.
class RenewalControlEndpoint : public Endpoint
{
public:
    RenewalControlEndpoint(SessionTokens &sessions, RenewalRecord &record)
        : m_sessions(sessions), m_record(record)
    {
    }
    void handle(Exchange &exchange) override;

private:
    SessionTokens &m_sessions;
    RenewalRecord &m_record;
};

} // namespace phonesim

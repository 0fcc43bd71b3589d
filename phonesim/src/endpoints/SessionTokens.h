#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace phonesim {

// A new random token: 32 lower-case hexadecimal digits; empty when the random
// source fails.
std::string randomToken();

// The session tokens the phone handed out and takes back for a renewal, each
// for its perimeter ("personal" or "enterprise"): the token of every login,
// tokens a test issues, and the successor of every renewal. Shared by all
// connections.
class SessionTokens
{
public:
    // The most tokens kept; the oldest are forgotten first.
    static constexpr std::size_t kMaxTokens = 1024;

    void issue(const std::string &token, const std::string &perimeter);
    // The successor of a token issued for that perimeter, which retires the
    // token; empty when the phone does not know it.
    std::string renew(const std::string &token, const std::string &perimeter);

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_tokens; // token, perimeter; oldest first
};

} // namespace phonesim

/*
 * Makes random tokens and keeps the list of tokens that may be renewed: issue appends to it and
 * renew swaps an entry for its successor, both under one mutex.
 */
#include "SessionTokens.h"

#include <openssl/rand.h>

#include <algorithm>

namespace phonesim {

std::string randomToken()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void SessionTokens::issue(const std::string &token, const std::string &perimeter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens.emplace_back(token, perimeter);
    if (m_tokens.size() > kMaxTokens)
        m_tokens.erase(m_tokens.begin());
}

std::string SessionTokens::renew(const std::string &token, const std::string &perimeter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find(m_tokens.begin(), m_tokens.end(), std::make_pair(token, perimeter));
    if (token.empty() || it == m_tokens.end())
        return {};
    // Each issued entry renews once: it goes before the successor is made, so a failing random
    // source returns empty and leaves neither token in the list.
    m_tokens.erase(it);
    std::string successor = randomToken();
    if (!successor.empty())
        m_tokens.emplace_back(successor, perimeter);
    return successor;
}

} // namespace phonesim

/*
 * Keeps a bounded list of JSON texts behind a mutex and reads it back as one JSON array.
 */
#include "Record.h"

namespace phonesim {

void JsonRecord::add(const std::string &json)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(json);
    // One call adds one entry, so dropping one is enough to stay at the limit.
    if (m_entries.size() > kMaxEntries)
        m_entries.erase(m_entries.begin());
}

void JsonRecord::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

std::string JsonRecord::json() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out = "[";
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        out += (i ? ", " : "") + m_entries[i];
    return out + "]";
}

} // namespace phonesim

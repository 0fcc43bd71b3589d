#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace phonesim {

// What clients sent to one of the phone's recorders, for tests: one JSON text
// per request, oldest first. Shared by all connections.
class JsonRecord
{
public:
    static constexpr std::size_t kMaxEntries = 1000; // the oldest go first

    // json must be one complete JSON value.
    void add(const std::string &json);
    void clear();
    std::string json() const; // [entries]

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

} // namespace phonesim

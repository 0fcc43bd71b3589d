// Captures the log records of the process while it lives, one line per record:
// "<severity> <message>", or "<severity> <channel>: <message>" with channels.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The log sink's formatting templates are heavy: they build once in
// log_capture.cpp, not in every test that captures the log.
class log_capture
{
public:
    enum format
    {
        severity_and_message,
        with_channel
    };

    explicit log_capture(format shape = severity_and_message);
    ~log_capture();

    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::string text();
    std::vector<std::string> lines();

    // Forgets what was captured so far.
    void clear();

private:
    struct sink;
    std::unique_ptr<sink> sink_;
};

// How often what occurs in text.
inline std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

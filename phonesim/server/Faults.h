#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace phonesim {

// What the phone does wrong with one answer. Every part is optional.
struct Fault
{
    // Wait this long before answering (a slow phone).
    int delayMs = 0;
    // Send or take a body at most this many bytes per second.
    std::uint64_t rate = 0;
    // Break the connection after this many body bytes (either direction).
    std::optional<std::uint64_t> cutAfter;
    // Refuse the request: "close" drops the connection unanswered, a number
    // answers with that HTTP status.
    std::string refuse;
    // The body and content type of a refusal answer (default "refused\n" as
    // "text/plain"), so that a script can stand in for any answer of the phone.
    std::optional<std::string> body;
    std::string contentType;
    // One more header line of a refusal answer ("Location: https://...").
    std::string header;
    // How a file answer names its file: "quoted" (default), "plain",
    // "nospace", "empty", "none", or "raw:" followed by the whole header value.
    std::string disposition;

    bool empty() const
    {
        return delayMs == 0 && rate == 0 && !cutAfter && refuse.empty() && disposition.empty();
    }
};

struct FaultRule
{
    std::string method; // empty: any
    std::string path;   // the decoded request path
    bool prefix = false;
    int times = -1; // how many answers it spoils; -1 for ever
    Fault fault;
};

// The scripted faults, shared by all connections. The first rule that matches a
// request decides; a rule with a count goes away when it is used up.
class FaultPlan
{
public:
    Fault take(const std::string &method, const std::string &path);
    void add(const FaultRule &rule);
    void clear();
    std::size_t size() const;

    // A script: {"faults": [{"path": ..., "prefix": ..., "method": ...,
    // "times": ..., "delay_ms": ..., "rate": ..., "cut_after": ...,
    // "refuse": ..., "body": ..., "content_type": ..., "disposition": ...}, ...]}. Adds its rules;
    // false and a reason when the text is not such a script (then nothing is added).
    bool addScript(const std::string &json, std::string &error);
    // A rule written on the command line: "path=/x,cut_after=1000,times=1"
    // (keys as in a script; "prefix=/x" stands for a prefix rule).
    static bool parseOption(const std::string &option, FaultRule &rule, std::string &error);

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;
};

} // namespace phonesim

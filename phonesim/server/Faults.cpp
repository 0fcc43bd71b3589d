/*
 * Turns JSON scripts and command-line options into fault rules and hands each request the fault of
 * the first rule that fits. Both forms go through the same key setter and the same final check, so
 * a key means the same in either. Requests take faults on their connections' threads while a
 * script may be changing the list, so one mutex guards the list; parsing is done before it is
 * locked.
 */
#include "Faults.h"

#include "JsonTree.h"

#include <sstream>

namespace phonesim {

namespace {

bool toNumber(const std::string &text, std::uint64_t &value)
{
    // Nineteen digits at most stay below 2^64, so stoull cannot throw; a sign or a blank is
    // refused as well.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

// Applies one key of a rule; false with a reason when the key or value is bad.
bool setKey(FaultRule &rule, const std::string &key, const std::string &value, std::string &error)
{
    std::uint64_t number = 0;
    // On success the parsed value is left in number for the branch that called; the limits given
    // for times and delay_ms keep their casts to int in range.
    auto needNumber = [&](std::uint64_t max) {
        if (toNumber(value, number) && number <= max)
            return true;
        error = "bad number for " + key + ": " + value;
        return false;
    };
    if (key == "path") {
        rule.path = value;
    } else if (key == "prefix") {
        // With true or false this key is a flag beside "path"; with anything else it gives the
        // path too, so prefix=/x alone makes a whole rule.
        if (value == "true" || value == "false") {
            rule.prefix = value == "true";
        } else {
            rule.path = value;
            rule.prefix = true;
        }
    } else if (key == "method") {
        rule.method = value;
    } else if (key == "times") {
        if (!needNumber(1000000000))
            return false;
        rule.times = static_cast<int>(number);
    } else if (key == "delay_ms") {
        if (!needNumber(3600000))
            return false;
        rule.fault.delayMs = static_cast<int>(number);
    } else if (key == "rate") {
        if (!needNumber(UINT64_MAX))
            return false;
        rule.fault.rate = number;
    } else if (key == "cut_after") {
        if (!needNumber(UINT64_MAX))
            return false;
        rule.fault.cutAfter = number;
    } else if (key == "refuse") {
        // Kept as text: the server compares it with "close" and otherwise converts it with stoi,
        // which needs the digits checked here.
        if (value != "close" && !(toNumber(value, number) && number >= 100 && number <= 599)) {
            error = "refuse takes \"close\" or an HTTP status: " + value;
            return false;
        }
        rule.fault.refuse = value;
    } else if (key == "body") {
        rule.fault.body = value;
    } else if (key == "content_type") {
        rule.fault.contentType = value;
    } else if (key == "header") {
        // A line break in the value would start another header line in the answer, so it is
        // refused. The value may be empty, the name may not.
        const auto colon = value.find(':');
        if (colon == std::string::npos || colon == 0 ||
            value.find_first_of("\r\n") != std::string::npos) {
            error = "header takes one \"Name: value\" line: " + value;
            return false;
        }
        rule.fault.header = value;
    } else if (key == "disposition") {
        static const char *known[] = {"quoted", "plain", "nospace", "empty", "none"};
        bool ok = value.rfind("raw:", 0) == 0;
        for (const char *k : known)
            ok = ok || value == k;
        if (!ok) {
            error = "unknown disposition: " + value;
            return false;
        }
        rule.fault.disposition = value;
    } else {
        error = "unknown fault key: " + key;
        return false;
    }
    return true;
}

// Runs after all keys are set, since they come in any order and either "path" or "prefix" may have
// given the path.
bool complete(const FaultRule &rule, std::string &error)
{
    if (rule.path.empty() || rule.path[0] != '/') {
        error = "a fault needs a path starting with /";
        return false;
    }
    return true;
}

} // namespace

// Rules are tried in the order they were added, so an early broad rule hides later narrow ones.
// Matching and counting down happen under one lock, so two simultaneous requests cannot both use
// up a rule with times=1.
Fault FaultPlan::take(const std::string &method, const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        // A prefix is compared as plain text, not by segments: /a also matches /ab.
        if (it->prefix ? path.rfind(it->path, 0) != 0 : path != it->path)
            continue;
        // A copy, because the erase below destroys the rule.
        const Fault fault = it->fault;
        // times=2 drops to 1 at the first match and to 0 at the second, which removes the rule; -1
        // is not counted.
        if (it->times > 0 && --it->times == 0)
            m_rules.erase(it);
        return fault;
    }
    return {};
}

void FaultPlan::add(const FaultRule &rule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.push_back(rule);
}

void FaultPlan::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

std::size_t FaultPlan::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rules.size();
}

bool FaultPlan::addScript(const std::string &json, std::string &error)
{
    boost::property_tree::ptree tree;
    if (!readJsonTree(json, tree, error))
        return false;
    // Collected apart from the plan, so that a bad rule late in the script leaves the plan as it
    // was.
    std::vector<FaultRule> rules;
    const auto faults = tree.get_child_optional("faults");
    if (!faults) {
        error = "no \"faults\" list";
        return false;
    }
    for (const auto &entry : *faults) {
        FaultRule rule;
        // A plain value has no children in a property tree; an empty object looks the same and is
        // refused too.
        if (entry.second.empty()) {
            error = "a fault must be an object";
            return false;
        }
        for (const auto &member : entry.second) {
            if (!member.second.empty()) {
                error = "fault member " + member.first + " must be a plain value";
                return false;
            }
            if (!setKey(rule, member.first, member.second.data(), error))
                return false;
        }
        if (!complete(rule, error))
            return false;
        rules.push_back(rule);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.insert(m_rules.end(), rules.begin(), rules.end());
    return true;
}

bool FaultPlan::parseOption(const std::string &option, FaultRule &rule, std::string &error)
{
    rule = FaultRule();
    std::istringstream in(option);
    std::string item;
    // Splitting at commas means that a value here cannot contain one. Only the first = separates,
    // so body=a=b gives the key body and the value a=b.
    while (std::getline(in, item, ',')) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            error = "expected key=value: " + item;
            return false;
        }
        if (!setKey(rule, item.substr(0, eq), item.substr(eq + 1), error))
            return false;
    }
    return complete(rule, error);
}

} // namespace phonesim

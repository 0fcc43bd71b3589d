// The account library's log sink for tests: every line goes to Boost.Log on the
// channel "openid_logger" (errors at severity 1, the rest at 4), as the program's
// sink writes them, and is kept for the test to look at.
#pragma once

#include "account/openid_logger.h"
#include "logging/logging.h"

#include <mutex>
#include <string>
#include <vector>

class account_test_sink : public vexid::OpenIDLogger
{
public:
    void logError(const std::string &text) override
    {
        MK_LOG(log_, logging::error) << text;
        keep("E " + text);
    }
    void logInfo(const std::string &text) override
    {
        MK_LOG(log_, logging::debug) << text;
        keep("I " + text);
    }
    bool dumpData() override { return dump_; }
    void setDumpData(bool dump) override { dump_ = dump; }

    // Every line so far, "E text" or "I text".
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    bool has(const std::string &line)
    {
        for (const std::string &kept : lines())
            if (kept == line)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    void keep(const std::string &line)
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }

    logging::logger_type log_ = logging::make_logger("openid_logger");
    std::mutex lock_;
    std::vector<std::string> lines_;
    bool dump_ = false;
};

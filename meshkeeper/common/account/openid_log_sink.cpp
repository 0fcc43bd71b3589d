/*
 * Passes the account library's log lines to the application's logging through one shared object,
 * with errors at error level and information at debug level.
 */
#include "account/openid_log_sink.h"

#include "logging/logging.h"

#include <atomic>

namespace zel {
namespace vexidex {

namespace {

class openid_log_sink : public vexid::OpenIDLogger
{
public:
    void logError(const std::string &text) override { MK_LOG(log_, logging::error) << text; }
    void logInfo(const std::string &text) override { MK_LOG(log_, logging::debug) << text; }
    bool dumpData() override { return dump_data_; }
    void setDumpData(bool dump) override { dump_data_ = dump; }

private:
    logging::logger_type log_ = logging::make_logger("openid_logger");
    // Atomic because the one sink is shared, so the switch may be read and set from different
    // threads.
    std::atomic<bool> dump_data_{false};
};

} // namespace

vexid::OpenIDLogger &openid_logger()
{
    static openid_log_sink sink;
    return sink;
}

} // namespace vexidex
} // namespace zel

/*
 * Answers which local ports the firewall leaves open for a program by asking a platform query
 * object, or a replacement installed through set_query. GetFwEnabledPorts turns the path into an
 * absolute one, asks IsFwEnabled, and only then asks for the rules. The log function and the
 * replacement are process-wide state, set under one mutex.
 */
#include "system/win_fw_utils.h"

#include <boost/filesystem/operations.hpp>

#include <mutex>

namespace {

void no_log(const char *, ...) {}

std::mutex fw_mutex;
fw_log_function log_function = no_log;
std::shared_ptr<firewall_query> query_override;

// Hands out a shared pointer, so the caller uses the query after the mutex is released and a
// concurrent set_query cannot destroy it. Without a replacement, each call makes a new query.
std::shared_ptr<firewall_query> query()
{
    std::lock_guard<std::mutex> lock(fw_mutex);
    return query_override ? query_override : create_firewall_query();
}

} // namespace

fw_result WinFwUtils::InitializeCom(fw_log_function log)
{
    std::lock_guard<std::mutex> lock(fw_mutex);
    log_function = log ? log : no_log;
    return 0; // there is no component runtime to initialise here
}

void WinFwUtils::UninitializeCom()
{
    std::lock_guard<std::mutex> lock(fw_mutex);
    log_function = no_log;
}

void WinFwUtils::set_query(std::shared_ptr<firewall_query> q)
{
    std::lock_guard<std::mutex> lock(fw_mutex);
    query_override = std::move(q);
}

fw_result WinFwUtils::IsFwEnabled(bool &enabled)
{
    bool on = false;
    const fw_result result = query()->is_enabled(on);
    if (result != 0)
        return result;
    // Written only on success; after a failure the caller's value is unchanged.
    enabled = on;
    return 0;
}

fw_result WinFwUtils::GetFwEnabledPorts(const std::string &program_path, std::string &ports)
{
    std::string absolute;
    try {
        if (!program_path.empty())
            absolute = boost::filesystem::absolute(program_path).lexically_normal().string();
    } catch (const boost::filesystem::filesystem_error &) {
        // A path that cannot be resolved joins the empty path in the check below.
        absolute.clear();
    }
    // A path of 1023 characters passes; 1024 is refused.
    if (absolute.empty() || absolute.size() >= 1024) {
        log_function("Invalid parameter for WinFwUtils::GetFwEnabledPorts");
        return 13; // invalid data
    }
    bool enabled = false;
    const fw_result result = IsFwEnabled(enabled);
    if (result != 0) {
        log_function("WinFwUtils::IsFwEnabled failed: 0x%08lx", static_cast<unsigned long>(result));
        return result;
    }
    if (!enabled) {
        // With the firewall off no port is blocked, so "*" replaces whatever ports held.
        ports = "*";
        return 0;
    }
    return query()->enabled_ports(absolute, ports);
}

// Whether a firewall is on and which local ports it opens for a program, for the
// remote-access server's diagnostics and port choice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using fw_result = std::int32_t; // 0 success, else an error code
using fw_log_function = void (*)(const char *format, ...);

// What the platform can tell about its firewall.
class firewall_query
{
public:
    virtual ~firewall_query() = default;
    virtual fw_result is_enabled(bool &enabled) = 0;
    // Appends the local ports that rules for the program open, comma separated.
    virtual fw_result enabled_ports(const std::string &absolute_program, std::string &ports) = 0;
};

std::shared_ptr<firewall_query> create_firewall_query();

class WinFwUtils
{
public:
    static fw_result InitializeCom(fw_log_function log);
    static void UninitializeCom();
    static fw_result GetFwEnabledPorts(const std::string &program_path, std::string &ports);
    static fw_result IsFwEnabled(bool &enabled);

    // Replaces the platform query (tests).
    static void set_query(std::shared_ptr<firewall_query> query);
};

// The words of the tunnel service's connection progress reports, for the log.
// The numbers themselves are shared with the tunnel service and the clients
// and pass through unchanged.
#pragma once

#include "devedaz_utility/devedaz_utility.h"

#include <cstdint>
#include <string>

// Report types: 1 a LAN connection, any other value a WAN connection.
constexpr std::int32_t connection_type_lan = 1;

std::string lan_connection_progress_name(std::int32_t state);
std::string lan_connection_error_name(std::int32_t error);
std::string wan_connection_progress_name(std::int32_t state);
std::string wan_connection_error_name(std::int32_t error);

// "Device: <address> Type: Lan|Wan Progress: <state> Error: <error> ErrorCode: <n>".
std::string format_connection_progress(const zel::devedaz_utility::ipv6_address &where,
                                       std::int32_t type, std::int32_t state, std::int32_t error,
                                       std::int32_t error_code);

/*
 * Turns the numbers of a connection report into log text. Each kind of number has its own table,
 * indexed by the number itself, and the four lookups differ only in the table they hand to
 * name_of. format_connection_progress picks the LAN or WAN pair of lookups by the report type and
 * fills one line with the results.
 */
#include "peer_manager/connection_progress.h"

#include <boost/format.hpp>

#include <iterator>

namespace {

// Taking the array by reference lets the compiler deduce count, so a table can grow at its end
// without a bound to update here. Numbers outside the table, negative ones included, give
// "Unknown": with the six LAN states, 5 is the last name, while 6 and -1 are both unknown.
template <std::size_t count>
std::string name_of(const char *const (&names)[count], std::int32_t value)
{
    return value >= 0 && static_cast<std::size_t>(value) < count ? names[value] : "Unknown";
}

const char *const lan_progress[] = {
    "LanConnection_Disconnected",
    "LanConnection_Connecting_Initializing",
    "LanConnection_Connecting_Initialized",
    "LanConnection_Connecting_ControlTun_Up",
    "LanConnection_Connecting_Continuing_Connect",
    "LanConnection_Connecting_Connected",
};

const char *const lan_errors[] = {"LanConnectionErrorOk", "LanConnectionErrorConnecting"};

const char *const wan_progress[] = {
    "WanConnection_Disconnected",
    "WanConnection_Connecting_Initializing",
    "WanConnection_Connecting_RequestingPeerInformation",
    "WanConnection_Connecting_EstablshingConnection",
    "WanConnection_Connected",
};

const char *const wan_errors[] = {
    "WanConnectionErrorOk",
    "WanConnectionErrorUnknown",
    "WanConnectionErrorInternal",
    "WanConnectionErrorAborted",
    "WanConnectionErrorDeviceVexidInfo",
    "WanConnectionErrorVexidTokenRequestFailed",
    "WanConnectionErrorNetworkChange",
    "WanConnectionErrorDeviceUnknown",
    "WanConnectionErrorICE",
    "WanConnectionErrorSipResponse",
    "WanConnectionErrorSipInternal",
};

} // namespace

std::string lan_connection_progress_name(std::int32_t state)
{
    return name_of(lan_progress, state);
}

std::string lan_connection_error_name(std::int32_t error)
{
    return name_of(lan_errors, error);
}

std::string wan_connection_progress_name(std::int32_t state)
{
    return name_of(wan_progress, state);
}

std::string wan_connection_error_name(std::int32_t error)
{
    return name_of(wan_errors, error);
}

std::string format_connection_progress(const zel::devedaz_utility::ipv6_address &where,
                                       std::int32_t type, std::int32_t state, std::int32_t error,
                                       std::int32_t error_code)
{
    // State and error must be read through the tables of the same type, since the numbers overlap:
    // state 3 is LanConnection_Connecting_ControlTun_Up for LAN but
    // WanConnection_Connecting_EstablshingConnection for WAN.
    const bool lan = type == connection_type_lan;
    const char *const format =
        lan ? "Device: %1% Type: Lan Progress: %2% Error: %3% ErrorCode: %4%"
            : "Device: %1% Type: Wan Progress: %2% Error: %3% ErrorCode: %4%";
    return (boost::format(format) % zel::devedaz_utility::ipv6_address_to_string(where) %
            (lan ? lan_connection_progress_name(state) : wan_connection_progress_name(state)) %
            (lan ? lan_connection_error_name(error) : wan_connection_error_name(error)) %
            error_code)
        .str();
}

// How a tunnel to a phone is carried, and the texts that name it.
#pragma once

#include <cstdint>
#include <string>

enum eTunnelTransport
{
    eTT_Unknown = 0,
    eTT_Usb = 1,
    eTT_Wifi = 2,
    eTT_Wan = 3
};

// The packed transport state that the tunnel service's client library reports:
// the low byte is its transport value (1 unknown, 2 USB, 3 Wi-Fi, 4 WAN).
constexpr std::int32_t vttun_transport_connected = 0x100;
constexpr std::int32_t vttun_transport_lan = 0x200;

// The library's transport values 1..4 as eTunnelTransport; anything else is unknown.
std::int32_t tunnel_transport_from_vttun(std::int32_t value);
// "USB", "WIFI", "WAN", else "UNKNOWN".
std::string tunnel_transport_label(std::int32_t transport);
// "Connected: true Transport: Usb Lan: false" for a packed state.
std::string vttun_transport_state_text(std::int32_t state);
// "unknown", "usb", "wifi", "wan", else "unknown-type".
std::string transport_type_name(std::int32_t transport);

/*
 * Translates the tunnel library's transport values into eTunnelTransport and turns either form
 * into text; the functions keep no state, and unexpected values get a fallback instead of an
 * error.
 */
#include "peer_manager/tunnel_transport.h"

std::int32_t tunnel_transport_from_vttun(std::int32_t value)
{
    switch (value) {
    case 2:
        return eTT_Usb;
    case 3:
        return eTT_Wifi;
    case 4:
        return eTT_Wan;
    default:
        return eTT_Unknown;
    }
}

std::string tunnel_transport_label(std::int32_t transport)
{
    switch (transport) {
    case eTT_Usb:
        return "USB";
    case eTT_Wifi:
        return "WIFI";
    case eTT_Wan:
        return "WAN";
    default:
        return "UNKNOWN";
    }
}

std::string vttun_transport_state_text(std::int32_t state)
{
    static const char *const names[] = {"Unknown", "Usb", "Wifi", "Wan"};
    // Only the low byte selects the name; the flags lie above it. 0x302 gives "Connected: true
    // Transport: Usb Lan: true", while 0x300 has low byte 0 and leaves the name blank.
    const int low = state & 0xff;
    std::string text = "Connected: ";
    text += (state & vttun_transport_connected) ? "true" : "false";
    text += " Transport: ";
    if (low >= 1 && low <= 4)
        text += names[low - 1];
    text += " Lan: ";
    text += (state & vttun_transport_lan) ? "true" : "false";
    return text;
}

std::string transport_type_name(std::int32_t transport)
{
    switch (transport) {
    case eTT_Unknown:
        return "unknown";
    case eTT_Usb:
        return "usb";
    case eTT_Wifi:
        return "wifi";
    case eTT_Wan:
        return "wan";
    default:
        return "unknown-type";
    }
}

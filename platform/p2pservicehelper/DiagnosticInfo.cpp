/*
 * Turns a diagnostics XML text into a plain C record whose pointers stay valid until the record is
 * freed. buildDiagnosticInfo walks the parsed tree with small lookup helpers that accept null, so
 * a missing element yields a zero or empty value instead of an error. Everything the record points
 * to lives in one Holder, kept in g_records under the record's own address. freeDiagnosticInfo
 * finds the Holder by that address and drops it; the map is shared between threads under g_mutex.
 */
#include "DiagnosticInfo.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zel_p2p_internal {
namespace {

// Everything one record points to, freed together.
struct Holder
{
    // Zeroed, so fields that buildDiagnosticInfo leaves alone read as 0 or null.
    zel_p2p_diagnostic_info info{};
    std::vector<zel_p2p_peer_diagnostic> peers;
    // Held by pointer so that a peer's last_event stays valid when this vector grows.
    std::vector<std::unique_ptr<zel_p2p_event_record>> events;
    std::vector<zel_p2p_usb_adapter_diagnostic> usbAdapters;
    std::string xml;
};

std::mutex g_mutex;
std::map<const zel_p2p_diagnostic_info *, std::unique_ptr<Holder>> g_records;

// Static storage: a record points to it without owning it.
const char *const kFilterDriver = "csco_acnamfd";

bool named(const xmlNode *node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Looks at direct children only and takes a null parent, so calls can be nested without checks in
// between.
const xmlNode *child(const xmlNode *parent, const char *name)
{
    for (const xmlNode *node = parent ? parent->children : nullptr; node; node = node->next)
        if (named(node, name))
            return node;
    return nullptr;
}

std::vector<const xmlNode *> children(const xmlNode *parent, const char *name)
{
    std::vector<const xmlNode *> result;
    for (const xmlNode *node = parent ? parent->children : nullptr; node; node = node->next)
        if (named(node, name))
            result.push_back(node);
    return result;
}

// The text is a copy owned by the caller of xmlNodeGetContent, hence xmlFree; a null node gives an
// empty string.
std::string content(const xmlNode *node)
{
    if (!node)
        return std::string();
    xmlChar *text = xmlNodeGetContent(node);
    std::string result = text ? reinterpret_cast<const char *>(text) : "";
    xmlFree(text);
    return result;
}

bool isTrue(const xmlNode *node)
{
    return content(node) == "true";
}

// Leading digits count: "12x" gives 12, and a missing element or text without digits gives 0.
int32_t number(const xmlNode *node)
{
    const std::string text = content(node);
    return int32_t(std::strtol(text.c_str(), nullptr, 10));
}

// A longer pin is cut to 127 characters, so that the field ends in a zero byte.
void copyPin(char (&field)[128], const std::string &pin)
{
    std::strncpy(field, pin.c_str(), sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

// "YYYY-MM-DDTHH:MM:SS[.fff]" into C library conventions.
bool parseTime(const std::string &text, zel_p2p_time &out)
{
    struct tm tm
    {
    };
    // Text after the seconds, such as a fraction, is ignored.
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end)
        return false;
    // Going through epoch seconds as UTC brings the fields into range and fills in weekday and day
    // of year; March comes out as month 2.
    time_t seconds = timegm(&tm);
    struct tm normalised
    {
    };
    gmtime_r(&seconds, &normalised);
    out = {normalised.tm_sec,  normalised.tm_min,  normalised.tm_hour,
           normalised.tm_mday, normalised.tm_mon,  normalised.tm_year,
           normalised.tm_wday, normalised.tm_yday, normalised.tm_isdst};
    return true;
}

// Returns 0 for an unknown label and for a tunnel that is not connected, whatever label it
// carries.
int32_t transportOf(const xmlNode *tunnelState)
{
    if (!isTrue(child(tunnelState, "Connected")))
        return 0;
    const std::string label = content(child(tunnelState, "Transport"));
    if (label == "USB")
        return 1;
    if (label == "WIFI")
        return 2;
    if (label == "WAN")
        return 3;
    return 0;
}

} // namespace

zel_p2p_diagnostic_info *buildDiagnosticInfo(const std::string &xml)
{
    xmlDoc *doc = xmlReadMemory(xml.data(), int(xml.size()), "diagnostics.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return nullptr;
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (!named(root, "P2PDiagnosticInformation")) {
        xmlFreeDoc(doc);
        return nullptr;
    }

    auto holder = std::make_unique<Holder>();
    zel_p2p_diagnostic_info &info = holder->info;
    info.size = int32_t(sizeof info);

    const time_t now = std::time(nullptr);
    struct tm utc
    {
    };
    gmtime_r(&now, &utc);
    info.time = {utc.tm_sec,  utc.tm_min,  utc.tm_hour, utc.tm_mday, utc.tm_mon,
                 utc.tm_year, utc.tm_wday, utc.tm_yday, utc.tm_isdst};

    const xmlNode *station = child(root, "WorkStationInformation");
    // Only an explicit "false" sets the flag; a missing element leaves it 0.
    info.ipv6_disabled = content(child(station, "Ipv6Enabled")) == "false" ? 1 : 0;
    info.tunnel_initialized = isTrue(child(station, "TunnelManagerApiInitialized")) ? 1 : 0;
    info.tunnel_connected = isTrue(child(station, "TunnelManagerConnected")) ? 1 : 0;
    const std::string vpn = content(child(station, "VpnStatus"));
    info.vpn_status = vpn == "unblocked" ? 1 : vpn == "blocked" ? 2 : 0;
    // One registered principal is enough to set the flag.
    for (const xmlNode *registered :
         children(child(station, "P2PEnabledVexidPrincipals"), "SipRegistered"))
        if (isTrue(registered))
            info.sip_registered = 1;
    info.packet_count = number(child(station, "TunnelPacketCount"));
    info.tunnel_adapter_missing =
        content(child(child(station, "TunnelAdapterInfo"), "IsFound")) == "false" ? 1 : 0;

    for (const xmlNode *device : children(child(station, "PairedDevices"), "PairedDevice")) {
        zel_p2p_peer_diagnostic peer{};
        copyPin(peer.pin, content(child(device, "Uid")));
        peer.blacklist_count = isTrue(child(device, "IsBlacklisted")) ? 1 : 0;
        peer.transport_state = transportOf(child(device, "TunnelState"));
        peer.counter = int32_t(children(child(device, "AdvertisedServices"), "Service").size());
        peer.invalid_wan_info =
            children(child(device, "InvalidWanServices"), "Service").empty() ? 0 : 1;
        // Calls are listed newest first.
        if (const xmlNode *call = child(child(device, "WanConnectionInfo"), "WanConnection")) {
            auto event = std::make_unique<zel_p2p_event_record>();
            // A start time that cannot be parsed leaves last_event null and drops the event.
            if (parseTime(content(child(call, "StartTime")), event->time)) {
                event->code = number(child(call, "LastSipErrorCode"));
                peer.last_event = event.get();
                holder->events.push_back(std::move(event));
            }
        }
        holder->peers.push_back(peer);
    }
    for (const xmlNode *device : children(child(station, "UsbDevices"), "UsbDevice")) {
        zel_p2p_usb_adapter_diagnostic adapter{};
        copyPin(adapter.pin, content(child(device, "Uid")));
        if (isTrue(child(child(device, "NetworkAdapter"), "CiscoFilterBindingEnabled")))
            adapter.filter_driver = kFilterDriver;
        holder->usbAdapters.push_back(adapter);
    }
    xmlFreeDoc(doc);

    // Taken once the vectors are complete, since growing them could move their elements.
    info.peer_count = int32_t(holder->peers.size());
    info.peers = holder->peers.empty() ? nullptr : holder->peers.data();
    info.usb_adapter_count = int32_t(holder->usbAdapters.size());
    info.usb_adapters = holder->usbAdapters.empty() ? nullptr : holder->usbAdapters.data();
    holder->xml = xml;
    info.xml = holder->xml.c_str();

    // Moving the unique_ptr into the map leaves the Holder where it is, so this address stays
    // good.
    zel_p2p_diagnostic_info *result = &holder->info;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.emplace(result, std::move(holder));
    return result;
}

void freeDiagnosticInfo(zel_p2p_diagnostic_info *info)
{
    // Declared before the lock, so it is destroyed after the mutex is released.
    std::unique_ptr<Holder> holder;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_records.find(info);
    if (it != g_records.end()) {
        holder = std::move(it->second);
        g_records.erase(it);
    }
}

} // namespace zel_p2p_internal

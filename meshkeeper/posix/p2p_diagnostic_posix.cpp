// This platform's checks for the diagnostics document: network interfaces as
// the kernel shows them under /sys/class/net, their addresses from
// getifaddrs, IPv6 from the kernel's settings under /proc/sys.
#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/p2p_diagnostic.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <sstream>
#include <utility>

namespace p2p_diagnostic {

namespace {

// The first line of a small kernel file, trimmed; false when it cannot be read.
bool read_setting(const std::string &path, std::string &value)
{
    // An unreadable file is noticed here as empty text: getline then fails and the result is
    // false, so an empty file counts as unreadable too. A file holding nothing but a line break
    // still gives true, with an empty value.
    std::istringstream file(zel::devedaz_utility::read_file(path));
    if (!std::getline(file, value))
        return false;
    boost::algorithm::trim(value);
    return true;
}

// An interface's operational state: a problem unless it is up (or its driver
// does not tell), and the state's number (the kernel's IF_OPER_* values).
device_status interface_status(const std::string &class_net, const std::string &name)
{
    static const std::map<std::string, std::uint32_t> states = {
        {"unknown", 0}, {"notpresent", 1}, {"down", 2}, {"lowerlayerdown", 3},
        {"testing", 4}, {"dormant", 5},    {"up", 6},
    };
    std::string state;
    // Neither an unreadable nor an unlisted state is an error for the caller: both give a default
    // device_status, so tunnel_adapter_status still returns true for a device whose state could
    // not be told.
    if (!read_setting(class_net + "/" + name + "/operstate", state)) {
        log_message("Unable to read the state of network adapter %s.", name.c_str());
        return {};
    }
    const auto found = states.find(state);
    if (found == states.end()) {
        log_message("Network adapter %s has an unknown state: %s.", name.c_str(), state.c_str());
        return {};
    }
    device_status status;
    status.problem_code = found->second;
    // The code is filled in whether or not there is a problem, so it must be read together with
    // has_problem: "down" gives 2 with a problem, "up" gives 6 without one, and "unknown" gives 0
    // without one.
    status.has_problem = state != "up" && state != "unknown";
    return status;
}

std::string ipv4_text(std::uint32_t host_order)
{
    in_addr address{};
    address.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

class posix_system_checks final : public system_checks
{
public:
    // An empty adapter name and an empty function stand for this machine's own values. They are
    // replaced once here, so the methods below can use both members without testing them again.
    posix_system_checks(system_roots roots, std::function<std::vector<interface_ipv4>()> interfaces)
        : roots_(std::move(roots)), interfaces_(std::move(interfaces))
    {
        if (roots_.tunnel_adapter.empty())
            roots_.tunnel_adapter = default_tunnel_adapter();
        if (!interfaces_)
            interfaces_ = local_ipv4_addresses;
    }

    // The return value tells whether the device exists, not whether it works: an adapter that is
    // down returns true with has_problem set. When it returns false, status is left as the caller
    // passed it.
    bool tunnel_adapter_status(device_status &status) override
    {
        const std::string &name = roots_.tunnel_adapter;
        boost::system::error_code error;
        // The overload with an error code does not throw; a missing or unreadable path simply
        // counts as no device. Entries of /sys/class/net are symbolic links, which is_directory
        // follows.
        if (!boost::filesystem::is_directory(roots_.class_net + "/" + name, error)) {
            log_message("Unable to locate tunnel adapter device.");
            return false;
        }
        log_message("Found Device: %s ", name.c_str());
        status = interface_status(roots_.class_net, name);
        if (status.has_problem)
            log_message("Tunnel adapter has issue: 0x%X.", status.problem_code);
        return true;
    }

    bool usb_network_adapter_status(const std::string &phone_ipv4,
                                    p2p_diagnostic::usb_network_adapter_status &status) override
    {
        in_addr phone{};
        if (inet_pton(AF_INET, phone_ipv4.c_str(), &phone) != 1) {
            log_message("[usb_network_adapter_status] Not an IPv4 address: %s", phone_ipv4.c_str());
            return false;
        }
        // Host order, to match the addresses and masks local_ipv4_addresses delivers; comparing
        // mixed byte orders would pick wrong adapters.
        const std::uint32_t target = ntohl(phone.s_addr);
        for (const auto &entry : interfaces_()) {
            if (entry.netmask == 0 || (entry.address & entry.netmask) != (target & entry.netmask)) {
                log_message("[usb_network_adapter_status] Passed over adapter %s",
                            entry.name.c_str());
                continue;
            }
            log_message("Found Device: %s ", entry.name.c_str());
            const device_status state = interface_status(roots_.class_net, entry.name);
            status.name = entry.name;
            status.ipv4_address = ipv4_text(entry.address);
            status.has_problem = state.has_problem;
            status.problem_code = state.problem_code;
            // No network filter component of that kind exists here.
            status.cisco_filter_binding_enabled = false;
            return true;
        }
        return false;
    }

    bool is_ipv6_enabled(bool &enabled) override
    {
        enabled = false;
        const std::string ipv6 = roots_.proc_sys + "/net/ipv6";
        boost::system::error_code error;
        // A kernel without IPv6 is a definite answer, so the result is true with enabled false.
        // The false return further down is kept for a setting that exists but cannot be read or is
        // neither 0 nor 1.
        if (!boost::filesystem::is_directory(ipv6, error)) {
            log_message("No IPv6 in this kernel.");
            return true;
        }
        std::string value;
        if (!read_setting(ipv6 + "/conf/all/disable_ipv6", value) ||
            (value != "0" && value != "1")) {
            log_message("Unable to read the IPv6 setting.");
            return false;
        }
        // The kernel's setting says "disable", so its sense is turned round: "0" means enabled.
        enabled = value == "0";
        if (!enabled)
            log_message("Ipv6 is disabled.");
        return true;
    }

private:
    system_roots roots_;
    std::function<std::vector<interface_ipv4>()> interfaces_;
};

} // namespace

// Gives one entry per IPv4 address, so an interface with two addresses appears twice and one
// without IPv4 not at all. A failure gives an empty list, which usb_network_adapter_status treats
// like a machine without a matching adapter.
std::vector<interface_ipv4> local_ipv4_addresses()
{
    std::vector<interface_ipv4> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_message("getifaddrs failed: %d", errno);
        return out;
    }
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs also lists other address families, and entries whose address pointer is null.
        // The null test has to come before the family is read, and the casts below rely on the
        // family being AF_INET.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask)
            continue;
        interface_ipv4 item;
        item.name = entry->ifa_name;
        item.address =
            ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
        item.netmask =
            ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr);
        out.push_back(std::move(item));
    }
    // The names and addresses have been copied into out by now; entry pointers are invalid after
    // this call.
    freeifaddrs(list);
    return out;
}

std::string default_tunnel_adapter()
{
    return BURROWD_ADAPTER_NAME;
}

std::shared_ptr<system_checks>
create_system_checks(system_roots roots, std::function<std::vector<interface_ipv4>()> interfaces)
{
    return std::make_shared<posix_system_checks>(std::move(roots), std::move(interfaces));
}

} // namespace p2p_diagnostic

// The port choice over this platform's firewall query and TCP table.
#include "remote_access/workstation_firewall_configuration.h"

#include "logging/logging.h"
#include "remote_access/workstation_remote_access_service_base.h"
#include "system/system_information.h"
#include "system/tcp_port_table.h"
#include "system/win_fw_utils.h"

#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// Both ends belong to the window: 4000 and 9000 are accepted, 3999 and 9001 are not.
constexpr int lowest_port = 4000;
constexpr int highest_port = 9000;

// Leading decimal digits as a number, 0 without any; large numbers saturate
// far outside the window.
int leading_number(const std::string &text)
{
    long number = 0;
    for (std::size_t i = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i) {
        number = number * 10 + (text[i] - '0');
        // Stopping here also keeps the multiplication from overflowing on a long run of digits:
        // "12345678" ends at its seventh digit and gives 1000000, which in_window rejects.
        if (number > 1000000)
            return 1000000;
    }
    return static_cast<int>(number);
}

// Splits at every character of separators without merging neighbours.
std::vector<std::string> split_each(const std::string &text, const char *separators)
{
    // Starts with one empty part, so the result is never empty: an empty text gives one empty
    // string, and "4100, 4200" split at comma and space gives "4100", "" and "4200".
    std::vector<std::string> parts(1);
    for (const char c : text) {
        // strchr also finds the terminating null of separators, so a null character in the text
        // would count as a separator without the first test.
        if (c != '\0' && std::strchr(separators, c))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool in_window(int port)
{
    return port >= lowest_port && port <= highest_port;
}

// Reads the firewall's ranges once, at construction, and the TCP table at each get_port call.
// Later changes to the firewall rules are therefore not seen by an existing object.
class workstation_firewall_configuration_posix : public workstation_firewall_configuration
{
public:
    workstation_firewall_configuration_posix(const std::string &name, const std::string &executable)
        : log_(logging::make_logger("workstation_firewall_configuration_win32")), name_(name),
          executable_(executable.empty() ? zel::devedaz_utility::get_executable_path() : executable)
    {
        if (executable_.empty()) {
            MK_LOG(log_, logging::error) << "Failed to initialize firewall configuration for "
                                         << name_ << ". Executable path is empty";
            // Leaves ranges_ empty, without even the default window, so get_port answers 0 from
            // then on.
            return;
        }
        read_ranges();
    }

    // Tries the ranges in stored order and each from its low end. With 4000-4002, 4000 held by
    // another process and 4001 free, the answer is 4001. Nothing is reserved: the answer reflects
    // the table at the time of the call. Zero means no port was found.
    std::uint32_t get_port(std::uint32_t process_id) override
    {
        std::vector<tcp_port_entry> entries;
        get_tcp_ports_in_use(entries);
        std::map<std::uint32_t, std::uint32_t> in_use; // port -> owner, the last row wins
        for (const tcp_port_entry &entry : entries)
            in_use[entry.local_port] = entry.process_id;

        for (const auto &range : ranges_) {
            for (int port = range.first; port <= range.second; ++port) {
                const auto held = in_use.find(static_cast<std::uint32_t>(port));
                if (held == in_use.end()) {
                    MK_LOG(log_, logging::info) << "Use IP port " << port << " for " << name_;
                    return static_cast<std::uint32_t>(port);
                }
                // A port the process already holds is taken only when the search reaches it before
                // a free one. A process_id of 0 names no owner, so held ports are then passed
                // over.
                if (process_id != 0 && held->second == process_id) {
                    MK_LOG(log_, logging::info) << "Reuse IP port " << port << " for " << name_;
                    return static_cast<std::uint32_t>(port);
                }
            }
        }
        MK_LOG(log_, logging::error) << "Failed to find an IP port to use for " << name_;
        return 0;
    }

private:
    void read_ranges()
    {
        ranges_.clear();
        // The helpers' results are 0 or an error code.
        if (WinFwUtils::InitializeCom(workstation_remote_access_service_base::firewall_logging) ==
            0) {
            std::string ports;
            if (WinFwUtils::GetFwEnabledPorts(executable_, ports) != 0)
                MK_LOG(log_, logging::error) << "Failed to determine firewall enabled ports for "
                                                "nginx. Will use a random port by default";
            else
                parse_ports(ports);
            // Called only where InitializeCom returned 0, and also after a failed port query, so
            // the two calls stay paired.
            WinFwUtils::UninitializeCom();
        }
        // Reached with nothing when COM did not start, the query failed or each entry was
        // rejected; the whole window is then used.
        if (ranges_.empty()) {
            MK_LOG(log_, logging::info) << "Enable IP port range " << lowest_port << "-"
                                        << highest_port << " for " << name_;
            add_range(lowest_port, highest_port);
        }
    }

    void parse_ports(const std::string &text)
    {
        // Neighbouring separators leave empty parts, which read as port 0 and are dropped by the
        // window test. Blanks around a dash split the range: "4100 - 4200" becomes the single
        // ports 4100 and 4200 plus a rejected "-".
        for (const std::string &part : split_each(text, ", \t")) {
            // Spaces and tabs are gone after the split; this removes other white space, such as
            // line ends.
            const std::string token = boost::algorithm::trim_copy(part);
            if (token == "*") {
                MK_LOG(log_, logging::info) << "Enable IP port range " << lowest_port << "-"
                                            << highest_port << " for " << name_;
                add_range(lowest_port, highest_port);
                // Entries after the star are not read, since the window already covers them.
                // Earlier ones stay in front: "5000,*" tries 5000 first and then 4000 upwards.
                return;
            }
            if (token.find('-') == std::string::npos) {
                const int port = leading_number(token);
                if (!in_window(port)) {
                    MK_LOG(log_, logging::info)
                        << "Disallow IP port less than " << lowest_port << " for " << name_;
                    continue;
                }
                MK_LOG(log_, logging::info) << "Enable IP port " << port << " for " << name_;
                add_range(port, port);
                continue;
            }
            const auto bounds = split_each(token, "- \t");
            // A range needs exactly two parts. "4100-4200" gives 4100 and 4200, while
            // "4100-4200-4300" gives 0 for both and is rejected, as is "4100-", whose high end
            // reads as 0.
            const int low = bounds.size() == 2 ? leading_number(bounds[0]) : 0;
            const int high = bounds.size() == 2 ? leading_number(bounds[1]) : 0;
            if (!in_window(low) || !in_window(high)) {
                MK_LOG(log_, logging::info) << "Invalid IP port range " << token;
                continue;
            }
            MK_LOG(log_, logging::info)
                << "Enable IP port range " << low << "-" << high << " for " << name_;
            add_range(low, high); // a range with low above high yields no port
        }
    }

    void add_range(int low, int high)
    {
        // Drops exact repeats only. Overlapping ranges are both kept, which merely makes get_port
        // test some ports twice.
        for (const auto &range : ranges_) {
            if (range.first == low && range.second == high)
                return;
        }
        MK_LOG(log_, logging::info)
            << "Add IP port range " << low << "-" << high << " for " << name_;
        ranges_.emplace_back(low, high);
    }

    logging::logger_type log_;
    const std::string name_;
    const std::string executable_;
    std::vector<std::pair<int, int>> ranges_; // in the order found
};

} // namespace

std::shared_ptr<workstation_firewall_configuration>
create_workstation_firewall_configuration(const std::string &name, const std::string &executable)
{
    return std::make_shared<workstation_firewall_configuration_posix>(name, executable);
}

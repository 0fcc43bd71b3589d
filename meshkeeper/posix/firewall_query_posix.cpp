// The firewall here: the uncomplicated firewall's switch ("ENABLED=yes" in
// /etc/ufw/ufw.conf) is the one setting a desktop reliably shows; its rules are
// by port, not by program, so no program has ports of its own. Anything else
// counts as no firewall.
#include "devedaz_utility/devedaz_utility.h"
#include "system/win_fw_utils.h"

#include <sstream>

namespace {

class posix_firewall_query : public firewall_query
{
public:
    fw_result is_enabled(bool &enabled) override
    {
        enabled = false;
        std::istringstream conf(zel::devedaz_utility::read_file("/etc/ufw/ufw.conf"));
        for (std::string line; std::getline(conf, line);) {
            if (line.compare(0, 8, "ENABLED=") == 0)
                enabled = line.substr(8) == "yes";
        }
        return 0;
    }

    fw_result enabled_ports(const std::string &, std::string &) override { return 0; }
};

} // namespace

std::shared_ptr<firewall_query> create_firewall_query()
{
    return std::make_shared<posix_firewall_query>();
}

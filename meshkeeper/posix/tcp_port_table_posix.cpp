// The TCP owner table from /proc/net/tcp and /proc/net/tcp6; owners are found by
// matching socket inodes against the descriptors in /proc/<pid>/fd.
#include "devedaz_utility/devedaz_utility.h"
#include "system/tcp_port_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace {

// Maps each socket inode to a process that has it open. Processes whose fd folder may not be
// opened are skipped, so their sockets have no owner in the map.
std::unordered_map<unsigned long, std::uint32_t> socket_owners()
{
    std::unordered_map<unsigned long, std::uint32_t> owners;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return owners;
    while (const dirent *p = ::readdir(proc)) {
        const std::string pid = p->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fd_folder = "/proc/" + pid + "/fd";
        DIR *fds = ::opendir(fd_folder.c_str());
        if (!fds)
            continue;
        while (const dirent *f = ::readdir(fds)) {
            char target[64];
            const ssize_t n =
                ::readlink((fd_folder + "/" + f->d_name).c_str(), target, sizeof target - 1);
            // "socket:[" alone is 8 characters, so this drops failed reads (-1) as well as links
            // too short to name a socket.
            if (n <= 8)
                continue;
            target[n] = '\0';
            unsigned long inode = 0;
            // emplace keeps the first entry: a socket shared by a parent and its children is
            // counted for whichever was listed first.
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
                owners.emplace(inode,
                               static_cast<std::uint32_t>(std::strtoul(pid.c_str(), nullptr, 10)));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

// Appends, so that both tables end up in one list. Ports are hexadecimal: a local address of
// 0100007F:1F90 gives port 8080.
void read_table(const char *path, const std::unordered_map<unsigned long, std::uint32_t> &owners,
                std::vector<tcp_port_entry> &entries)
{
    std::istringstream table(zel::devedaz_utility::read_file(path));
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        // The address is read only to get past it; an IPv6 one has 32 digits and fits.
        char local[64];
        unsigned port = 0;
        unsigned long inode = 0;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %*s %lu",
                        local, &port, &inode) != 3)
            continue;
        tcp_port_entry entry;
        entry.local_port = static_cast<std::uint16_t>(port);
        const auto owner = owners.find(inode);
        // Process id 0 means that no owner was found.
        entry.process_id = owner == owners.end() ? 0 : owner->second;
        entries.push_back(entry);
    }
}

} // namespace

// Lists sockets in every state, not just listening ones, so a port can occur more than once. A
// socket opened after the owners were collected gets process id 0.
std::size_t get_tcp_ports_in_use(std::vector<tcp_port_entry> &entries)
{
    entries.clear();
    const auto owners = socket_owners();
    read_table("/proc/net/tcp", owners, entries);
    read_table("/proc/net/tcp6", owners, entries);
    return entries.size();
}

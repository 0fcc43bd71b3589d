// The local TCP ports in use, with their owning processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct tcp_port_entry
{
    std::uint16_t local_port = 0; // host byte order
    std::uint32_t process_id = 0; // 0 when the owner cannot be seen
};

// Empties entries, then lists every IPv4 and then every IPv6 socket (one entry per
// socket, not de-duplicated). Returns the number of entries.
std::size_t get_tcp_ports_in_use(std::vector<tcp_port_entry> &entries);

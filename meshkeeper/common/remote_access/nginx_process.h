// The processes of the remote-access web server: nginx's master and the workers
// in the master's process group. A process counts as one of ours only while it
// runs the given executable file (the same file, not the same name) in the given
// working folder (the service's nginx folder), so that another nginx of this
// computer, such as a system-wide one, is never taken for ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True while process pid runs executable in folder.
bool is_our_nginx(std::uint32_t pid, const std::string &executable, const std::string &folder);

// Kills (SIGKILL) every process of process group group that is one of ours; how
// many were sent the signal.
int end_process_group(std::uint32_t group, const std::string &executable,
                      const std::string &folder);

// True while a process of process group group is one of ours.
bool process_group_alive(std::uint32_t group, const std::string &executable,
                         const std::string &folder);

// The first limit bytes of a small file (a pid file, a /proc entry), read
// through a close-on-exec descriptor; empty when it cannot be read.
std::string read_small_file(const std::string &path, std::size_t limit = 4096);

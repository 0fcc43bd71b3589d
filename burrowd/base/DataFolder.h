#pragma once

#include <string>

namespace burrowd {

// Burrowd's data folder: the common application data folder ($VANTOR_PROGRAMDATA,
// else /var/lib) followed by "/Zelwerk/Tunnel Manager". Trace files and crash dumps
// live there.
std::string TunnelServiceDataPath();

// Burrowd's machine-wide runtime folder: $VANTOR_RUNDIR (else /run) followed by
// "/burrowd". Only Burrowd writes there.
std::string TunnelServiceRuntimePath();

// The rendezvous file of the local client API in the runtime folder: 28 bytes, the
// listener's socket address on [::1] (a struct sockaddr_in6, family AF_INET6).
std::string LocalApiRendezvousPath();

// Creates the folder and its parents; true when it exists afterwards. Each level
// made here is mode 0711: other users may pass through it (each user's thread
// reaches its own folder below, tetherkit's "users/<uid>"), never list it.
bool MakeFolders(const std::string &path);

// What an earlier version left readable in the data folder: the folder
// becomes 0711 at most, its files (trace files, crash dumps, the service's
// output) 0600.
void TightenDataFolder();

} // namespace burrowd

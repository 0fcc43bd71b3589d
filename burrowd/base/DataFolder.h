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

// Creates the folder and its parents; true when it exists afterwards.
bool MakeFolders(const std::string &path);

} // namespace burrowd

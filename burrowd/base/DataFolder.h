#pragma once

#include <string>

namespace burrowd {

// Burrowd's data folder: the common application data folder ($VANTOR_PROGRAMDATA,
// else /var/lib) followed by "/Zelwerk/Tunnel Manager". Trace files and crash dumps
// live there.
std::string TunnelServiceDataPath();

// Creates the folder and its parents; true when it exists afterwards.
bool MakeFolders(const std::string &path);

} // namespace burrowd

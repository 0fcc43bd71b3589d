// Free functions of the configuration store: the two uninstall procedures and the
// version texts. (The stored logging level is get_logging_level, in
// logging/boost_logger.h.)
#pragma once

#include <string>

// The per-user uninstall: the certificate store "ZELP2PSTORE" and the keys
// "PeerToPeer" (under the Meshkeeper key) and "VantorId". Failures are not reported.
void destroy_workstation_configuration();
// The machine-wide uninstall: the certificate store "ZELP2PMY" and the Meshkeeper
// key of the current user. Failures are not reported.
void destroy_system_configuration();

// "major.minor.build" of the running kernel; empty when unknown.
std::string get_os_version();
// Meshkeeper's version, "a.b.c.d".
std::string get_application_version();
// The version block of a file as "a.b.c.d"; empty when it has none.
std::string get_module_version(const std::string &path);

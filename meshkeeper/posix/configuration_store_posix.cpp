// The uninstall procedures and version texts of the configuration store.
#include "configuration/configuration_store.h"

#include "configuration_keys.h"
#include "crossplatform/certificates/certificate_store.h"
#include "registry/reg_key.h"
#include "system/system_information.h"

#ifndef MESHKEEPER_VERSION
// Used only when the build does not define a version itself.
#define MESHKEEPER_VERSION "0.0.0.0"
#endif

namespace {

// Opens the parent key for writing and deletes the named child. If the parent cannot be opened,
// nothing happens and the caller is not told.
void delete_tree(const char *parent, const char *name)
{
    RegKey key(HKEY_CURRENT_USER, parent, false, KEY_READ_WRITE);
    if (key.IsOpen())
        key.DeleteSubKey(name);
}

} // namespace

// Removes the pairing data and the account key but leaves the Meshkeeper key itself in place.
void destroy_workstation_configuration()
{
    zel::certificate::delete_system_certificate_store(configuration_keys::device_store);
    delete_tree(configuration_keys::meshkeeper, "PeerToPeer");
    delete_tree(configuration_keys::zelwerk, "VantorId");
}

// The Meshkeeper key contains the PeerToPeer path; VantorId is its sibling and is not touched
// here.
void destroy_system_configuration()
{
    zel::certificate::delete_system_certificate_store("ZELP2PMY");
    delete_tree(configuration_keys::zelwerk, "Meshkeeper");
}

std::string get_os_version()
{
    return zel::devedaz_utility::get_os_version_number();
}

std::string get_application_version()
{
    return MESHKEEPER_VERSION;
}

// An empty path or a file whose version cannot be formatted gives an empty string.
std::string get_module_version(const std::string &path)
{
    if (path.empty())
        return std::string();
    const file_version_info info(path);
    char text[64] = {};
    return info.format_file_version(text, sizeof text) ? std::string(text) : std::string();
}

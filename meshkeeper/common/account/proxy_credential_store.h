// The proxy credentials a user chose to remember: one entry per target name
// ("Vantor_p2p_" + the proxy text) in the file "proxy_credentials" of
// Meshkeeper's configuration folder, mode 0600, its whole content sealed with
// data_protection.
#pragma once

#include <string>

namespace proxy_credential_store {

// A user name and password; the password is wiped when the object goes.
struct credential
{
    std::string user;
    std::string password;
    ~credential();
    void wipe();
};

// False when the target has no entry (or the file cannot be read).
bool read(const std::string &target, credential &out);
// Adds or replaces the target's entry.
bool write(const std::string &target, const credential &value);
// False when there was no entry to delete or the file could not be written.
bool remove(const std::string &target);

std::string file_path();

} // namespace proxy_credential_store

// Protection of small secrets for the current user: AES-256-GCM under a random
// 32-byte key kept in the file "data_protection.key" of the configuration folder
// (made on first use, mode 0600). The entropy is the associated data.
//
// Protected form: version byte 1, a fresh 12-byte nonce, the cipher text and the
// 16-byte tag.
#pragma once

#include <string>
#include <vector>

namespace data_protection {

// 0 on success, otherwise an errno value that says why.
int protect(const std::string &plain, const std::string &entropy,
            std::vector<unsigned char> &protected_data);
// EBADMSG when the data is damaged or was protected under another key or entropy;
// the output is then empty.
int unprotect(const std::vector<unsigned char> &protected_data, const std::string &entropy,
              std::string &plain);

// The key file's path.
std::string key_file_path();

} // namespace data_protection

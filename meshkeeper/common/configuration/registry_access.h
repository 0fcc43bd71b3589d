// Typed access to Meshkeeper's registry store, one key opening per call.
//
// Key paths are under HKEY_CURRENT_USER. Readers open the key read-only and never
// create it; they log (severity 1, global channel) only when `required` is set and
// leave their output untouched on failure. Writers and the delete open the key
// with create-if-missing and always log their failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool registry_get_string(const std::string &path, const std::string &name, std::string &value,
                         bool required);
bool registry_get_bool(const std::string &path, const std::string &name, bool &value,
                       bool required);
// A non-empty REG_BINARY value.
bool registry_get_bytes(const std::string &path, const std::string &name,
                        std::vector<unsigned char> &value, bool required);

bool registry_set_string(const std::string &path, const std::string &name,
                         const std::string &value);
bool registry_set_dword(const std::string &path, const std::string &name, std::uint32_t value);
bool registry_set_bool(const std::string &path, const std::string &name, bool value);
bool registry_set_bytes(const std::string &path, const std::string &name,
                        const std::vector<unsigned char> &value);
// True also when the value did not exist.
bool registry_delete_value(const std::string &path, const std::string &name);

// Deletes the key at path with everything below it; false when it does not exist
// or cannot be deleted. Logs nothing.
bool registry_delete_key(const std::string &path);

// The names of the sub-keys of path in index order; empty when path cannot be opened.
std::vector<std::string> registry_sub_key_names(const std::string &path);

// The settings readers of the account key "SOFTWARE\Zelwerk\VantorId". They never
// log. read_account_dword makes the account key exist.
bool read_account_string(const std::string &name, std::string &value);
bool read_account_dword(const std::string &name, std::uint32_t &value);

// The data protection pair. The entropy is bound to the protected form: reading it
// back with another entropy fails.
bool registry_set_protected(const std::string &entropy, const std::string &path,
                            const std::string &name, const std::string &data);
bool registry_get_protected(bool required, const std::string &path, const std::string &name,
                            const std::string &entropy, std::string &data);

// "InstanceGUID" of the machine-wide Meshkeeper key; false (and an empty output)
// when it is missing.
bool get_instance_guid(std::string &guid);

/*
 * Reads and writes per-user registry values, plus one machine-wide value, opening its own RegKey
 * in each call and sharing no state between calls. Plain reads pass through open_for_read and then
 * a typed read, while typed writes turn their input into raw bytes and meet in set_value. The
 * protected pair layers encryption over registry_set_bytes and registry_get_bytes, so a sealed
 * value is stored as ordinary REG_BINARY. The account and instance readers build their RegKey
 * directly and so bypass the `required` logging.
 */
#include "configuration/registry_access.h"

#include "configuration/data_protection.h"
#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "registry/reg_key.h"
#include "system/system_information.h"

namespace {

const char account_key[] = "SOFTWARE\\Zelwerk\\VantorId";
// Opened under HKEY_LOCAL_MACHINE by get_instance_guid, whereas account_key is opened under
// HKEY_CURRENT_USER.
const char machine_meshkeeper_key[] = "SOFTWARE\\Zelwerk\\Meshkeeper";

// "<message><path> Value:<name>" on the global channel.
void log_failure(const char *message, const std::string &path, const std::string &name)
{
    // The messages end in "Path:", so path follows directly. Only the value's name is logged, not
    // its content.
    MK_LOG(logging::global_logger(), logging::error) << message << path << " Value:" << name;
}

// Opens path for reading; logs when that fails and the read is required.
bool open_for_read(RegKey &key, const std::string &path, const std::string &name, bool required)
{
    if (key.Open(HKEY_CURRENT_USER, path, false, KEY_READ))
        return true;
    // An optional setting may well be absent, so only a required one makes a failed open worth an
    // error line.
    if (required)
        log_failure("Unable to open required path.  Path:", path, name);
    return false;
}

bool open_for_write(RegKey &key, const std::string &path, const std::string &name)
{
    if (key.Open(HKEY_CURRENT_USER, path, true, KEY_READ_WRITE))
        return true;
    log_failure("Unable to open required path. Path:", path, name);
    return false;
}

// The common end of the typed writers. size counts bytes, and data must already have the layout
// that type calls for, since nothing is converted here.
bool set_value(const std::string &path, const std::string &name, DWORD type, const void *data,
               DWORD size)
{
    RegKey key;
    if (!open_for_write(key, path, name))
        return false;
    if (key.SetValue(name, type, data, size))
        return true;
    log_failure("Unable to set value. Path:", path, name);
    return false;
}

std::string protection_error(const char *operation, int error)
{
    return zel::devedaz_utility::format_error_message(operation, static_cast<unsigned long>(error));
}

} // namespace

bool registry_get_string(const std::string &path, const std::string &name, std::string &value,
                         bool required)
{
    RegKey key;
    if (!open_for_read(key, path, name, required))
        return false;
    if (key.ReadAnsiString(name, value))
        return true;
    if (required)
        log_failure("Unable to get required value.  Path:", path, name);
    return false;
}

bool registry_get_bool(const std::string &path, const std::string &name, bool &value, bool required)
{
    RegKey key;
    if (!open_for_read(key, path, name, required))
        return false;
    if (key.ReadBool(name, value))
        return true;
    if (required)
        log_failure("Unable to get required value.  Path:", path, name);
    return false;
}

bool registry_get_bytes(const std::string &path, const std::string &name,
                        std::vector<unsigned char> &value, bool required)
{
    RegKey key;
    if (!open_for_read(key, path, name, required))
        return false;
    // The first query passes no buffer and only learns type and size, so the buffer can be
    // allocated to fit.
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (!key.QueryValue(name, type, nullptr, size)) {
        if (required)
            log_failure("Unable to get required value length.  Path:", path, name);
        return false;
    }
    if (size == 0 || type != REG_BINARY) {
        if (required)
            log_failure("Invalid length or type. Path:", path, name);
        return false;
    }
    std::vector<unsigned char> bytes(size);
    // The value may change between the two queries, so type and size are checked again: if 16
    // bytes were announced and 12 arrive, size no longer equals bytes.size() and the read fails.
    if (!key.QueryValue(name, type, bytes.data(), size) || type != REG_BINARY ||
        size != bytes.size()) {
        if (required)
            log_failure("Unable to get required value.  Path:", path, name);
        return false;
    }
    // The caller's vector is touched only here, after every check has passed, which keeps its old
    // content on failure.
    value.swap(bytes);
    return true;
}

bool registry_set_string(const std::string &path, const std::string &name, const std::string &value)
{
    // The stored size includes the terminating null that REG_SZ data should carry: "abc" is
    // written as 4 bytes.
    return set_value(path, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool registry_set_dword(const std::string &path, const std::string &name, std::uint32_t value)
{
    // REG_DWORD data is little-endian, so the bytes are laid out lowest first: 0x01020304 becomes
    // 04 03 02 01.
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    return set_value(path, name, REG_DWORD, bytes, sizeof bytes);
}

bool registry_set_bool(const std::string &path, const std::string &name, bool value)
{
    return registry_set_dword(path, name, value ? 1 : 0);
}

bool registry_set_bytes(const std::string &path, const std::string &name,
                        const std::vector<unsigned char> &value)
{
    // An empty vector is passed on with size 0; registry_get_bytes refuses a value of that size
    // when reading it back.
    return set_value(path, name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

bool registry_delete_value(const std::string &path, const std::string &name)
{
    RegKey key;
    if (!open_for_write(key, path, name))
        return false;
    // A value that is already absent counts as deleted, which makes the call repeatable.
    if (key.DeleteValue(name) || key.GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;
    log_failure("Unable to delete value. Path:", path, name);
    return false;
}

bool registry_delete_key(const std::string &path)
{
    // Splits the path into parent and leaf, since the deletion is made through the parent: "A\B\C"
    // gives "A\B" and "C". A path without a backslash, or ending in one, has no usable pair and is
    // refused.
    const auto split = path.rfind('\\');
    if (split == std::string::npos || split + 1 == path.size())
        return false;
    // The probe is a temporary that is destroyed at the end of this condition, so it does not
    // outlive the check into the deletion below.
    if (!RegKey(HKEY_CURRENT_USER, path, false, KEY_READ).IsOpen())
        return false;
    RegKey parent(HKEY_CURRENT_USER, path.substr(0, split), false, KEY_READ_WRITE);
    return parent.IsOpen() && parent.DeleteSubKey(path.substr(split + 1));
}

std::vector<std::string> registry_sub_key_names(const std::string &path)
{
    std::vector<std::string> names;
    RegKey key(HKEY_CURRENT_USER, path, false, KEY_READ_WRITE);
    if (!key.IsOpen())
        return names;
    // The callback captures nothing, so the result vector travels through the context pointer. The
    // names are copied into it, so a caller can delete sub-keys while walking the returned list.
    key.EnumSubKeys(
        [](RegKey &, const char *name, void *context) {
            static_cast<std::vector<std::string> *>(context)->push_back(name);
            return true;
        },
        &names);
    return names;
}

bool read_account_string(const std::string &name, std::string &value)
{
    // Cleared before the key is opened, so an earlier value in the caller's string is not mistaken
    // for a stored one.
    value.clear();
    RegKey key(HKEY_CURRENT_USER, account_key, false, KEY_READ);
    return key.ReadAnsiString(name, value);
}

bool read_account_dword(const std::string &name, std::uint32_t &value)
{
    // The third argument creates the key when it is missing, which is why this read asks for write
    // access. The number goes through a local, so value changes only on success.
    RegKey key(HKEY_CURRENT_USER, account_key, true, KEY_READ_WRITE);
    DWORD stored = 0;
    if (!key.ReadDword(name, stored))
        return false;
    value = stored;
    return true;
}

bool registry_set_protected(const std::string &entropy, const std::string &path,
                            const std::string &name, const std::string &data)
{
    std::vector<unsigned char> sealed;
    // A non-zero result is an error code. Returning here happens before any write, so a previously
    // stored value stays in place.
    if (const int error = data_protection::protect(data, entropy, sealed)) {
        MK_LOG(logging::global_logger(), logging::error)
            << "Unable to encrypt data for \"" << name
            << "\". Error: " << protection_error("CryptProtectData", error);
        return false;
    }
    return registry_set_bytes(path, name, sealed);
}

bool registry_get_protected(bool required, const std::string &path, const std::string &name,
                            const std::string &entropy, std::string &data)
{
    std::vector<unsigned char> sealed;
    if (!registry_get_bytes(path, name, sealed, required))
        return false;
    // Unlike a missing value, a failed decryption is logged even when required is false, because
    // something was stored but could not be opened.
    if (const int error = data_protection::unprotect(sealed, entropy, data)) {
        MK_LOG(logging::global_logger(), logging::error)
            << "Unable to decrypt data for \"" << name
            << "\". Error: " << protection_error("CryptUnprotectData", error);
        return false;
    }
    return true;
}

bool get_instance_guid(std::string &guid)
{
    RegKey key(HKEY_LOCAL_MACHINE, machine_meshkeeper_key, false, KEY_READ);
    if (key.ReadAnsiString("InstanceGUID", guid))
        return true;
    MK_LOG(logging::global_logger(), logging::error) << "InstanceGUID value not found";
    guid.clear();
    return false;
}

/*
 * Keeps one principal's values under its own registry key and guards them with a reader-writer
 * lock. Validity rests on a well-formed hash, judged once at construction, and on a non-empty
 * "ehash" in the key, read again at each check. The setters make that check while holding the lock
 * exclusively; simple reads share the lock. The token takes its own path: it is stored protected,
 * with the instance GUID as entropy, and reading it can also rewrite the store. The lock belongs
 * to the object, so two objects for the same principal do not exclude each other.
 */
#include "vexid_principal_configuration_posix.h"

#include "configuration/registry_access.h"
#include "configuration/store_names.h"
#include "configuration_keys.h"
#include "devedaz_utility/clock.h"
#include "registry/reg_key.h"

#include <mutex>

namespace {

const char protected_token[] = "etoken";
const char plain_token[] = "token";
const char token_time[] = "tokentime";

} // namespace

// key_path_ is composed even from a malformed hash, so each method must consult well_formed_
// before it uses the path.
vexid_principal_configuration_posix::vexid_principal_configuration_posix(
    const std::string &ecoid_hash, bool create)
    : key_path_(std::string(configuration_keys::account) + "\\" + ecoid_hash),
      log_(logging::make_logger("vexid_principal_configuration_win32::" + ecoid_hash)),
      well_formed_(is_valid_ecoid_hash(ecoid_hash))
{
    if (create && well_formed_)
        registry_set_string(key_path_, "ehash", ecoid_hash);
}

bool vexid_principal_configuration_posix::is_valid()
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return is_valid_unlocked();
}

// The caller must already hold lock_, shared or exclusive. std::shared_mutex is not recursive, so
// a setter that has locked it cannot call is_valid() instead.
bool vexid_principal_configuration_posix::is_valid_unlocked()
{
    if (!well_formed_)
        return false;
    RegKey key(HKEY_CURRENT_USER, key_path_, false, KEY_READ);
    std::string hash;
    return key.ReadAnsiString("ehash", hash) && !hash.empty();
}

void vexid_principal_configuration_posix::remove()
{
    std::unique_lock<std::shared_mutex> hold(lock_);
    // A malformed hash ends the test before the delete, so no key is touched, and it is logged
    // like a failed delete.
    if (!well_formed_ || !registry_delete_key(key_path_))
        MK_LOG(log_, logging::error) << "Failed to delete principal configuration.";
}

void vexid_principal_configuration_posix::set_string(const char *name, const std::string &value)
{
    std::unique_lock<std::shared_mutex> hold(lock_);
    // Check and write happen under one hold of the lock, so remove() on this object cannot come
    // between them. Without the check, a setter called after remove() would make the key again,
    // but with no "ehash" in it.
    if (!is_valid_unlocked()) {
        MK_LOG(log_, logging::error) << "Principal configuration no longer valid.";
        return;
    }
    registry_set_string(key_path_, name, value);
}

std::string vexid_principal_configuration_posix::get_string(const char *name)
{
    std::string value;
    // well_formed_ does not change after construction, so it can be read before locking.
    if (!well_formed_)
        return value;
    std::shared_lock<std::shared_mutex> hold(lock_);
    registry_get_string(key_path_, name, value, true);
    return value;
}

void vexid_principal_configuration_posix::set_token(const std::string &token)
{
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (!is_valid_unlocked()) {
        MK_LOG(log_, logging::error) << "Principal configuration no longer valid.";
        return;
    }
    std::string entropy;
    get_instance_guid(entropy);
    // If the protected write fails, the value is deleted, so that an older token is not read back
    // as the current one.
    if (!registry_set_protected(entropy, key_path_, protected_token, token))
        registry_delete_value(key_path_, protected_token);
    // The plain copy goes in either case; get_token would otherwise fall back to it whenever
    // "etoken" cannot be read.
    registry_delete_value(key_path_, plain_token);
    registry_set_dword(key_path_, token_time,
                       static_cast<std::uint32_t>(zel::devedaz_utility::clock_time()));
}

std::string vexid_principal_configuration_posix::get_token()
{
    if (!well_formed_)
        return std::string();
    // Exclusive although this is a getter, because the fallback below deletes and writes values.
    std::unique_lock<std::shared_mutex> hold(lock_);
    std::string entropy;
    get_instance_guid(entropy);
    std::string token;
    if (registry_get_protected(true, key_path_, protected_token, entropy, token))
        return token;
    // Nothing readable under "etoken": drop it and take the older plain value, once.
    registry_delete_value(key_path_, protected_token);
    token.clear();
    registry_get_string(key_path_, plain_token, token, true);
    if (!token.empty()) {
        // Moves the plain token into protected form. The caller gets the token even if that write
        // fails, but then neither value remains and the next call returns an empty string. The
        // token time is not touched, so it still tells when set_token last ran.
        if (!registry_set_protected(entropy, key_path_, protected_token, token))
            registry_delete_value(key_path_, protected_token);
        registry_delete_value(key_path_, plain_token);
    }
    return token;
}

void vexid_principal_configuration_posix::set_email(const std::string &email)
{
    set_string("email", email);
}

void vexid_principal_configuration_posix::set_firstname(const std::string &name)
{
    set_string("firstname", name);
}

void vexid_principal_configuration_posix::set_lastname(const std::string &name)
{
    set_string("lastname", name);
}

void vexid_principal_configuration_posix::set_login_type(int type)
{
    // Only two spellings are written: any type other than login_type_openid is stored as "oa".
    set_string("logintype", type == login_type_openid ? "oid" : "oa");
}

std::string vexid_principal_configuration_posix::get_ecoid_hash()
{
    return get_string("ehash");
}

std::string vexid_principal_configuration_posix::get_email()
{
    return get_string("email");
}

std::string vexid_principal_configuration_posix::get_firstname()
{
    return get_string("firstname");
}

std::string vexid_principal_configuration_posix::get_lastname()
{
    return get_string("lastname");
}

int vexid_principal_configuration_posix::get_login_type()
{
    const std::string stored = get_string("logintype");
    if (stored == "oid")
        return login_type_openid;
    if (stored == "oa")
        return login_type_oauth;
    // A missing or unknown spelling reads as login_type_none.
    return login_type_none;
}

std::time_t vexid_principal_configuration_posix::get_token_time()
{
    if (!well_formed_)
        return 0;
    std::shared_lock<std::shared_mutex> hold(lock_);
    RegKey key(HKEY_CURRENT_USER, key_path_, false, KEY_READ);
    DWORD seconds = 0;
    // Zero stands for a missing time as well as for a malformed hash.
    return key.ReadDword(token_time, seconds) ? static_cast<std::time_t>(seconds) : 0;
}

std::shared_ptr<vexid_principal_configuration>
vexid_principal_configuration::create(const std::string &ecoid_hash, int type)
{
    if (!is_valid_ecoid_hash(ecoid_hash)) {
        MK_LOG(logging::global_logger(), logging::error)
            << "[vexid_principal_configuration::create] Invalid ecoid hash.";
        return nullptr;
    }
    auto configuration = std::make_shared<vexid_principal_configuration_posix>(ecoid_hash, true);
    // The constructor does not report whether its write succeeded; reading "ehash" back does. The
    // login type must come after this, since set_string refuses to write to an invalid key.
    if (!configuration->is_valid()) {
        MK_LOG(logging::global_logger(), logging::error)
            << "vexid_principal_configuration::create failed.  Device:0x" << ecoid_hash;
        return nullptr;
    }
    configuration->set_login_type(type);
    return configuration;
}

// The registry accessors, the account settings, the saved principals and the
// uninstall procedures, on the real store in the test's folders.
#include "configuration/configuration_store.h"
#include "configuration/registry_access.h"
#include "configuration/sip_manager_configuration.h"
#include "configuration/vexid_manager_configuration.h"
#include "configuration/vexid_principal_configuration.h"
#include "configuration/workstation_configuration.h"
#include "crossplatform/certificates/certificate_store.h"
#include "meshkeeper/configuration_fixture.h"
#include "test_certificates.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sys/utsname.h>

namespace {

// Lies below the Meshkeeper key, so the reader and writer tests stay clear of the account key.
const char test_key[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\Test";
const char account_key[] = "SOFTWARE\\Zelwerk\\VantorId";

using lines = std::vector<std::string>;

// Both hashes have the one accepted form, 40 lowercase hex digits. They differ so that two
// principals can exist side by side.
const std::string hash_a(40, 'a');
const std::string hash_b = "0123456789abcdef0123456789abcdef01234567";

// A principal is a subkey of the account key, named by its hash, which is why a malformed hash
// must never get as far as a path.
std::string principal_key(const std::string &hash)
{
    return std::string(account_key) + "\\" + hash;
}

// Google Test takes the suite name from the fixture class, so these empty subclasses give the
// tests four suite names over one shared fixture.
class RegistryAccess : public configuration_test
{
};
class AccountSettings : public configuration_test
{
};
class Principals : public configuration_test
{
};
class Uninstall : public configuration_test
{
};

} // namespace

// Runs the string, flag and byte readers through one table. A failed read returns false, leaves
// the output as it was and logs one line, but only if the value was required. The wording depends
// on how far the read got: opening the path, getting the value, or checking its length and type.
TEST_F(RegistryAccess, ReadersLogOnlyWhenRequired)
{
    put_string(test_key, "text", "abc");
    put_dword(test_key, "flag", 2);
    put_bytes(test_key, "blob", {1, 2, 3});
    put_bytes(test_key, "empty", {});
    const std::string absent = std::string(test_key) + "\\Absent";
    // Shared middle part of the messages about values below test_key; each case appends the value
    // name to it.
    const std::string at = std::string(test_key) + " Value:";

    enum kind
    {
        text,
        flag,
        bytes
    };
    const struct
    {
        kind what;
        std::string path;
        std::string name;
        bool required;
        bool ok;
        // The complete expected log, not a sample. An empty list therefore asserts silence, as for
        // a missing value that is not required.
        lines logged;
    } cases[] = {
        {text, test_key, "text", true, true, {}},
        {text,
         test_key,
         "missing",
         true,
         false,
         {"1 global: Unable to get required value.  Path:" + at + "missing"}},
        {text, test_key, "missing", false, false, {}},
        {text,
         test_key,
         "flag",
         true,
         false,
         {"1 global: Unable to get required value.  Path:" + at + "flag"}},
        {text,
         absent,
         "text",
         true,
         false,
         {"1 global: Unable to open required path.  Path:" + absent + " Value:text"}},
        {text, absent, "text", false, false, {}},
        {flag, test_key, "flag", true, true, {}},
        {flag,
         test_key,
         "text",
         true,
         false,
         {"1 global: Unable to get required value.  Path:" + at + "text"}},
        {flag, test_key, "text", false, false, {}},
        {bytes, test_key, "blob", true, true, {}},
        {bytes,
         test_key,
         "missing",
         true,
         false,
         {"1 global: Unable to get required value length.  Path:" + at + "missing"}},
        {bytes,
         test_key,
         "empty",
         true,
         false,
         {"1 global: Invalid length or type. Path:" + at + "empty"}},
        {bytes,
         test_key,
         "text",
         true,
         false,
         {"1 global: Invalid length or type. Path:" + at + "text"}},
        {bytes, test_key, "empty", false, false, {}},
        {bytes,
         absent,
         "blob",
         true,
         false,
         {"1 global: Unable to open required path.  Path:" + absent + " Value:blob"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + c.name);
        log.clear();
        // These starting values differ from what a successful read gives, so a reader that clears
        // or overwrites its output on failure is caught.
        std::string s = "untouched";
        bool b = false;
        std::vector<unsigned char> v = {9};
        bool ok = false;
        switch (c.what) {
        case text:
            ok = registry_get_string(c.path, c.name, s, c.required);
            EXPECT_EQ(c.ok ? "abc" : "untouched", s);
            break;
        case flag:
            ok = registry_get_bool(c.path, c.name, b, c.required);
            // The stored flag is 2 and must read as true, since any nonzero number counts. On
            // failure b keeps its initial false, so comparing with c.ok covers both outcomes.
            EXPECT_EQ(c.ok, b);
            break;
        case bytes:
            ok = registry_get_bytes(c.path, c.name, v, c.required);
            // An empty value fails like one of the wrong type and leaves {9} in place; it does not
            // come back as a successful empty vector.
            EXPECT_EQ(c.ok ? std::vector<unsigned char>({1, 2, 3}) : std::vector<unsigned char>{9},
                      v);
            break;
        }
        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.logged, log.lines());
    }
    EXPECT_FALSE(key_exists(absent)); // readers never create keys
}

TEST_F(RegistryAccess, WritersAndDelete)
{
    // Typed writes land with their types.
    EXPECT_TRUE(registry_set_string(test_key, "s", "text"));
    EXPECT_TRUE(registry_set_dword(test_key, "d", 0x12345678));
    EXPECT_TRUE(registry_set_bool(test_key, "b", true));
    // The leading zero byte shows that the length is stored with the data; treating it as text
    // would lose both bytes.
    EXPECT_TRUE(registry_set_bytes(test_key, "x", {0, 0xFF}));
    // Reading back through RegKey rather than the accessors under test checks the stored number
    // itself, here 1 for a flag written as true.
    RegKey key(HKEY_CURRENT_USER, test_key, false, KEY_READ);
    DWORD number = 0;
    EXPECT_TRUE(key.ReadDword("d", number));
    EXPECT_EQ(0x12345678u, number);
    EXPECT_TRUE(key.ReadDword("b", number));
    EXPECT_EQ(1u, number);
    EXPECT_EQ("text", get_string(test_key, "s"));
    EXPECT_EQ(std::vector<unsigned char>({0, 0xFF}), get_bytes(test_key, "x"));
    EXPECT_EQ(lines{}, log.lines());

    // Deleting a value that is gone succeeds quietly; a missing key is made.
    const std::string fresh = std::string(test_key) + "\\Fresh";
    // The first call removes the value, the second finds nothing and must still return true
    // without a log line.
    EXPECT_TRUE(registry_delete_value(test_key, "s"));
    EXPECT_TRUE(registry_delete_value(test_key, "s"));
    EXPECT_TRUE(registry_delete_value(fresh, "never"));
    EXPECT_TRUE(key_exists(fresh));
    EXPECT_EQ(lines{}, log.lines());

    // A path that cannot be a key, and values that cannot be replaced or removed
    // (a folder in the value's place).
    const std::string bad = "SOFTWARE\\Zelwerk\\..\\Escape";
    // A value lives in a file named after it with the suffix ".value" inside the folder of its
    // key. A directory of that name can be neither replaced by a file nor removed as one, so
    // setting and deleting both fail without any change of permissions.
    boost::filesystem::create_directories(key_folder(test_key) + "/stuck.value");
    const struct
    {
        // The calls are wrapped so that writers with different parameter types fit one table. They
        // run in the loop below, after the log has been cleared, not while the table is being
        // built.
        std::function<bool()> call;
        std::string line;
    } failures[] = {
        {[&] { return registry_set_string(bad, "v", "x"); },
         "1 global: Unable to open required path. Path:" + bad + " Value:v"},
        {[&] { return registry_delete_value(bad, "v"); },
         "1 global: Unable to open required path. Path:" + bad + " Value:v"},
        {[&] { return registry_set_dword(test_key, "stuck", 1); },
         std::string("1 global: Unable to set value. Path:") + test_key + " Value:stuck"},
        {[&] { return registry_set_bytes(test_key, "stuck", {1}); },
         std::string("1 global: Unable to set value. Path:") + test_key + " Value:stuck"},
        {[&] { return registry_delete_value(test_key, "stuck"); },
         std::string("1 global: Unable to delete value. Path:") + test_key + " Value:stuck"},
    };
    for (const auto &f : failures) {
        log.clear();
        EXPECT_FALSE(f.call());
        // Exactly one line is allowed per failure. These messages have a single space before
        // "Path:", while most of the readers' messages have two, and the comparison is exact.
        EXPECT_EQ(lines{f.line}, log.lines());
    }
}

// The two account readers differ on failure. The string reader empties its output and creates
// nothing, while the number reader keeps the old number, here 7, but leaves the account key
// behind. Checks such as key_exists(account_key) therefore depend on which reader ran before them.
TEST_F(RegistryAccess, AccountReadersNeverLogAndAFlagReadMakesTheKey)
{
    std::string text = "stale";
    EXPECT_FALSE(read_account_string("stun_server_override", text));
    EXPECT_EQ("", text);
    EXPECT_FALSE(key_exists(account_key));
    std::uint32_t number = 7;
    EXPECT_FALSE(read_account_dword("wan_support_enabled", number));
    EXPECT_EQ(7u, number);
    EXPECT_TRUE(key_exists(account_key));
    put_string(account_key, "wan_support_enabled", "1"); // wrong type
    EXPECT_FALSE(read_account_dword("wan_support_enabled", number));
    EXPECT_EQ(lines{}, log.lines());
}

// With no override stored, the getters must return their built-in values and log nothing. Hosts
// are matched by pattern so that they can change, while the parts other code may rely on, such as
// paths and ports, are fixed.
TEST_F(AccountSettings, BuiltInDefaultsLogNothing)
{
    const auto account = create_vexid_manager_configuration();
    const auto sip = create_sip_manager_configuration();
    const std::regex https_url(R"(https://[a-z0-9.-]+(/.*)?)");
    EXPECT_TRUE(std::regex_match(account->get_vexid_server(), https_url));
    // The text "/openid/" has 8 characters, and the URL must end with it, including the final
    // slash.
    EXPECT_EQ("/openid/",
              account->get_vexid_server().substr(account->get_vexid_server().size() - 8));
    EXPECT_TRUE(
        std::regex_match(account->get_korv_server(), std::regex(R"(https://.+/korv-bridge)")));
    EXPECT_EQ(account->get_korv_server(), account->get_oauth_korv_server());
    EXPECT_TRUE(std::regex_match(account->get_vexid_authz_server(), https_url));
    EXPECT_EQ("TWFkZVVwT2F1dGhDcmVkZW50aWFsMTIzNDU2Nzg5MFg=",
              account->get_vexid_oauth_app_credentials());
    // Adjacent literals join into one string, so the expected value is two parts with a colon
    // between them and no space.
    EXPECT_EQ("TWFkZVVwQXBwQ2xpZW50SWRGb3JUaGVTcGVjMTIzNDU=:"
              "RmFrZUFwcENsaWVudFNlY3JldEZvclNwZWNPbmx5Nzg=",
              account->get_vexid_app_credentials());
    EXPECT_FALSE(account->allow_selfsigned());
    EXPECT_FALSE(account->verbose_logging_enabled());
    EXPECT_FALSE(account->allow_multiple_login());
    EXPECT_TRUE(std::regex_match(account->get_user_agent(),
                                 std::regex(R"(VTDesk-MeshKpr-Windows/\d+\.\d+\.\d+\.\d+)")));
    // The regular expression fixes the form of the version, and this line ties it to the number
    // the application reports for itself.
    EXPECT_EQ("VTDesk-MeshKpr-Windows/" + get_application_version(), account->get_user_agent());

    EXPECT_TRUE(sip->wan_support_enabled());
    EXPECT_TRUE(std::regex_match(sip->get_stun_server(), std::regex(R"([a-z0-9.-]+:3478)")));
    EXPECT_TRUE(std::regex_match(sip->get_turn_server(), std::regex(R"([a-z0-9.-]+:443)")));
    EXPECT_TRUE(std::regex_match(sip->get_sip_proxy_server(), std::regex(R"([a-z0-9.-]+:443)")));
    EXPECT_EQ(sip->get_sip_proxy_server(), sip->get_sip_registrar_server());
    EXPECT_TRUE(std::regex_match(sip->get_sip_realm(), std::regex(R"([a-z0-9.-]+)")));
    EXPECT_EQ(lines{}, log.lines());
}

// Stores one override at a time, then checks the value the getter returns and the one line it
// logs. The two configuration objects are created once, before any override exists, so the getters
// have to look at the store when they are called.
TEST_F(AccountSettings, OverridesReplaceDefaultsAndAreLoggedWithoutCredentials)
{
    const auto account = create_vexid_manager_configuration();
    const auto sip = create_sip_manager_configuration();
    const std::string vexid = "3 vexid_manager_configuration_win32: ";
    const std::string sips = "3 sip_manager_configuration_win32: ";
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };

    const struct
    {
        const char *name;
        // Selects which of the two following members is written: dword if true, text if false. The
        // unused one is just a filler in the table.
        bool number; // a REG_DWORD override, else REG_SZ
        std::string text;
        DWORD dword;
        std::function<std::string()> get;
        // Flags are compared as "true" or "false" through the lambda above, so one string column
        // serves for both kinds. Any nonzero number gives true: 5 for the self-signed flag and 3
        // for WAN support.
        std::string expected;
        // For the two credential overrides the expected line stops after the colon, so the exact
        // comparison fails if the value is added to it. The wan_support_enabled lines show the raw
        // number, such as 3, while the other flags are logged as true or false. An override that
        // is present but empty still replaces the default and is logged.
        lines logged;
    } cases[] = {
        {"vexid_server_override",
         false,
         "https://id.test/openid/",
         0,
         [&] { return account->get_vexid_server(); },
         "https://id.test/openid/",
         {vexid + "Using Vexid server override: https://id.test/openid/"}},
        {"vexid_server_override",
         false,
         "https://id.test/openid/",
         0,
         [&] { return account->get_vexid_authz_server(); },
         "https://id.test/openid/",
         {vexid + "Using Vexid server override: https://id.test/openid/"}},
        {"korv_server_override",
         false,
         "",
         0,
         [&] { return account->get_korv_server(); },
         "",
         {vexid + "Using korv server override: "}},
        {"korv_server_override",
         false,
         "https://korv.test/korv-bridge",
         0,
         [&] { return account->get_oauth_korv_server(); },
         "https://korv.test/korv-bridge",
         {vexid + "Using korv server override: https://korv.test/korv-bridge"}},
        {"vexid_app_credentials_override",
         false,
         "id-secret:client-secret",
         0,
         [&] { return account->get_vexid_app_credentials(); },
         "id-secret:client-secret",
         {vexid + "Using vexid app credentials override: "}},
        {"vexid_oauth_app_credentials_override",
         false,
         "oauth-secret",
         0,
         [&] { return account->get_vexid_oauth_app_credentials(); },
         "oauth-secret",
         {vexid + "Using vexid app credentials override: "}},
        {"allow_selfsigned_override",
         true,
         "",
         5,
         [&] { return flag(account->allow_selfsigned()); },
         "true",
         {vexid + "Using selfsigned override: true"}},
        {"allow_selfsigned_override",
         true,
         "",
         0,
         [&] { return flag(account->allow_selfsigned()); },
         "false",
         {vexid + "Using selfsigned override: false"}},
        {"verbose_logging_enabled",
         true,
         "",
         1,
         [&] { return flag(account->verbose_logging_enabled()); },
         "true",
         {vexid + "Verbose logging enabled:true"}},
        {"allow_multiple_login",
         true,
         "",
         0,
         [&] { return flag(account->allow_multiple_login()); },
         "false",
         {vexid + "Multi login enabled:false"}},
        {"wan_support_enabled",
         true,
         "",
         0,
         [&] { return flag(sip->wan_support_enabled()); },
         "false",
         {sips + "Using wan support enabled override: 0"}},
        {"wan_support_enabled",
         true,
         "",
         3,
         [&] { return flag(sip->wan_support_enabled()); },
         "true",
         {sips + "Using wan support enabled override: 3"}},
        {"stun_server_override",
         false,
         "stun.test:3479",
         0,
         [&] { return sip->get_stun_server(); },
         "stun.test:3479",
         {sips + "Using stun server override: stun.test:3479"}},
        {"turn_server_override",
         false,
         "turn.test:444",
         0,
         [&] { return sip->get_turn_server(); },
         "turn.test:444",
         {sips + "Using turn server override: turn.test:444"}},
        {"sip_proxy_server_override",
         false,
         "proxy.test:5061",
         0,
         [&] { return sip->get_sip_proxy_server(); },
         "proxy.test:5061",
         {sips + "Using sip proxy server override: proxy.test:5061"}},
        {"sip_registra_server_override",
         false,
         "registrar.test:5061",
         0,
         [&] { return sip->get_sip_registrar_server(); },
         "registrar.test:5061",
         {sips + "Using sip registra server override: registrar.test:5061"}},
        {"sip_realm_override",
         false,
         "realm.test",
         0,
         [&] { return sip->get_sip_realm(); },
         "realm.test",
         {sips + "Using sip realm override: realm.test"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RegKey parent(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk", true, KEY_READ_WRITE);
        // Removing the whole account key keeps an override from one case from leaking into the
        // next, which matters because several cases store the same name.
        ASSERT_TRUE(parent.DeleteSubKey("VantorId"));
        if (c.number)
            put_dword(account_key, c.name, c.dword);
        else
            put_string(account_key, c.name, c.text);
        // Cleared after the override is written, so only what the getter logs is compared.
        log.clear();
        EXPECT_EQ(c.expected, c.get());
        EXPECT_EQ(c.logged, log.lines());
    }
    // Credentials never reach the log.
    EXPECT_EQ(0u, count_of(log.text(), "secret"));
}

TEST_F(AccountSettings, VersionTexts)
{
    utsname name;
    ASSERT_EQ(0, ::uname(&name));
    // Starting at zero covers a kernel release with fewer than three numbers. A release such as
    // "6.1.0-13-amd64" gives 6.1.0, because scanning stops at the first character that does not
    // fit.
    int major = 0, minor = 0, build = 0;
    std::sscanf(name.release, "%d.%d.%d", &major, &minor, &build);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build),
              get_os_version());
    EXPECT_TRUE(std::regex_match(get_application_version(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    // Files here carry no version block.
    EXPECT_EQ("", get_module_version("/proc/self/exe"));
    EXPECT_EQ("", get_module_version(""));
}

// Pins how login types map to the stored text in both directions. Writing 2 gives "oid", while 1,
// 7 and 0 all give "oa", so an odd number such as 7 reads back as 1.
TEST_F(Principals, LoginTypesAreStoredAsTwoTexts)
{
    const auto principal = vexid_principal_configuration::create(hash_a, login_type_openid);
    ASSERT_TRUE(principal);
    EXPECT_EQ("oid", get_string(principal_key(hash_a), "logintype"));
    const struct
    {
        int set;
        const char *stored;
        int read;
    } writes[] = {{1, "oa", 1}, {7, "oa", 1}, {0, "oa", 1}, {2, "oid", 2}};
    for (const auto &w : writes) {
        principal->set_login_type(w.set);
        EXPECT_EQ(w.stored, get_string(principal_key(hash_a), "logintype")) << w.set;
        EXPECT_EQ(w.read, principal->get_login_type()) << w.set;
    }
    // These texts are put into the store directly, past the setter. Reading is case-sensitive, and
    // a text that is not recognised gives 0 instead of a default login type.
    const struct
    {
        const char *stored;
        int read;
    } reads[] = {{"OID", 0}, {"OA", 0}, {"", 0}, {"oauth", 0}};
    for (const auto &r : reads) {
        put_string(principal_key(hash_a), "logintype", r.stored);
        EXPECT_EQ(r.read, principal->get_login_type()) << r.stored;
    }
}

// Creating a principal whose key exists takes the key over instead of starting afresh, so a
// repeated login does not lose the profile. Loading then has to pass over keys that are not
// complete principals without giving up on the rest.
TEST_F(Principals, CreateReusesAKeyAndLoadKeepsOnlyValidOnes)
{
    auto first = vexid_principal_configuration::create(hash_a, login_type_oauth);
    ASSERT_TRUE(first);
    first->set_email("ann@example.test");
    first->set_firstname("Ann");
    first->set_lastname("Lee");
    // Spoils the stored hash so that the second create has something to put right.
    put_string(principal_key(hash_a), "ehash", "something else");

    // A second create keeps the profile values, rewrites "ehash" and "logintype".
    auto again = vexid_principal_configuration::create(hash_a, login_type_openid);
    ASSERT_TRUE(again);
    EXPECT_EQ("ann@example.test", again->get_email());
    EXPECT_EQ("Ann", again->get_firstname());
    EXPECT_EQ("Lee", again->get_lastname());
    EXPECT_EQ(hash_a, again->get_ecoid_hash());
    EXPECT_EQ(login_type_openid, again->get_login_type());

    // A key without "ehash" and a key whose name is not a hash are not principals.
    put_string(principal_key(hash_b), "email", "bo@example.test");
    // This key does have an "ehash" equal to its own name, so it is the form of the name alone
    // that rules it out.
    put_string(principal_key("NotAHash"), "ehash", "NotAHash");
    const auto manager = create_vexid_manager_configuration();
    log.clear();
    const auto principals = manager->load_principals();
    ASSERT_EQ(1u, principals.size());
    EXPECT_EQ(hash_a, principals[0]->get_ecoid_hash());
    const std::string channel = "vexid_manager_configuration_win32: ";
    // The comparison also fixes the order, which is the byte order of the key names: hash_b starts
    // with a digit, NotAHash with a capital and hash_a with a small letter. The plain progress
    // lines are logged at severity 1, like the errors, and "Found 1" counts just the valid
    // principal.
    EXPECT_EQ((lines{"1 " + channel + "Loading principals from configuration store.",
                     "1 " + channel + "Error loading the principal instance. Principal:" + hash_b,
                     "1 " + channel + "Error loading the principal instance. Principal:NotAHash",
                     "3 " + channel + "Create saved principal instance. Principal: " + hash_a,
                     "1 " + channel + "Found 1 principals."}),
              log.lines());
}

// Follows the active principal through its states: nothing saved, one valid candidate, two
// candidates, a stored value and a refused one. The steps build on each other, since each starts
// from the keys the previous one left.
TEST_F(Principals, ActivePrincipal)
{
    const auto manager = create_vexid_manager_configuration();
    const std::string channel = "vexid_manager_configuration_win32: ";

    // Nothing saved: empty, with the required read's line.
    EXPECT_EQ("", manager->get_active_principal());
    EXPECT_EQ(1u, count_of(log.text(), "1 global: Unable to open required path.  Path:" +
                                           std::string(account_key) + " Value:activeprincipal"));

    // One valid and one invalid principal: the valid one is chosen and stored.
    ASSERT_TRUE(vexid_principal_configuration::create(hash_a, login_type_oauth));
    // The key has a valid hash as its name but no "ehash", so it must not count as a second
    // candidate.
    put_string(principal_key(hash_b), "email", "no ehash");
    EXPECT_EQ(hash_a, manager->get_active_principal());
    // Reading the active principal has a side effect: the sole candidate is written back, so later
    // reads find a stored value.
    EXPECT_EQ(hash_a, get_string(account_key, "activeprincipal"));

    // Two valid principals and nothing stored: no choice.
    ASSERT_TRUE(vexid_principal_configuration::create(hash_b, login_type_oauth));
    // An empty text is accepted although it is not a hash; it clears the choice made above.
    // Without this, the stored hash_a would be returned and the two candidates never looked at.
    manager->set_active_principal("");
    log.clear();
    EXPECT_EQ("", manager->get_active_principal());
    EXPECT_EQ(1u, count_of(log.text(), "3 " + channel +
                                           "Found multiple enabled principals.  Unable to set "
                                           "default\n"));

    // A stored value is returned as it stands, even for a principal that is gone.
    manager->set_active_principal(hash_b);
    // Create serves here to get an object for the existing key, whose remove then deletes it.
    vexid_principal_configuration::create(hash_b, login_type_oauth)->remove();
    EXPECT_EQ(hash_b, manager->get_active_principal());

    // A malformed hash is refused before it is written.
    log.clear();
    // It has the right length and differs only in case, so the refusal comes from the lowercase
    // rule. The value stored before must survive.
    manager->set_active_principal(std::string(40, 'A'));
    EXPECT_EQ(hash_b, get_string(account_key, "activeprincipal"));
    EXPECT_EQ(lines{"1 " + channel + "[set_active_principal] Invalid ecoid hash."}, log.lines());
}

// An object can outlive its key. Its setters must then notice that the key is gone and log an
// error, because creating it again would bring a removed principal back to life.
TEST_F(Principals, SettersAfterRemoveWriteNothing)
{
    const auto principal = vexid_principal_configuration::create(hash_a, login_type_oauth);
    ASSERT_TRUE(principal);
    principal->remove();
    EXPECT_FALSE(key_exists(principal_key(hash_a)));
    const std::string channel = "1 vexid_principal_configuration_win32::" + hash_a + ": ";
    log.clear();
    principal->set_email("late@example.test");
    principal->set_login_type(login_type_oauth);
    principal->set_token("late token");
    // Built with the count constructor: three equal lines, one for each setter called above.
    EXPECT_EQ(lines(3, channel + "Principal configuration no longer valid."), log.lines());
    EXPECT_FALSE(key_exists(principal_key(hash_a)));
    log.clear();
    principal->remove();
    // A second remove is reported as a failure, unlike deleting a plain value that is already
    // gone, which succeeds quietly.
    EXPECT_EQ(lines{channel + "Failed to delete principal configuration."}, log.lines());
}

TEST_F(Principals, MalformedHashesAreRefusedBeforeAnyKeyIsMade)
{
    // The whole store is listed before and after, so a key made anywhere, including outside the
    // account key, is noticed.
    const auto before = listing();
    // Each entry breaks one rule: capitals, one digit too few, one too many, nothing at all, path
    // parts, and a letter beyond f. The path entry is 6 + 34 = 40 characters long, so a length
    // check alone would let it through.
    for (const std::string &hash :
         {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'), std::string(),
          std::string("..\\..\\") + std::string(34, 'a'), std::string(39, 'a') + "g"}) {
        log.clear();
        EXPECT_FALSE(vexid_principal_configuration::create(hash, login_type_oauth)) << hash;
        EXPECT_EQ(lines{"1 global: [vexid_principal_configuration::create] Invalid ecoid hash."},
                  log.lines());
    }
    EXPECT_EQ(before, listing());
}

TEST_F(Principals, WorkstationEcoid)
{
    const auto workstation = create_workstation_configuration();
    EXPECT_EQ("", workstation->get_ecoid());
    EXPECT_EQ(1u, count_of(log.text(), "1 global: Unable to open required path.  Path:"
                                       "SOFTWARE\\Zelwerk\\Meshkeeper Value:ecoid"));
    EXPECT_TRUE(workstation->set_ecoid("ecoid-1"));
    // Read through a new object, so the value must come from the store and not from something the
    // first object remembers.
    EXPECT_EQ("ecoid-1", create_workstation_configuration()->get_ecoid());

    // A key that cannot be made: a file where its folder belongs.
    boost::filesystem::remove_all(key_folder("SOFTWARE\\Zelwerk"));
    // The parent folder must exist, or the stream below could not create the file that blocks the
    // key. The temporary stream closes at the end of its statement, so the file is in place before
    // the call.
    boost::filesystem::create_directories(key_folder("SOFTWARE"));
    std::ofstream(key_folder("SOFTWARE\\Zelwerk")) << "in the way";
    log.clear();
    EXPECT_FALSE(workstation->set_ecoid("ecoid-2"));
    EXPECT_EQ(lines{"1 workstation_configuration_win32: Opening the device registry path failed."},
              log.lines());
}

// Separates the two levels of uninstall. The user level removes the paired devices, the account
// key and ZELP2PSTORE, but keeps the workstation's ecoid and ZELP2PMY. The system level then
// removes these too and stops at the Zelwerk key, which it leaves in place.
TEST_F(Uninstall, UserAndSystemUninstall)
{
    const std::string meshkeeper = "SOFTWARE\\Zelwerk\\Meshkeeper";
    ASSERT_TRUE(create_workstation_configuration()->set_ecoid("ecoid-1"));
    put_dword(meshkeeper + "\\PeerToPeer\\Devices\\1234", "HardwareId", 1);
    ASSERT_TRUE(vexid_principal_configuration::create(hash_a, login_type_oauth));
    for (const char *name : {"ZELP2PSTORE", "ZELP2PMY"}) {
        // The store object lives for one pass of the loop, so it is gone before the uninstall
        // deletes the folder.
        const auto store = zel::certificate::create_certificate_store();
        ASSERT_EQ(0, store->open(name));
        ASSERT_EQ(0, store->add_certificate(test_certificates::make({"Phone CA", "", ""})));
    }

    destroy_workstation_configuration();
    EXPECT_FALSE(key_exists(meshkeeper + "\\PeerToPeer"));
    EXPECT_FALSE(key_exists(account_key));
    EXPECT_TRUE(store_files("ZELP2PSTORE").empty());
    EXPECT_FALSE(boost::filesystem::exists(meshkeeper_folder() + "/CertificateStores/ZELP2PSTORE"));
    // Evidence that the Meshkeeper key itself outlives the user uninstall, although its PeerToPeer
    // subkey does not.
    EXPECT_EQ("ecoid-1", create_workstation_configuration()->get_ecoid());
    EXPECT_EQ(1u, store_files("ZELP2PMY").size());

    destroy_system_configuration();
    EXPECT_FALSE(key_exists(meshkeeper));
    // The parent key has to stay, since only Meshkeeper's own part below it is to be removed.
    EXPECT_TRUE(key_exists("SOFTWARE\\Zelwerk"));
    EXPECT_FALSE(boost::filesystem::exists(meshkeeper_folder() + "/CertificateStores/ZELP2PMY"));

    // Nothing left to remove is no failure.
    destroy_workstation_configuration();
    destroy_system_configuration();
}

/*
 * Checks RegKey, a registry-style interface kept on disk as a tree in which each key is a folder
 * and each value a file ending in .value. The fixture empties one test key and opens it; the tests
 * then write through RegKey and verify the outcome by reading back, by the last error, or by
 * looking at the files directly. Later tests group writes in a registry_deferral and use its
 * ticket to learn when they have reached the disk. The last two leave the fixture aside and cover
 * the machine root and the stored logging level.
 */
#include "devedaz_utility/devedaz_utility.h"
#include "logging/boost_logger.h"
#include "registry/reg_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace du = zel::devedaz_utility;

namespace {

const char test_key[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\Test";

std::string user_root()
{
    // XDG_CONFIG_HOME has to be set before the tests run, since a std::string cannot be built from
    // the null pointer getenv gives for an unset variable.
    return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Vantor/Registry";
}

// Maps a key path to its folder so tests can look past RegKey at the files: "A\\B" becomes
// user_root() + "/A/B". It checks nothing, so pass well-formed paths only.
std::string key_folder(const std::string &path)
{
    std::string folder = user_root() + "/";
    for (char c : path)
        folder += c == '\\' ? '/' : c;
    return folder;
}

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test key is removed through its parent and then created anew, so values left by an
        // earlier test or run cannot leak in. On a first run there is nothing to remove, which
        // works because DeleteSubKey succeeds for an absent key.
        RegKey parent(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\Meshkeeper", true, KEY_READ_WRITE);
        ASSERT_TRUE(parent.DeleteSubKey("Test"));
        ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, test_key, true, KEY_READ_WRITE));
    }
    RegKey key;
};

} // namespace

TEST_F(RegistryTest, TypedValuesRoundTrip)
{
    // The bytes c3 a9 are UTF-8 for U+00E9, so the wide read below must yield one character for
    // them, not two.
    ASSERT_TRUE(key.WriteString("ecoid", "abc\xc3\xa9"));
    ASSERT_TRUE(key.WriteDword("port", 8443));
    ASSERT_TRUE(key.WriteString("empty", ""));
    const unsigned char blob[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(key.SetValue("blob", REG_BINARY, blob, sizeof blob));
    // sizeof counts the literal's own terminator too: 4 bytes for "one", 4 for "two" and a final
    // zero make 9, which is the double zero that ends a multi-string.
    const char multi[] = "one\0two\0";
    ASSERT_TRUE(key.SetValue("list", REG_MULTI_SZ, multi, sizeof multi));

    std::string text;
    EXPECT_TRUE(key.ReadAnsiString("ecoid", text));
    EXPECT_EQ("abc\xc3\xa9", text);
    std::wstring wide;
    EXPECT_TRUE(key.ReadString("ecoid", wide));
    EXPECT_EQ(L"abc\u00e9", wide);
    EXPECT_TRUE(key.ReadAnsiString("empty", text));
    EXPECT_EQ("", text);
    DWORD port = 0;
    EXPECT_TRUE(key.ReadDword("port", port));
    EXPECT_EQ(8443u, port);
    bool flag = false;
    // ReadBool accepts a DWORD, and any nonzero number such as 8443 should count as true.
    EXPECT_TRUE(key.ReadBool("port", flag));
    EXPECT_TRUE(flag);

    DWORD type = 0, size = 0;
    // A null buffer asks for type and size only, and the call succeeds although size went in as 0.
    EXPECT_TRUE(key.QueryValue("blob", type, nullptr, size));
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(4u, size);
    // Two bytes cannot hold the four stored. The call fails but still sets size to 4, so a caller
    // can allocate that much and try again.
    unsigned char small[2];
    size = sizeof small;
    EXPECT_FALSE(key.QueryValue("blob", type, small, size));
    EXPECT_EQ(ERROR_MORE_DATA, key.GetLastError());
    EXPECT_EQ(4u, size);
    unsigned char out[8] = {};
    size = sizeof out;
    EXPECT_TRUE(key.QueryValue("blob", type, out, size));
    // The lengths are given explicitly because the blob starts with a zero byte, which would end a
    // plain C string comparison at once.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob), 4),
              std::string(reinterpret_cast<const char *>(out), size));

    char list[32] = {};
    size = sizeof list;
    EXPECT_TRUE(key.QueryValue("list", type, list, size));
    EXPECT_EQ(REG_MULTI_SZ, type);
    EXPECT_EQ(std::string(multi, sizeof multi), std::string(list, size));

    // Value files hold secrets at times: only the owner reads them.
    struct stat st;
    ASSERT_EQ(0, ::stat((key_folder(test_key) + "/ecoid.value").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RegistryTest, TypeChecksAndMissingValues)
{
    ASSERT_TRUE(key.WriteString("text", "5"));
    ASSERT_TRUE(key.WriteDword("number", 5));
    // Seven bytes are the six characters of %HOME% plus the terminator.
    ASSERT_TRUE(key.SetValue("expand", REG_EXPAND_SZ, "%HOME%", 7));

    // 77 is a marker: a failed read must leave the caller's variable alone, so defaults set
    // beforehand survive. "keep" does the same for strings.
    DWORD value = 77;
    EXPECT_FALSE(key.ReadDword("text", value));
    EXPECT_EQ(ERROR_INVALID_DATA, key.GetLastError());
    EXPECT_EQ(77u, value);
    std::string text = "keep";
    EXPECT_FALSE(key.ReadAnsiString("number", text));
    EXPECT_EQ(ERROR_INVALID_DATA, key.GetLastError());
    EXPECT_FALSE(key.ReadAnsiString("expand", text));
    EXPECT_EQ(ERROR_INVALID_DATA, key.GetLastError());
    EXPECT_EQ("keep", text);

    EXPECT_FALSE(key.ReadDword("missing", value));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.GetLastError());
    // A successful call resets the last error, so the earlier ERROR_FILE_NOT_FOUND must not
    // linger.
    EXPECT_TRUE(key.ReadDword("number", value));
    EXPECT_EQ(ERROR_SUCCESS, key.GetLastError());

    EXPECT_TRUE(key.DeleteValue("number"));
    EXPECT_FALSE(key.ReadDword("number", value));
    // Deleting an absent value is an error, unlike deleting an absent subkey.
    EXPECT_FALSE(key.DeleteValue("number"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.GetLastError());
}

TEST_F(RegistryTest, KeysThatAreNotOpen)
{
    // The false argument means the key is not created when absent, so the constructor leaves it
    // closed and records why.
    RegKey missing(HKEY_CURRENT_USER, "SOFTWARE\\Nobody\\Here", false, KEY_READ);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, missing.GetLastError());
    DWORD value;
    std::string text;
    bool flag;
    EXPECT_FALSE(missing.ReadDword("x", value));
    // On a closed key, reads report E_HANDLE_RESULT while writes and deletes report
    // ERROR_INVALID_HANDLE. Code that compares error values depends on this difference.
    EXPECT_EQ(E_HANDLE_RESULT, missing.GetLastError());
    EXPECT_FALSE(missing.ReadAnsiString("x", text));
    EXPECT_EQ(E_HANDLE_RESULT, missing.GetLastError());
    EXPECT_FALSE(missing.ReadBool("x", flag));
    EXPECT_EQ(E_HANDLE_RESULT, missing.GetLastError());
    EXPECT_FALSE(missing.WriteDword("x", 1));
    EXPECT_EQ(ERROR_INVALID_HANDLE, missing.GetLastError());
    EXPECT_FALSE(missing.DeleteSubKey("x"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, missing.GetLastError());

    RegKey read_only(HKEY_CURRENT_USER, test_key, false, KEY_READ);
    ASSERT_TRUE(read_only.IsOpen());
    EXPECT_FALSE(read_only.WriteDword("x", 1));
    EXPECT_EQ(ERROR_ACCESS_DENIED, read_only.GetLastError());
}

TEST_F(RegistryTest, KeyNamesFromOutsideAreChecked)
{
    // These cover dot components, a forward slash, empty components from doubled, leading or
    // trailing backslashes, and a control character. Each must be refused even though creation is
    // requested, because components become folder names.
    for (const char *bad :
         {"SOFTWARE\\..\\..\\etc", "a\\.", "a/b", "a\\\\b", "\\a", "a\\", "a\\b\x01"}) {
        RegKey k(HKEY_CURRENT_USER, bad, true, KEY_READ_WRITE);
        EXPECT_FALSE(k.IsOpen()) << bad;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, k.GetLastError()) << bad;
        EXPECT_FALSE(key.DeleteSubKey(bad)) << bad;
    }
    // Any value name is stored safely.
    for (const char *name : {"../../x", "", ".tmp-AAAAAA", "a b/c\\d%"}) {
        // Each value holds its own name, so two names landing in the same file would show up as a
        // wrong text if read later.
        ASSERT_TRUE(key.WriteString(name, name)) << name;
        std::string text;
        EXPECT_TRUE(key.ReadAnsiString(name, text));
        EXPECT_EQ(name, text);
    }
    struct stat st;
    // Used raw, "../../x" would climb from the Test folder to SOFTWARE/Zelwerk and leave x.value
    // there.
    EXPECT_NE(0, ::stat((user_root() + "/SOFTWARE/Zelwerk/x.value").c_str(), &st));
}

namespace {
// Enumeration callback that gathers names into the vector passed as context; returning true asks
// for the next subkey.
bool collect(RegKey &, const char *name, void *context)
{
    static_cast<std::vector<std::string> *>(context)->push_back(name);
    return true;
}
// Returns false to stop the enumeration after one name.
bool first_only(RegKey &, const char *name, void *context)
{
    static_cast<std::vector<std::string> *>(context)->push_back(name);
    return false;
}
} // namespace

TEST_F(RegistryTest, EnumerateAndDeleteTrees)
{
    // Created in the order B, A, C, with the missing levels in between made on the way, so the
    // sorted result below does not simply echo creation order.
    for (const char *sub : {"Devices\\B\\Nested\\Deeper", "Devices\\A", "Devices\\C"}) {
        RegKey k(HKEY_CURRENT_USER, std::string(test_key) + "\\" + sub, true, KEY_READ_WRITE);
        ASSERT_TRUE(k.WriteDword("v", 1));
    }
    RegKey devices(HKEY_CURRENT_USER, std::string(test_key) + "\\Devices", false, KEY_READ_WRITE);
    std::vector<std::string> names;
    EXPECT_TRUE(devices.EnumSubKeys(collect, &names));
    // Only direct children are listed: Nested and Deeper do not appear.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), names);
    names.clear();
    // Stopping early is not a failure, so EnumSubKeys still returns true.
    EXPECT_TRUE(devices.EnumSubKeys(first_only, &names));
    EXPECT_EQ(1u, names.size());

    // B still contains Nested\Deeper, so this has to remove a whole tree.
    EXPECT_TRUE(devices.DeleteSubKey("B"));
    names.clear();
    devices.EnumSubKeys(collect, &names);
    EXPECT_EQ((std::vector<std::string>{"A", "C"}), names);
    EXPECT_TRUE(devices.DeleteSubKey("NotThere"));

    EXPECT_TRUE(key.DeleteSubKey("Devices"));
    RegKey gone(HKEY_CURRENT_USER, std::string(test_key) + "\\Devices", false, KEY_READ);
    EXPECT_FALSE(gone.IsOpen());
}

TEST_F(RegistryTest, OutsideEditsAreSeenAtOnce)
{
    ASSERT_TRUE(key.WriteDword("logging_level", 4));
    {
        // The inner scope closes the stream, which flushes the text to the file before the key is
        // read.
        std::ofstream edit(key_folder(test_key) + "/logging_level.value");
        edit << "REG_DWORD\n6\n";
    }
    DWORD level = 0;
    // A copy remembered from the write above would still give 4; reading 6 shows the edited file
    // is what counts, and that a trailing newline after the number is tolerated.
    EXPECT_TRUE(key.ReadDword("logging_level", level));
    EXPECT_EQ(6u, level);
    {
        std::ofstream edit(key_folder(test_key) + "/logging_level.value");
        edit << "REG_DWORD\nnot a number\n";
    }
    EXPECT_FALSE(key.ReadDword("logging_level", level));
    EXPECT_EQ(ERROR_INVALID_DATA, key.GetLastError());
    {
        std::ofstream edit(key_folder(test_key) + "/name.value");
        edit << "REG_SZ\nedited by hand";
    }
    std::string text;
    EXPECT_TRUE(key.ReadAnsiString("name", text));
    EXPECT_EQ("edited by hand", text);
}

namespace {

// The names of the files in folder that are not values (temporary files).
std::vector<std::string> strays(const std::string &folder)
{
    // A folder that cannot be opened gives an empty list, just like one without strays.
    std::vector<std::string> found;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Subkeys are folders beside the value files, so directories are left out.
            if (name != "." && name != ".." && name.find(".value") == std::string::npos &&
                entry->d_type != DT_DIR)
                found.push_back(name);
        }
        ::closedir(dir);
    }
    return found;
}

// Whether every write up to ticket reached the disk, waiting for it.
bool written(std::uint64_t ticket)
{
    // The promise is shared because the callback may run after the wait below has timed out and
    // this function has returned.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    registry_when_written(ticket, [done](bool ok) { done->set_value(ok); });
    // get() is reached only once the result is ready, so a timeout yields false instead of
    // blocking.
    return result.wait_for(std::chrono::seconds(60)) == std::future_status::ready && result.get();
}

} // namespace

TEST_F(RegistryTest, AWriteIsOnTheDiskWhenItReturns)
{
    ASSERT_TRUE(key.WriteString("name", "desk"));
    // No deferral is active, so the file must be complete already: the type name, a newline, then
    // the text with nothing after it.
    EXPECT_EQ(du::read_file(key_folder(test_key) + "/name.value"), "REG_SZ\ndesk");
    EXPECT_TRUE(strays(key_folder(test_key)).empty());
    struct stat st;
    ASSERT_EQ(::stat((key_folder(test_key) + "/name.value").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // More than a read would take back is refused rather than stored.
    EXPECT_FALSE(key.WriteString("name", std::string(2 * 1024 * 1024, 'x')));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, key.GetLastError());
}

TEST_F(RegistryTest, DeferredWritesAreReadAtOnceAndReachTheDiskTogether)
{
    const std::string file = key_folder(test_key) + "/name.value";
    // Declared outside the block because the ticket is used after the deferral has ended.
    std::uint64_t ticket = 0;
    {
        registry_deferral deferral;
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(key.WriteString("name", "desk " + std::to_string(i)));
        {
            // An inner deferral's writes count for the outer one too.
            registry_deferral inner;
            ASSERT_TRUE(key.WriteDword("count", 7));
            EXPECT_NE(inner.ticket(), 0u);
        }
        // Taken after the last write, so that waiting for it covers both the fifty strings and the
        // count.
        ticket = deferral.ticket();
        std::string text;
        // The outer deferral is still open here, so reads must see pending writes, and of the
        // fifty the last one wins.
        EXPECT_TRUE(key.ReadAnsiString("name", text));
        EXPECT_EQ(text, "desk 49");
        DWORD count = 0;
        EXPECT_TRUE(key.ReadDword("count", count));
        EXPECT_EQ(count, 7u);
    }
    ASSERT_NE(ticket, 0u);
    // Everything so far written, answers included, once write_all returns.
    std::atomic<bool> answered{false};
    // The flag is atomic so the callback may set it from another thread.
    registry_when_written(ticket, [&answered](bool ok) { answered = ok; });
    registry_write_all();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(written(ticket));
    EXPECT_EQ(du::read_file(file), "REG_SZ\ndesk 49");
    EXPECT_EQ(du::read_file(key_folder(test_key) + "/count.value"), "REG_DWORD\n7");
    EXPECT_TRUE(strays(key_folder(test_key)).empty());
    // Nothing written since: the answer comes at once.
    bool now = false;
    // A plain bool is enough here, as the callback has to run before this call returns.
    registry_when_written(ticket, [&now](bool ok) { now = ok; });
    EXPECT_TRUE(now);
}

TEST_F(RegistryTest, WhatIsRemovedBeforeItReachesTheDiskStaysRemoved)
{
    std::uint64_t ticket = 0;
    {
        registry_deferral deferral;
        ASSERT_TRUE(key.WriteString("gone", "soon"));
        // The first delete must find a value that may exist only as a pending write; the second
        // must then find nothing.
        EXPECT_TRUE(key.DeleteValue("gone"));
        EXPECT_FALSE(key.DeleteValue("gone"));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.GetLastError());
        RegKey device(HKEY_CURRENT_USER, std::string(test_key) + "\\Devices\\A", true,
                      KEY_READ_WRITE);
        ASSERT_TRUE(device.WriteString("type", "phone"));
        // Removes the tree while device is still open and its write may be pending. That write
        // must not bring the folder back later.
        EXPECT_TRUE(key.DeleteSubKey("Devices"));
        ticket = deferral.ticket();
    }
    // The checks on the files come after this wait, since a late write could otherwise recreate
    // them unnoticed.
    EXPECT_TRUE(written(ticket));
    std::string text;
    EXPECT_FALSE(key.ReadAnsiString("gone", text));
    struct stat st;
    EXPECT_NE(::stat((key_folder(test_key) + "/gone.value").c_str(), &st), 0);
    EXPECT_NE(::stat((key_folder(test_key) + "/Devices").c_str(), &st), 0);
    EXPECT_TRUE(strays(key_folder(test_key)).empty());
}

TEST(RegistryRoots, MachineRootIsConfigurable)
{
    const std::string machine = std::string(std::getenv("XDG_CONFIG_HOME")) + "/machine-registry";
    ::setenv("VANTOR_MACHINE_REGISTRY", machine.c_str(), 1);
    // With the variable set, machine keys go directly below the folder it names, without the
    // Vantor/Registry part used for the user root.
    RegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper", true, KEY_READ_WRITE);
    ASSERT_TRUE(key.WriteString("InstanceGUID", "{G}"));
    struct stat st;
    EXPECT_EQ(0,
              ::stat((machine + "/SOFTWARE/Zelwerk/Meshkeeper/InstanceGUID.value").c_str(), &st));
    ::unsetenv("VANTOR_MACHINE_REGISTRY");
}

TEST(LoggingLevel, StoredLevelIsClamped)
{
    RegKey parent(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk", true, KEY_READ_WRITE);
    // Removes the whole Meshkeeper key, including the fixture's Test key below it, to reach the
    // state with no key at all.
    ASSERT_TRUE(parent.DeleteSubKey("Meshkeeper"));
    EXPECT_EQ(4u, get_logging_level()); // no key

    RegKey key(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\Meshkeeper", true, KEY_READ_WRITE);
    EXPECT_EQ(4u, get_logging_level()); // no value
    const struct
    {
        DWORD stored;
        unsigned level;
    } cases[] = {{0, 3}, {2, 3}, {3, 3}, {5, 5}, {7, 7}, {9, 7}, {0xFFFFFFFF, 7}};
    // Stored levels are held within 3 to 7: 0 becomes 3, 5 stays and 9 becomes 7. 0xFFFFFFFF must
    // also give 7; treated as a signed -1 it would end up at 3.
    for (const auto &c : cases) {
        ASSERT_TRUE(key.WriteDword("logging_level", c.stored));
        EXPECT_EQ(c.level, get_logging_level()) << c.stored;
    }
    ASSERT_TRUE(key.WriteString("logging_level", "5"));
    // A level stored as a string is not converted: the result is the default 4, not 5.
    EXPECT_EQ(4u, get_logging_level());
}

// A clean configuration store for each test: the registry and certificate stores
// in the test's XDG folders, an empty machine-wide registry, and the log captured
// with channel names.
#pragma once

#include "meshkeeper/log_capture.h"
#include "registry/reg_key.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

// Folders are looked up in the environment at each use. XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR
// must therefore name throwaway places before a test runs, because the first two are deleted with
// all their content. GoogleTest builds a new fixture object for each test, but the folders and
// variables belong to the process and carry over until SetUp() resets them.
class configuration_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        boost::filesystem::remove_all(data_home());
        boost::filesystem::create_directories(data_home());
        reset_registry();
    }

    // A clean registry (the user's and the machine's), the data folder kept.
    void reset_registry()
    {
        boost::filesystem::remove_all(config_home());
        boost::filesystem::create_directories(config_home());
        const std::string machine = env("TMPDIR") + "/machine-registry";
        boost::filesystem::remove_all(machine);
        ::setenv("VANTOR_MACHINE_REGISTRY", machine.c_str(), 1);
        // Comes last, so that a test sees only records logged after the reset.
        log.clear();
    }

    // A std::string cannot be made from the null that getenv() gives for an unset variable, hence
    // the empty string.
    static std::string env(const char *name)
    {
        const char *value = std::getenv(name);
        return value ? value : "";
    }
    static std::string config_home() { return env("XDG_CONFIG_HOME"); }
    static std::string data_home() { return env("XDG_DATA_HOME"); }
    static std::string meshkeeper_folder() { return data_home() + "/Vantor/Meshkeeper"; }

    // The folder of a key of the current user.
    static std::string key_folder(const std::string &path)
    {
        // Each backslash becomes a folder level: "SOFTWARE\\Zelwerk" ends up as
        // Vantor/Registry/SOFTWARE/Zelwerk below the configuration folder.
        std::string folder = config_home() + "/Vantor/Registry/";
        for (char c : path)
            folder += c == '\\' ? '/' : c;
        return folder;
    }
    static bool key_exists(const std::string &path)
    {
        return boost::filesystem::is_directory(key_folder(path));
    }

    // The PEM files of a certificate store, by name.
    static std::set<std::string> store_files(const std::string &store)
    {
        std::set<std::string> names;
        const std::string folder = meshkeeper_folder() + "/CertificateStores/" + store;
        // A store without a folder counts as empty; the directory iterator would throw on a
        // missing path.
        if (!boost::filesystem::is_directory(folder))
            return names;
        for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it)
            names.insert(it->path().filename().string());
        return names;
    }

    // Every path below the test's configuration and data folders.
    static std::set<std::string> listing()
    {
        std::set<std::string> paths;
        // Both roots must exist or the iterator throws; SetUp() creates them. The result is a
        // sorted set, so listings taken before and after an action can be compared directly.
        for (const auto &root : {config_home(), data_home()}) {
            for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
                paths.insert(it->path().string());
        }
        return paths;
    }

    // Raw values, written and read past the accessors.
    static void put_string(const std::string &path, const std::string &name,
                           const std::string &value)
    {
        RegKey key(HKEY_CURRENT_USER, path, true, KEY_READ_WRITE);
        // A failed ASSERT leaves only this helper: the test is marked as failed, but its body runs
        // on unless it checks HasFatalFailure().
        ASSERT_TRUE(key.WriteString(name, value)) << path << " " << name;
    }
    static void put_dword(const std::string &path, const std::string &name, DWORD value)
    {
        RegKey key(HKEY_CURRENT_USER, path, true, KEY_READ_WRITE);
        ASSERT_TRUE(key.WriteDword(name, value)) << path << " " << name;
    }
    static void put_bytes(const std::string &path, const std::string &name,
                          const std::vector<unsigned char> &bytes)
    {
        RegKey key(HKEY_CURRENT_USER, path, true, KEY_READ_WRITE);
        ASSERT_TRUE(key.SetValue(name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())))
            << path << " " << name;
    }
    static bool has_value(const std::string &path, const std::string &name)
    {
        RegKey key(HKEY_CURRENT_USER, path, false, KEY_READ);
        DWORD type = 0, size = 0;
        // The null buffer asks for type and size alone, so the value's content and type do not
        // matter.
        return key.QueryValue(name, type, nullptr, size);
    }
    // Does not report whether the read succeeded; has_value() tells a missing value from an empty
    // one.
    static std::string get_string(const std::string &path, const std::string &name)
    {
        RegKey key(HKEY_CURRENT_USER, path, false, KEY_READ);
        std::string value;
        key.ReadAnsiString(name, value);
        return value;
    }
    static std::vector<unsigned char> get_bytes(const std::string &path, const std::string &name)
    {
        RegKey key(HKEY_CURRENT_USER, path, false, KEY_READ);
        DWORD type = 0, size = 0;
        // The first query learns the size, the second fills a buffer of exactly that size. A
        // missing value and one of zero length both come back as an empty vector.
        if (!key.QueryValue(name, type, nullptr, size))
            return {};
        std::vector<unsigned char> bytes(size);
        key.QueryValue(name, type, bytes.data(), size);
        return bytes;
    }

    // Writes to the machine's registry, which reset_registry() empties, so set the GUID after a
    // reset.
    static void set_instance_guid(const std::string &guid)
    {
        RegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper", true, KEY_READ_WRITE);
        ASSERT_TRUE(key.WriteString("InstanceGUID", guid));
    }

    // Built with the fixture, so it already listens before SetUp() runs. Lines carry the channel:
    // "<severity> <channel>: <message>".
    log_capture log{log_capture::with_channel};
};

// The registry key object under Meshkeeper's configuration. Keys live in a
// file-backed store: a key is a folder, each value a small typed file in it.
// Every call goes to the files, so edits made from outside are seen at once
// (a value this process has just written and that is still on its way to the
// disk is read as written).
//
// A write returns once the value is on the disk (it survives a power loss),
// unless its thread defers that wait with a registry_deferral.
//
// Roots: HKEY_CURRENT_USER is $XDG_CONFIG_HOME/Vantor/Registry (or
// ~/.config/Vantor/Registry); HKEY_LOCAL_MACHINE is $VANTOR_MACHINE_REGISTRY, or
// /etc/vantor/registry when that is not set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using DWORD = std::uint32_t;

enum registry_root
{
    HKEY_CURRENT_USER,
    HKEY_LOCAL_MACHINE
};

// Access masks.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_READ_WRITE = KEY_READ | KEY_WRITE; // 0x2001F

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Result codes kept in last_error.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD E_HANDLE_RESULT = 0x80070006; // reads on a key that is not open

class RegKey
{
public:
    // Called for each sub-key in index order; return false to stop.
    using enum_callback = bool (*)(RegKey &key, const char *sub_key_name, void *context);

    RegKey() = default;
    RegKey(registry_root root, const std::string &sub_key, bool create, DWORD access);
    virtual ~RegKey();

    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;

    bool Open(registry_root root, const std::string &sub_key, bool create, DWORD access);
    void Close();
    bool IsOpen() const { return open_; }
    DWORD GetLastError() const { return last_error_; }

    bool ReadDword(const std::string &name, DWORD &value);
    bool ReadBool(const std::string &name, bool &flag);
    bool ReadAnsiString(const std::string &name, std::string &value);
    bool ReadString(const std::string &name, std::wstring &value);
    // Raw read of any type. With a null buffer only the size is returned; a buffer
    // that is too small fails with ERROR_MORE_DATA and the size needed.
    bool QueryValue(const std::string &name, DWORD &type, void *buffer, DWORD &size);

    bool WriteString(const std::string &name, const std::string &value);
    bool WriteDword(const std::string &name, DWORD value);
    bool SetValue(const std::string &name, DWORD type, const void *data, DWORD size);
    bool DeleteValue(const std::string &name);

    bool EnumSubKeys(enum_callback callback, void *context);
    // Deletes the sub-key with all its values and sub-keys; a missing one is no error.
    bool DeleteSubKey(const std::string &sub_key);

    // The folder that holds the key (empty when not open).
    const std::string &folder() const { return folder_; }

private:
    bool read_raw(const std::string &name, DWORD &type, std::string &data);
    bool fail(DWORD code);
    bool succeed();

    bool open_ = false;
    std::string folder_;
    bool writable_ = false;
    DWORD last_error_ = ERROR_SUCCESS;
};

// While one lives, the writes of its thread return before their values are on
// the disk: a caller that serves many requests on one thread has each answer
// follow its writes with registry_when_written, and writes of many requests
// reach the disk together. Deferrals nest; each sees the writes made while it
// lives.
class registry_deferral
{
public:
    registry_deferral();
    ~registry_deferral();
    registry_deferral(const registry_deferral &) = delete;
    registry_deferral &operator=(const registry_deferral &) = delete;

    // Names the last write made under this deferral; 0 when there was none.
    std::uint64_t ticket() const { return ticket_; }

    // The deferral of the calling thread, or null.
    static registry_deferral *current();
    void note(std::uint64_t ticket);

private:
    registry_deferral *outer_;
    std::uint64_t ticket_ = 0;
};

// Runs done once every write up to ticket is on the disk, with whether it got
// there: at once on this thread when it is already, else on a thread of the
// store's that runs these one after another (keep done short).
void registry_when_written(std::uint64_t ticket, std::function<void(bool written)> done);

// Waits until every write made so far is on the disk and every done given to
// registry_when_written so far has run (before what those answer through goes).
void registry_write_all();

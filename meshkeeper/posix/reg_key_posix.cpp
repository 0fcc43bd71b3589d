// File-backed registry store.
//
// A key is a folder (mode 0700); a value is the file "<encoded name>.value" in it
// (mode 0600), written through a temporary file that is synced before it is
// renamed over the value (registry_writer_posix.h: writes close together
// share their syncs). The file holds the type name on its first line and the
// data after it:
//   REG_SZ / REG_EXPAND_SZ   the text (no terminating zero)
//   REG_DWORD / REG_QWORD    the number in decimal
//   REG_MULTI_SZ             each string followed by a line feed
//   REG_BINARY, other types  the bytes in hexadecimal ("REG_NONE" or the type number)
// Value names are stored percent-encoded, so any name maps to one safe file name.
#include "registry/reg_key.h"

#include "devedaz_utility/devedaz_utility.h"
#include "registry_writer_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace du = zel::devedaz_utility;

namespace {

const char value_suffix[] = ".value";

std::string root_folder(registry_root root)
{
    if (root == HKEY_LOCAL_MACHINE) {
        const char *machine = std::getenv("VANTOR_MACHINE_REGISTRY");
        return machine && *machine ? std::string(machine) : std::string("/etc/vantor/registry");
    }
    std::string config;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        config = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        config = std::string(home) + "/.config";
    else
        return std::string();
    return config + "/Vantor/Registry";
}

// A key path is "a\b\c". Each name must be a plain folder name.
bool split_key_path(const std::string &path, std::vector<std::string> &parts)
{
    parts.clear();
    if (path.empty())
        return true;
    std::string::size_type start = 0;
    while (true) {
        const auto end = path.find('\\', start);
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255)
            return false;
        for (unsigned char c : part) {
            if (c < 0x20 || c == '/' || c == 0x7f)
                return false;
        }
        parts.push_back(part);
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

std::string join_parts(std::string folder, const std::vector<std::string> &parts)
{
    for (const auto &part : parts)
        folder += "/" + part;
    return folder;
}

std::string encode_value_name(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + value_suffix;
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char *type_name(DWORD type)
{
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return nullptr;
    }
}

bool parse_type(const std::string &text, DWORD &type)
{
    for (DWORD t :
         {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD}) {
        if (text == type_name(t)) {
            type = t;
            return true;
        }
    }
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    type = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool parse_hex(const std::string &text, std::string &bytes)
{
    std::string clean;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            clean += c;
    }
    if (clean.size() % 2)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < clean.size(); i += 2) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = clean[i + k];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            value = value * 16 + digit;
        }
        bytes += static_cast<char>(value);
    }
    return true;
}

bool parse_number(std::string text, unsigned long long max, unsigned long long &value)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= max;
}

// Stored file content -> registry data bytes as the raw interface gives them.
bool decode_file(const std::string &content, DWORD &type, std::string &data)
{
    const auto eol = content.find('\n');
    const std::string head = content.substr(0, eol);
    const std::string body = eol == std::string::npos ? std::string() : content.substr(eol + 1);
    if (!parse_type(head, type))
        return false;
    unsigned long long number = 0;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        data = body + std::string(1, '\0');
        return true;
    case REG_DWORD:
    case REG_QWORD: {
        const bool quad = type == REG_QWORD;
        if (!parse_number(body, quad ? ~0ull : 0xFFFFFFFFull, number))
            return false;
        data.clear();
        for (int i = 0; i < (quad ? 8 : 4); ++i)
            data += static_cast<char>((number >> (8 * i)) & 0xFF);
        return true;
    }
    case REG_MULTI_SZ: {
        data.clear();
        std::string::size_type start = 0;
        while (start < body.size()) {
            auto end = body.find('\n', start);
            if (end == std::string::npos)
                end = body.size();
            data += body.substr(start, end - start) + std::string(1, '\0');
            start = end + 1;
        }
        data += '\0';
        return true;
    }
    default:
        return parse_hex(body, data);
    }
}

bool encode_file(DWORD type, const std::string &data, std::string &content)
{
    const char *name = type_name(type);
    content = name ? name : std::to_string(type);
    content += '\n';
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        content += data.substr(0, data.find('\0'));
        return true;
    case REG_DWORD:
    case REG_QWORD: {
        const std::size_t width = type == REG_QWORD ? 8 : 4;
        if (data.size() != width)
            return false;
        unsigned long long number = 0;
        for (std::size_t i = 0; i < width; ++i)
            number |= static_cast<unsigned long long>(static_cast<unsigned char>(data[i]))
                      << (8 * i);
        content += std::to_string(number);
        return true;
    }
    case REG_MULTI_SZ: {
        std::string::size_type start = 0;
        while (start < data.size()) {
            auto end = data.find('\0', start);
            if (end == std::string::npos)
                end = data.size();
            if (end == start)
                break; // the empty string that ends the list
            const std::string item = data.substr(start, end - start);
            if (item.find('\n') != std::string::npos)
                return false;
            content += item + "\n";
            start = end + 1;
        }
        return true;
    }
    default: {
        std::string hex;
        du::hex_string(reinterpret_cast<const unsigned char *>(data.data()), data.size(), hex);
        content += hex;
        return true;
    }
    }
}

// Has a write or removal reach the disk before its caller goes on, unless
// the caller's thread defers that; 0 or an errno value.
int settle(std::uint64_t ticket)
{
    if (registry_deferral *const deferral = registry_deferral::current()) {
        deferral->note(ticket);
        return 0;
    }
    return registry_writer::wait(ticket);
}

DWORD write_error(int error)
{
    return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED
                                                               : ERROR_WRITE_FAULT;
}

// The folders whose entries change when folder is made: the parent of every
// level that does not exist yet.
std::vector<std::string> parents_to_make(std::string folder)
{
    std::vector<std::string> parents;
    while (!folder.empty() && !is_folder(folder)) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        folder.resize(slash);
        parents.push_back(folder);
    }
    return parents;
}

thread_local registry_deferral *current_deferral = nullptr;

} // namespace

registry_deferral::registry_deferral() : outer_(current_deferral)
{
    current_deferral = this;
}

registry_deferral::~registry_deferral()
{
    current_deferral = outer_;
    if (outer_)
        outer_->note(ticket_);
}

registry_deferral *registry_deferral::current()
{
    return current_deferral;
}

void registry_deferral::note(std::uint64_t ticket)
{
    ticket_ = std::max(ticket_, ticket);
}

void registry_when_written(std::uint64_t ticket, std::function<void(bool written)> done)
{
    registry_writer::when_written(ticket, std::move(done));
}

void registry_write_all()
{
    registry_writer::write_all();
}

RegKey::RegKey(registry_root root, const std::string &sub_key, bool create, DWORD access)
{
    Open(root, sub_key, create, access);
}

RegKey::~RegKey()
{
    Close();
}

bool RegKey::fail(DWORD code)
{
    last_error_ = code;
    return false;
}

bool RegKey::succeed()
{
    last_error_ = ERROR_SUCCESS;
    return true;
}

bool RegKey::Open(registry_root root, const std::string &sub_key, bool create, DWORD access)
{
    Close();
    std::vector<std::string> parts;
    if (!split_key_path(sub_key, parts))
        return fail(ERROR_INVALID_PARAMETER);
    const std::string base = root_folder(root);
    if (base.empty())
        return fail(ERROR_FILE_NOT_FOUND);
    const std::string folder = join_parts(base, parts);
    if (create) {
        const std::vector<std::string> parents = parents_to_make(folder);
        if (!du::create_private_folders(folder))
            return fail(errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                            : ERROR_FILE_NOT_FOUND);
        // The new folders reach the disk with the first value written in them.
        if (!parents.empty())
            registry_writer::changed(parents);
    } else if (!is_folder(folder)) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    open_ = true;
    folder_ = folder;
    writable_ = (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
    return succeed();
}

void RegKey::Close()
{
    if (!open_)
        return;
    open_ = false;
    folder_.clear();
    writable_ = false;
    last_error_ = ERROR_SUCCESS;
}

bool RegKey::read_raw(const std::string &name, DWORD &type, std::string &data)
{
    if (!open_)
        return fail(E_HANDLE_RESULT);
    const std::string path = folder_ + "/" + encode_value_name(name);
    std::string content;
    if (!registry_writer::staged(path, content)) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(ERROR_FILE_NOT_FOUND);
        if (st.st_size > 1024 * 1024)
            return fail(ERROR_INVALID_DATA);
        content = du::read_file(path);
    }
    if (!decode_file(content, type, data))
        return fail(ERROR_INVALID_DATA);
    return succeed();
}

bool RegKey::ReadDword(const std::string &name, DWORD &value)
{
    DWORD type = REG_NONE;
    std::string data;
    if (!read_raw(name, type, data))
        return false;
    if (type != REG_DWORD || data.size() != 4)
        return fail(ERROR_INVALID_DATA);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    value = v;
    return succeed();
}

bool RegKey::ReadBool(const std::string &name, bool &flag)
{
    DWORD value = 0;
    if (!ReadDword(name, value))
        return false;
    flag = value != 0;
    return true;
}

bool RegKey::ReadAnsiString(const std::string &name, std::string &value)
{
    DWORD type = REG_NONE;
    std::string data;
    if (!read_raw(name, type, data))
        return false;
    if (type != REG_SZ)
        return fail(ERROR_INVALID_DATA);
    value = data.substr(0, data.find('\0'));
    return succeed();
}

bool RegKey::ReadString(const std::string &name, std::wstring &value)
{
    std::string narrow;
    if (!ReadAnsiString(name, narrow))
        return false;
    value = du::utf8_to_wide(narrow);
    return true;
}

bool RegKey::QueryValue(const std::string &name, DWORD &type, void *buffer, DWORD &size)
{
    std::string data;
    if (!read_raw(name, type, data))
        return false;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (buffer && size < needed) {
        size = needed;
        return fail(ERROR_MORE_DATA);
    }
    if (buffer && needed)
        std::memcpy(buffer, data.data(), needed);
    size = needed;
    return succeed();
}

bool RegKey::SetValue(const std::string &name, DWORD type, const void *data, DWORD size)
{
    if (!open_)
        return fail(ERROR_INVALID_HANDLE);
    if (!writable_)
        return fail(ERROR_ACCESS_DENIED);
    if (!data && size)
        return fail(ERROR_INVALID_PARAMETER);
    std::string content;
    const std::string bytes =
        size ? std::string(static_cast<const char *>(data), size) : std::string();
    if (!encode_file(type, bytes, content))
        return fail(ERROR_INVALID_PARAMETER);
    if (content.size() > 1024 * 1024)
        return fail(ERROR_INVALID_PARAMETER); // more than a read takes back
    if (!is_folder(folder_))
        return fail(ERROR_FILE_NOT_FOUND);
    std::uint64_t ticket = 0;
    if (const int error = registry_writer::stage(folder_, folder_ + "/" + encode_value_name(name),
                                                 content, ticket))
        return fail(write_error(error));
    if (const int error = settle(ticket))
        return fail(write_error(error));
    return succeed();
}

bool RegKey::WriteString(const std::string &name, const std::string &value)
{
    return SetValue(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool RegKey::WriteDword(const std::string &name, DWORD value)
{
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    return SetValue(name, REG_DWORD, bytes, 4);
}

bool RegKey::DeleteValue(const std::string &name)
{
    if (!open_)
        return fail(ERROR_INVALID_HANDLE);
    if (!writable_)
        return fail(ERROR_ACCESS_DENIED);
    const std::string path = folder_ + "/" + encode_value_name(name);
    // A value still on its way to the disk is not written any more.
    const bool was_staged = registry_writer::cancel(path, false);
    if (::unlink(path.c_str()) != 0 && (errno != ENOENT || !was_staged))
        return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    if (const int error = settle(registry_writer::changed({folder_})))
        return fail(write_error(error));
    return succeed();
}

bool RegKey::EnumSubKeys(enum_callback callback, void *context)
{
    if (!open_)
        return fail(ERROR_INVALID_HANDLE);
    DIR *dir = ::opendir(folder_.c_str());
    if (!dir)
        return fail(ERROR_FILE_NOT_FOUND);
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || name.size() > 255)
            continue;
        if (is_folder(folder_ + "/" + name))
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        if (!callback(*this, name.c_str(), context))
            break;
    }
    return succeed();
}

bool RegKey::DeleteSubKey(const std::string &sub_key)
{
    if (!open_)
        return fail(ERROR_INVALID_HANDLE);
    std::vector<std::string> parts;
    if (!split_key_path(sub_key, parts) || parts.empty())
        return fail(ERROR_INVALID_PARAMETER);
    const std::string target = join_parts(folder_, parts);
    registry_writer::cancel(target, true);
    if (!is_folder(target))
        return succeed();
    if (!du::remove_folder_tree(target))
        return fail(ERROR_ACCESS_DENIED);
    const auto slash = target.rfind('/');
    if (const int error = settle(registry_writer::changed({target.substr(0, slash)})))
        return fail(write_error(error));
    return succeed();
}

// System information used by the crash report and the rest of Meshkeeper: error
// texts, data folders, the platform's name and version, a process look-up by
// executable name and a file's version block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {
namespace devedaz_utility {

// "[operation] [0xCODE] - " followed by the system's text for the error number,
// or "Unknown Error." when it has none.
std::string format_error_message(const std::string &operation, unsigned long code);

// The local (true) or roaming (false) data folder with a trailing separator; the
// temporary folder when unknown; empty when both are unknown.
std::string get_app_data_folder(bool local);

// "major.minor.patch" of the running kernel; empty when unreadable.
std::string get_os_version_number();
// The operating system's name, its build and ", 64-bit" or ", 32-bit".
std::string get_os_version_name();
// Always true here: every supported platform has the newer firewall and
// folder interfaces.
bool is_vista_or_later();

// The executable of a process ("self" or a process id), without the mark that a
// deleted file carries; empty when it cannot be read.
std::string get_executable_path(const std::string &process = "self");

// Looks for a running process by executable file name, ignoring case.
bool is_process_running(const char *executable_name, std::uint32_t &process_id);

} // namespace devedaz_utility
} // namespace zel

// The version block of a file. Executables here carry none, so every field stays
// zero or empty and format_file_version writes nothing.
class file_version_info
{
public:
    explicit file_version_info(const std::string &path);
    virtual ~file_version_info() = default;

    bool format_file_version(char *buffer, std::size_t size) const;

    std::uint16_t file_version[4] = {};
    std::uint16_t product_version[4] = {};
    std::uint32_t file_flags = 0;
    std::uint32_t file_os = 0;
    std::uint32_t file_type = 0;
    std::uint32_t file_subtype = 0;
    std::string path;
    std::string company_name;
    std::string product_name;
    std::string file_description;

private:
    bool has_version_ = false;
};

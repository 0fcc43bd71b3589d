// Meshkeeper's free helper functions: folders, text conversions, hexadecimal and
// base64 text, URL splitting, whole-file reading and writing, in-memory AES, the
// certificate-derived IPv6 address check and service instance names. None throws.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace devedaz_utility {

// ---- folders (narrow text, no trailing separator unless stated) ----

// The log folder: local data folder (kind 1) or the all-users data folder (kind 2),
// the temporary folder when that cannot be had, then "Zelwerk/Vantor 10 Devedaz/Logs"
// and "/PeerToPeer" for kinds 1 and 2.
std::string get_log_folder(int kind);
// The temporary folder with its trailing separator; empty when unknown.
std::string get_temp_folder();
// The folder of the running executable.
std::string get_module_folder();
// The local data folder (or the temporary folder) joined with "Vantor".
std::string get_user_data_folder();
// Makes folder and its missing parents, each new one readable by the owner only.
// True when folder exists as a folder afterwards.
bool create_private_folders(const std::string &folder);
// Deletes a folder with everything in it, never following links out of it.
// True also when it did not exist.
bool remove_folder_tree(const std::string &folder);
// Makes what an earlier version left readable by others private, from path
// down: group and others lose their access (a folder becomes 0700, a file
// 0600, as far as the owner had them). Links are neither followed nor changed.
void make_tree_private(const std::string &path);
// Every descriptor of this process that leads to the file becomes
// close-on-exec: for files a library opens without saying so (the log sink's
// streams).
void set_close_on_exec_for(const std::string &path);

// ---- identifiers and text ----

std::string new_guid_string();
// mode 0: native form; mode 1: generic form (slashes); other: native form.
std::string to_narrow_string(const boost::filesystem::path &path, int mode);

// An IPv6 address with its scope id. Equal only when both parts are; ordered by
// the bytes as unsigned values, then the scope id. All-zero bytes: unspecified.
struct ipv6_address
{
    std::uint8_t bytes[16] = {};
    std::uint32_t scope_id = 0;
};
bool operator==(const ipv6_address &a, const ipv6_address &b);
inline bool operator!=(const ipv6_address &a, const ipv6_address &b)
{
    return !(a == b);
}
bool operator<(const ipv6_address &a, const ipv6_address &b);
// True when all sixteen bytes are zero, whatever the scope id.
bool is_unspecified(const ipv6_address &address);
std::string ipv6_address_to_string(const ipv6_address &address);
ipv6_address ipv6_address_from_string(const std::string &text);

void hex_string(const unsigned char *bytes, std::size_t length, std::string &out);
std::size_t base64_decode(const std::string &text, std::vector<unsigned char> &out);
std::size_t base64url_encode(const unsigned char *bytes, std::string &out, std::size_t length);
bool split_url(const char *url, std::string &scheme, std::string &host, std::string &path);
void *secure_zero_memory(void *buffer, std::size_t length);
std::string join_path(const std::string &folder, const std::string &name);
// The whole file; empty when it cannot be read. Opened close-on-exec.
std::string read_file(const boost::filesystem::path &path);
// Replaces the file's content (a new file is mode 0600). Opened close-on-exec.
bool write_file(const boost::filesystem::path &path, const std::string &bytes);
// Whether a write waits until its bytes are on the disk.
enum class file_sync
{
    wait,
    no_wait
};
// Replaces the file in one step (a temporary file in its folder, then a rename),
// with the given permission bits; a reader sees the old file or the new one.
// no_wait leaves the bytes to the system's write-back: the file survives the
// program ending at any moment, only a power loss before that write-back may
// lose the latest content.
bool write_file_atomically(const std::string &path, const std::string &bytes, unsigned mode,
                           file_sync sync = file_sync::wait);

std::wstring utf8_to_wide(const std::string &text);
std::string wide_to_utf8(const std::wstring &text);

// ---- in-memory AES (keeps a secret scrambled inside this process only) ----

struct aes_context_pair;

// The passphrase that the keys are derived from. Default:
// "madeUp-Passphrase.ForSpec#2024!zzTopQ7w".
void set_aes_passphrase(const std::string &passphrase);
std::string get_aes_passphrase();

// Allocates *pair and *cipher (free with aes_context_free and free()).
// Returns false, with both outputs null, when encryption fails.
bool aes_encrypt(aes_context_pair **pair, const unsigned char *plain, int length,
                 unsigned char **cipher, int *cipher_length);
// Does nothing when pair is null. *plain is allocated with malloc.
bool aes_decrypt(aes_context_pair *pair, const unsigned char *cipher, int cipher_length,
                 unsigned char **plain, int *plain_length);
void aes_context_free(aes_context_pair *pair);

// ---- addresses and names ----

bool ipv6_matches_certificate_hash(const ipv6_address &address,
                                   const std::vector<unsigned char> &fingerprint);
std::string make_service_instance_name(const std::string &name, const std::string &workstation_id);

} // namespace devedaz_utility
} // namespace zel

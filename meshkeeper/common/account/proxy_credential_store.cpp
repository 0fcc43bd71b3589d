/*
 * Keeps remembered proxy credentials in one sealed file that is read and rewritten as a whole.
 * Each read, write or remove loads the file into a map by target; the last two change the map and
 * save all of it again. Loading checks the file, unseals it and parses its hex lines, and saving
 * does the reverse with an atomic replacement. There is no lock here: perform_with_proxy.cpp makes
 * its calls while holding its own proxy_lock.
 */
#include "account/proxy_credential_store.h"

#include "config_directory.h"
#include "configuration/data_protection.h"
#include "devedaz_utility/devedaz_utility.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace du = zel::devedaz_utility;

namespace proxy_credential_store {

namespace {

// A handful of proxies; anything larger is not ours.
constexpr std::size_t kMaxFileSize = 64 * 1024;
// Both load and save pass this text, so a change has to reckon with files already sealed under the
// old one.
const char *const kEntropy = "proxy credentials";

// clear only resets the length, so the bytes are zeroed first.
void wipe(std::string &text)
{
    if (!text.empty())
        du::secure_zero_memory(&text[0], text.size());
    text.clear();
}

// Entries by target; the passwords are wiped when the map goes.
struct entries
{
    std::map<std::string, credential> by_target;
};

// Hex keeps spaces and newlines inside a name from being taken for separators. The bytes are read
// as unsigned so that high ones index correctly: 0xe9 gives "e9".
void append_hex(std::string &out, const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
}

// Takes one field and moves at past its separator, but not past end. In "6162 63 64" with end at
// 10, at goes 0, 5, 8, 10. An empty field is valid and gives an empty text; an odd number of
// digits is refused.
bool take_hex(const std::string &text, std::size_t &at, std::size_t end, std::string &out)
{
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const std::size_t stop = text.find_first_of(" \n", at);
    const std::size_t last = stop == std::string::npos || stop > end ? end : stop;
    if ((last - at) % 2)
        return false;
    out.reserve((last - at) / 2);
    for (; at < last; at += 2) {
        const int high = value(text[at]), low = value(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
    }
    if (at < end)
        ++at; // the separator
    return true;
}

// The file's entries; an absent file is an empty store, a damaged one is
// refused (and later replaced by a write).
bool load(entries &out)
{
    const int fd = ::open(file_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    std::vector<unsigned char> sealed;
    // Checked on the open descriptor, so the answer holds for the very file that is read below.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size <= static_cast<off_t>(kMaxFileSize);
    if (ok) {
        sealed.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < sealed.size()) {
            const ssize_t n = ::read(fd, sealed.data() + got, sealed.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 bytes before the expected size means that the file has shrunk, and it is
            // refused.
            ok = n > 0;
            got += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    std::string plain;
    if (data_protection::unprotect(sealed, kEntropy, plain) != 0)
        return false;
    // One line an entry: the target, the user and the password in hex.
    std::size_t at = 0;
    while (ok && at < plain.size()) {
        const std::size_t end = plain.find('\n', at);
        if (end == std::string::npos) {
            ok = false;
            break;
        }
        std::string target;
        credential value;
        // The last test refuses a line with text after its third field.
        ok = take_hex(plain, at, end, target) && take_hex(plain, at, end, value.user) &&
             take_hex(plain, at, end, value.password) && at == end;
        // A repeated target keeps its last line. Lines before a damaged one stay in out although
        // load then fails, and write carries them over.
        if (ok)
            out.by_target[target] = value;
        at = end + 1;
    }
    wipe(plain);
    return ok;
}

bool save(const entries &all)
{
    std::string plain;
    std::size_t size = 0;
    // Reserving the exact size keeps plain from being reallocated, which would leave unwiped
    // copies behind. Sizes of 10, 3 and 5 need 2 * 18 + 3 = 39 characters, the 3 being two spaces
    // and a newline.
    for (const auto &entry : all.by_target)
        size +=
            2 * (entry.first.size() + entry.second.user.size() + entry.second.password.size()) + 3;
    plain.reserve(size);
    for (const auto &entry : all.by_target) {
        append_hex(plain, entry.first);
        plain += ' ';
        append_hex(plain, entry.second.user);
        plain += ' ';
        append_hex(plain, entry.second.password);
        plain += '\n';
    }
    std::vector<unsigned char> sealed;
    const int error = data_protection::protect(plain, kEntropy, sealed);
    wipe(plain);
    if (error != 0)
        return false;
    return du::write_file_atomically(file_path(), std::string(sealed.begin(), sealed.end()), 0600);
}

} // namespace

credential::~credential()
{
    wipe();
}

void credential::wipe()
{
    // The qualified name is needed because the member wipe hides the namespace's function.
    proxy_credential_store::wipe(password);
    user.clear();
}

std::string file_path()
{
    return du::join_path(get_config_directory(), "proxy_credentials");
}

// On false, out is left as it was.
bool read(const std::string &target, credential &out)
{
    entries all;
    if (!load(all))
        return false;
    const auto found = all.by_target.find(target);
    if (found == all.by_target.end())
        return false;
    out.user = found->second.user;
    out.password.reserve(found->second.password.size());
    out.password.assign(found->second.password);
    return true;
}

bool write(const std::string &target, const credential &value)
{
    entries all;
    load(all); // a damaged file is replaced
    auto &entry = all.by_target[target];
    entry.user = value.user;
    entry.password.reserve(value.password.size());
    entry.password.assign(value.password);
    return save(all);
}

// Without an entry the file is not rewritten. Removing the last entry leaves a sealed empty store,
// not an absent file.
bool remove(const std::string &target)
{
    entries all;
    if (!load(all) || all.by_target.erase(target) == 0)
        return false;
    return save(all);
}

} // namespace proxy_credential_store

/*
 * Keeps the launch agent's registrations in two text files, one for the user and one for the
 * machine. An object holds just the two paths: each operation loads the file anew, works on the
 * list in memory and, for a change, writes the whole file back through save. Subkeys, names and
 * data are compared without regard to case. Failures are returned as errno numbers, apart from
 * kNotFound. triggers combines both files into the list of paths to run.
 */
#include "LaunchAgentRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iostream>

namespace usbdevmgr {

namespace {

const char kStoreName[] = "/usbdevmgr/launch-agent";
const char kHeader[] =
    "# The USB launch agent's registry: subkey, name and data of one value a line.\n";
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Empty when neither XDG_CONFIG_HOME nor HOME is set; the user's registry then has no file.
std::string userConfigFolder()
{
    std::string config = environment("XDG_CONFIG_HOME");
    if (config.empty() && !environment("HOME").empty())
        config = environment("HOME") + "/.config";
    return config.empty() ? std::string() : config + "/Vantor";
}

std::string machineRegistryFolder()
{
    const std::string folder = environment("VANTOR_MACHINE_REGISTRY");
    return folder.empty() ? std::string("/etc/vantor/registry") : folder;
}

// Escapes the characters that shape the file, tab and line ends, and the percent sign so that
// decoding is unambiguous. A tab between a and b is written as a%09b, and 5% as 5%25.
std::string encode(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '%':
            out += "%25";
            break;
        case '\t':
            out += "%09";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Reverses encode and accepts just its four codes, so %41 or a lower-case %0d makes the field
// invalid.
bool decode(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits have to be there: %25 at the end of the text passes, %2 does not.
        if (i + 2 >= text.size())
            return false;
        const std::string code = text.substr(i + 1, 2);
        if (code == "25")
            out += '%';
        else if (code == "09")
            out += '\t';
        else if (code == "0D")
            out += '\r';
        else if (code == "0A")
            out += '\n';
        else
            return false;
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return true;
}

// mkdir -p, new levels the user's alone.
int makeFolders(const std::string &folder)
{
    // For /etc/vantor/registry this tries /, /etc and /etc/vantor; the full path follows after the
    // loop. A level that exists is no error.
    for (size_t slash = 1; slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    // write may take less than it was given, so the loop goes on from where it stopped.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// One character folded to lower case, from UTF-8; bytes that are no UTF-8
// stand for themselves.
wint_t nextFolded(const std::string &text, size_t &at)
{
    // A fresh state for each character, so a broken sequence does not affect the next one.
    std::mbstate_t state{};
    wchar_t c = 0;
    const size_t used = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
    // mbrtowc reports invalid and incomplete sequences as huge values, above the bytes left, and a
    // NUL as 0. Such a byte is mapped past the last code point, 0x10FFFF: 0xE9 becomes 0x1100E9
    // and cannot equal a real character. One byte is consumed here too, so callers always advance.
    if (used == 0 || used > text.size() - at)
        return wint_t(0x110000 + static_cast<unsigned char>(text[at++]));
    at += used;
    return std::towlower(wint_t(c));
}

void logLine(const std::string &text)
{
    std::cerr << "usbdevmgr: launch agent: " << text << std::endl;
}

} // namespace

// An unknown user folder leaves the user's path empty instead of a path under the root folder;
// load and save answer ENOENT for it.
LaunchAgentRegistry::LaunchAgentRegistry()
    : LaunchAgentRegistry(userConfigFolder().empty() ? std::string()
                                                     : userConfigFolder() + kStoreName,
                          machineRegistryFolder() + kStoreName)
{
}

LaunchAgentRegistry::LaunchAgentRegistry(std::string userFile, std::string machineFile)
    : m_userFile(std::move(userFile)), m_machineFile(std::move(machineFile))
{
}

// The two positions advance separately, since a letter and its other case may differ in byte
// length. Both texts have to end together, so a prefix is not equal to the longer text.
bool LaunchAgentRegistry::sameText(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (nextFolded(a, i) != nextFolded(b, j))
            return false;
    }
    return i == a.size() && j == b.size();
}

const std::string &LaunchAgentRegistry::fileOf(Root root) const
{
    return root == LocalMachine ? m_machineFile : m_userFile;
}

// Replaces values with the file's content in file order. A file that does not exist is an empty
// registry and gives 0, so the first write can create it.
int LaunchAgentRegistry::load(Root root, std::vector<Value> &values) const
{
    values.clear();
    const std::string &path = fileOf(root);
    if (path.empty())
        return ENOENT;
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || info.st_size > kMaxFileSize) {
        const int error = errno ? errno : EFBIG;
        ::close(fd);
        logLine(path + " is too large to read");
        return error;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0 || text.size() + size_t(n) > size_t(kMaxFileSize))
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);

    size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end still counts; start then passes the end of the text and
        // stops the loop.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t first = line.find('\t');
        // A missing first tab carries over to second, so the one test of second below covers both.
        // A valid line has exactly two tabs, as encode escapes those inside a field.
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        Value value;
        if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos ||
            !decode(line.substr(0, first), value.subkey) ||
            !decode(line.substr(first + 1, second - first - 1), value.name) ||
            !decode(line.substr(second + 1), value.data)) {
            logLine(path + ": line " + std::to_string(lineNumber) + " is no value; left out");
            continue;
        }
        values.push_back(std::move(value));
    }
    return 0;
}

// Writes a new file beside the old one and renames it over it, so a reader sees the old content or
// the new, never half of it. Only the given values and the standard header are written, so other
// comments in the file do not survive.
int LaunchAgentRegistry::save(Root root, const std::vector<Value> &values) const
{
    const std::string &path = fileOf(root);
    if (path.empty())
        return ENOENT;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (const int error = makeFolders(folder))
        return error;
    std::string text = kHeader;
    for (const Value &value : values)
        text += encode(value.subkey) + '\t' + encode(value.name) + '\t' + encode(value.data) + '\n';

    // In the same folder, and so on the same file system, which rename needs.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    // mkostemp makes it 0600 already; a umask cannot widen that.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // errno is taken before close and unlink, which may change it. The fsync before the rename
    // keeps the name from pointing to content that has not reached the disk.
    const int writeError = written ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}

// Gives the first value of the subkey with that data, or end. Only the subkey's first kMaxValues
// values are looked at; those of other subkeys do not count towards that.
std::vector<LaunchAgentRegistry::Value>::iterator
LaunchAgentRegistry::find(std::vector<Value> &values, const std::string &subkey,
                          const std::string &data)
{
    size_t seen = 0;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!sameText(it->subkey, subkey))
            continue;
        if (++seen > kMaxValues)
            break;
        if (sameText(it->data, data))
            return it;
    }
    return values.end();
}

int LaunchAgentRegistry::writeValue(Root root, const std::string &subkey, const std::string &name,
                                    const std::string &data)
{
    // The subkey has to be given, while name and data may be empty. The limits count bytes before
    // escaping.
    if (subkey.empty() || subkey.size() > kMaxSubkey || name.size() > kMaxName ||
        data.size() > kMaxData)
        return EINVAL;
    std::vector<Value> values;
    if (const int error = load(root, values))
        return error;
    size_t inSubkey = 0;
    for (Value &value : values) {
        if (!sameText(value.subkey, subkey))
            continue;
        ++inSubkey;
        // A value of that name is replaced, as a registry write does.
        if (sameText(value.name, name)) {
            // The stored name keeps its old spelling. Replacing adds no value, so it works in a
            // full subkey too.
            value.data = data;
            return save(root, values);
        }
    }
    // No name matched, so the loop has counted all values of the subkey and the limit applies to a
    // new one.
    if (inSubkey >= kMaxValues)
        return ENOSPC;
    values.push_back({subkey, name, data});
    return save(root, values);
}

// Removes one value per call, the first that matches; a second one with the same data stays.
// Without a match the file is not written.
int LaunchAgentRegistry::removeValueWithData(Root root, const std::string &subkey,
                                             const std::string &data)
{
    std::vector<Value> values;
    if (const int error = load(root, values))
        return error;
    const auto it = find(values, subkey, data);
    if (it == values.end())
        return kNotFound;
    values.erase(it);
    return save(root, values);
}

bool LaunchAgentRegistry::hasValueWithData(Root root, const std::string &subkey,
                                           const std::string &data) const
{
    std::vector<Value> values;
    // A registry that cannot be read answers the same as one without the value.
    if (load(root, values) != 0)
        return false;
    return find(values, subkey, data) != values.end();
}

// Lists the data of the Add values, the machine's before the user's. If both hold the same path in
// different case, it appears once, in the machine's spelling.
std::vector<std::string> LaunchAgentRegistry::triggers() const
{
    std::vector<std::string> paths;
    for (const Root root : {LocalMachine, CurrentUser}) {
        std::vector<Value> values;
        // An unreadable registry is passed over, so the other one still contributes its triggers.
        if (load(root, values) != 0)
            continue;
        size_t seen = 0;
        for (const Value &value : values) {
            // The order of the tests matters: seen grows for Add values alone, so other subkeys do
            // not use up the limit.
            if (!sameText(value.subkey, "Add") || ++seen > kMaxValues)
                continue;
            // Looks in the values of the same root, so a Remove entry of the user does not cancel
            // an Add entry of the machine.
            if (find(values, "Remove", value.data) != values.end())
                continue;
            bool known = false;
            for (const std::string &path : paths)
                known = known || sameText(path, value.data);
            if (!known)
                paths.push_back(value.data);
        }
    }
    return paths;
}

} // namespace usbdevmgr

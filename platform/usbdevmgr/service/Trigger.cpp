/*
 * Turns a trigger file into an argument vector and starts such a vector as a child process.
 * Trigger::read loads the whole file, bounded in size, and hands it line by line to a small cursor
 * parser that refuses whatever it does not understand. Only after the last check does it fill
 * trigger.command, so a failed read leaves the caller's trigger as it was. startProgram takes that
 * vector and spawns it with a prepared set of descriptors and signals. Failures come back as a
 * result with a text in error.
 */
#include "Trigger.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace usbdevmgr {

namespace {

constexpr size_t kMaxFileSize = 65536;
constexpr size_t kMaxArguments = 64;
constexpr size_t kMaxArgument = 4096;

bool isRegularFile(const std::string &path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool readSmallFile(const std::string &path, std::string &text, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Checked before the append, so text never outgrows the limit: sixteen full reads of 4096
        // bytes make 65536 and pass, one byte more is refused.
        if (n <= 0 || text.size() + size_t(n) > kMaxFileSize) {
            const bool ok = n == 0;
            error = n < 0 ? std::strerror(errno) : "larger than 64 KiB";
            ::close(fd);
            return ok;
        }
        text.append(buffer, size_t(n));
    }
}

// The reader of one line: "name = value", value a string or a list of them.
class Line
{
public:
    explicit Line(const std::string &text) : m_text(text) {}

    void skipBlanks()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t'))
            ++m_at;
    }
    // A miss consumes nothing but blanks, so callers can try one character and then another at the
    // same place.
    bool take(char c)
    {
        skipBlanks();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool name(std::string &out)
    {
        skipBlanks();
        const size_t start = m_at;
        while (m_at < m_text.size() &&
               (std::isalnum(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '_'))
            ++m_at;
        out = m_text.substr(start, m_at - start);
        return !out.empty();
    }
    bool string(std::string &out)
    {
        if (!take('"'))
            return false;
        out.clear();
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            if (c == '\\') {
                // A backslash must be followed by a quote or a backslash; \n, or a backslash at
                // the end of the line, fails the whole string.
                if (m_at == m_text.size() || (m_text[m_at] != '"' && m_text[m_at] != '\\'))
                    return false;
                out += m_text[m_at++];
                continue;
            }
            out += c;
        }
        return false;
    }
    bool list(std::vector<std::string> &out)
    {
        if (!take('{'))
            return false;
        out.clear();
        if (take('}'))
            return true;
        do {
            std::string item;
            if (take('}'))
                return true; // a trailing comma
            if (!string(item))
                return false;
            out.push_back(item);
        } while (take(','));
        return take('}');
    }
    // Only blanks or a comment remain.
    bool atEnd()
    {
        skipBlanks();
        return m_at == m_text.size() || m_text.compare(m_at, 2, "--") == 0;
    }

private:
    // Held by reference: the text must outlive the Line.
    const std::string &m_text;
    size_t m_at = 0;
};

} // namespace

bool Trigger::read(const std::string &registered, Trigger &trigger, std::string &error)
{
    std::string path = registered;
    // A backslash is legal in a file name here, so the path is tried as given first. If that is no
    // regular file, \opt\a.lua becomes /opt/a.lua.
    if (!isRegularFile(path))
        std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path[0] != '/') {
        error = "not an absolute path";
        return false;
    }
    std::string text;
    if (!readSmallFile(path, text, error))
        return false;

    std::string program;
    std::vector<std::string> arguments;
    bool haveProgram = false;
    size_t start = 0;
    // Blank and comment lines count too, so the number in an error matches an editor's. A last
    // line without a newline ends the loop, as start moves past the size.
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string content = text.substr(start, end - start);
        start = end + 1;
        Line line(content);
        if (line.atEnd())
            continue;
        std::string name;
        bool ok = line.name(name) && line.take('=');
        if (ok && name == "program")
            ok = haveProgram = line.string(program);
        else if (ok && name == "arguments")
            ok = line.list(arguments);
        else
            ok = false;
        if (!ok || !line.atEnd()) {
            error = "line " + std::to_string(number) + " is not understood";
            return false;
        }
    }
    // The program must be a bare file name; a slash or ".." would lead out of the trigger's
    // folder.
    if (!haveProgram || program.empty() || program == "." || program == ".." ||
        program.find('/') != std::string::npos) {
        error = "no program file name";
        return false;
    }
    if (arguments.size() > kMaxArguments ||
        std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string &a) { return a.size() > kMaxArgument; })) {
        error = "too many or too long arguments";
        return false;
    }
    // The slash is kept: /opt/a/t.lua with program tessel gives /opt/a/tessel.
    trigger.command = {path.substr(0, path.rfind('/') + 1) + program};
    trigger.command.insert(trigger.command.end(), arguments.begin(), arguments.end());
    return true;
}

pid_t startProgram(const std::vector<std::string> &command, std::string &error)
{
    if (command.empty()) {
        error = "nothing to start";
        return -1;
    }
    std::vector<char *> argv;
    // These pointers borrow the strings of command, which must stay unchanged until the spawn
    // returns.
    for (const std::string &argument : command)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    sigset_t signals;
    sigemptyset(&signals);
    // The attributes copy the set while it is empty, so it can be reused below for the signals to
    // reset.
    posix_spawnattr_setsigmask(&attributes, &signals);
    // We ignore SIGPIPE and SIGCHLD; the program starts with the defaults.
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags the mask and the defaults set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The error number is the return value, not errno. argv[0] is used as a path, with no search
    // through PATH.
    const int result = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (result != 0) {
        error = std::strerror(result);
        return -1;
    }
    return pid;
}

} // namespace usbdevmgr

// The control socket of the scripted world: text commands from a test, one a line.

#include "zeldnssd/scripted.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zeldnssd::scripted {

namespace {

// This bounds the unfinished tail of a client's input in Serve, and is also the buffer size for
// one line of a setup file.
constexpr size_t kMaxLine = 64 * 1024;

// Returns 0 to 15, or -1 for a character that is no hex digit. Both cases of letter are accepted,
// so 'b' and 'B' give 11.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes EncodeValue: "a%20b" becomes "a b", since 2 * 16 + 0 is 32, the space. On failure the
// value holds whatever was decoded before the bad escape, so callers must check the result first.
bool DecodePercent(const std::string &text, std::string &value)
{
    value.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            value += text[i];
            continue;
        }
        // The length test comes first so that a '%' with fewer than two characters after it, as in
        // "%4", is refused before either is read.
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
            return false;
        value += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return true;
}

// Undoes HexOf. Empty text succeeds with no bytes, which lets a command leave the field out; an
// odd number of digits is refused.
bool DecodeHex(const std::string &text, std::string &bytes)
{
    bytes.clear();
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Takes decimal text within low and high, both inclusive. The value may be overwritten even when
// the result is false.
bool ParseNumber(const std::string &text, long long low, long long high, long long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old error left here
    // would reject a good number. The check on end below refuses trailing text such as "12x".
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && value >= low && value <= high;
}

std::vector<std::string> SplitWords(const std::string &line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        // Counting '\r' as a separator lets lines that end in "\r\n" work, and runs of separators
        // yield no empty words.
        const size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string::npos)
            break;
        const size_t end = line.find_first_of(" \t\r", start);
        words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

// Puts commas between the parts, the same separator that add-instance splits its subtypes on.
std::string Join(const std::vector<std::string> &parts)
{
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}

std::vector<std::string> Error(const std::string &reason)
{
    return {"error " + reason};
}

// The key=value words of one command. Keys that a command doesn't know are stored and ignored.
class Arguments
{
public:
    bool Parse(const std::vector<std::string> &words, std::string &problem)
    {
        // Starts at 1 because word 0 is the command itself.
        for (size_t i = 1; i < words.size(); ++i) {
            // Only the first '=' separates, so "txt=a=b" has the key "txt" and the value "a=b".
            // The key is taken as written; only the value is percent-decoded.
            const size_t equals = words[i].find('=');
            std::string value;
            if (equals == std::string::npos || !DecodePercent(words[i].substr(equals + 1), value)) {
                problem = "bad word " + words[i];
                return false;
            }
            // A repeated key keeps its last value.
            values_[words[i].substr(0, equals)] = value;
        }
        return true;
    }
    bool Has(const std::string &key) const { return values_.count(key) > 0; }
    std::string Text(const std::string &key, const std::string &fallback = std::string()) const
    {
        const auto found = values_.find(key);
        return found == values_.end() ? fallback : found->second;
    }
    // An absent key yields the fallback, which is not checked against the range. A key that is
    // present but empty, such as "port=", fails in ParseNumber.
    bool Number(const std::string &key, long long low, long long high, long long fallback,
                long long &value) const
    {
        if (!Has(key)) {
            value = fallback;
            return true;
        }
        return ParseNumber(Text(key), low, high, value);
    }

private:
    std::map<std::string, std::string> values_;
};

// Runs one command and returns its answer. The last line is exactly "ok" or starts with "error",
// and data lines start with neither; ControlClient::Send depends on this to know where an answer
// ends. A new command must keep to it.
std::vector<std::string> RunCommand(const std::string &line)
{
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty())
        return Error("empty command");
    Arguments args;
    std::string problem;
    if (!args.Parse(words, problem))
        return Error(problem);
    const std::string &command = words[0];
    // Parsed before the command is looked at, so a bad interface fails any command, even one that
    // makes no use of it. The upper bound is what makes the cast to uint32_t lossless.
    long long interfaceIndex = 0;
    if (!args.Number("if", 0, 0xffffffffLL, kDefaultInterface, interfaceIndex))
        return Error("bad if");
    const auto index = static_cast<uint32_t>(interfaceIndex);

    if (command == "add-instance") {
        Instance instance;
        long long port = 0;
        instance.name = args.Text("name");
        instance.type = args.Text("type");
        instance.host = args.Text("host");
        // A missing port becomes 0 and a missing txt becomes empty; only name, type and host must
        // be non-empty.
        if (instance.name.empty() || instance.type.empty() || instance.host.empty() ||
            !args.Number("port", 0, 65535, 0, port) || !DecodeHex(args.Text("txt"), instance.txt))
            return Error("add-instance needs name, type, host, port and hex txt");
        instance.port = static_cast<uint16_t>(port);
        instance.interfaceIndex = index;
        instance.silent = args.Text("silent") == "1";
        const std::string subtypes = args.Text("subtypes");
        // Walks the comma list and skips empty items: "a,,b" gives "a" and "b". After the last
        // comma, npos is passed as the length, which takes the rest of the text.
        for (size_t at = 0; at < subtypes.size();) {
            const size_t comma = subtypes.find(',', at);
            const std::string subtype =
                subtypes.substr(at, comma == std::string::npos ? comma : comma - at);
            if (!subtype.empty())
                instance.subtypes.push_back(subtype);
            at = comma == std::string::npos ? subtypes.size() : comma + 1;
        }
        AddInstance(instance);
        return {"ok"};
    }
    if (command == "remove-instance") {
        if (!RemoveInstance(args.Text("name"), args.Text("type"), index))
            return Error("no such instance");
        return {"ok"};
    }
    if (command == "add-address" || command == "remove-address") {
        const bool add = command == "add-address";
        const bool done = add ? AddAddress(args.Text("host"), args.Text("address"), index)
                              : RemoveAddress(args.Text("host"), args.Text("address"), index);
        return done ? std::vector<std::string>{"ok"} : Error("no such host address");
    }
    if (command == "fail" || command == "break") {
        Call call;
        if (!ParseCall(args.Text("call"), call))
            return Error("unknown call");
        if (command == "break") {
            BreakOperations(call);
            return {"ok"};
        }
        long long error = 0, count = 0;
        // Has is tested separately because Number would quietly accept a missing error as 0. The
        // count may be left out and is then 1.
        if (!args.Has("error") || !args.Number("error", -0x7fffffffLL, 0, 0, error) ||
            !args.Number("count", -1, 1000000, 1, count))
            return Error("bad error or count");
        FailCalls(call, static_cast<DNSServiceErrorType>(error), static_cast<int>(count));
        return {"ok"};
    }
    if (command == "conflict") {
        if (args.Text("name").empty())
            return Error("conflict needs a name");
        // Leaving out "on" means on; given any value other than "1", it means off.
        SetConflict(args.Text("name"), args.Text("on", "1") == "1");
        return {"ok"};
    }
    if (command == "hold") {
        HoldRegistrations(args.Text("on", "1") == "1");
        return {"ok"};
    }
    if (command == "registrations") {
        std::vector<std::string> lines;
        // Names are percent-encoded so that a space or '=' inside them can't break the line into
        // wrong words, and txt is hex because it may hold any bytes.
        for (const ServiceRegistration &r : Registrations())
            lines.push_back("registration name=" + EncodeValue(r.name) + " type=" + r.type +
                            " subtypes=" + EncodeValue(Join(r.subtypes)) +
                            " host=" + EncodeValue(r.host) + " port=" + std::to_string(r.port) +
                            " txt=" + HexOf(r.txt) + " if=" + std::to_string(r.interfaceIndex) +
                            " flags=" + std::to_string(r.flags) +
                            " established=" + (r.established ? "1" : "0"));
        lines.push_back("ok");
        return lines;
    }
    if (command == "records") {
        std::vector<std::string> lines;
        for (const RecordRegistration &r : Records())
            lines.push_back("record name=" + EncodeValue(r.fullname) +
                            " type=" + std::to_string(r.rrtype) + " rdata=" + HexOf(r.rdata) +
                            " if=" + std::to_string(r.interfaceIndex) +
                            " flags=" + std::to_string(r.flags) +
                            " established=" + (r.established ? "1" : "0"));
        lines.push_back("ok");
        return lines;
    }
    if (command == "reconfirmed") {
        std::vector<std::string> lines;
        for (const std::string &name : Reconfirmed())
            lines.push_back("reconfirmed name=" + EncodeValue(name));
        lines.push_back("ok");
        return lines;
    }
    if (command == "reset") {
        Reset();
        return {"ok"};
    }
    return Error("unknown command " + command);
}

// One connection of the server loop. Input holds bytes that don't yet make a whole line; output
// holds answers that the socket has not yet taken.
struct Client
{
    int fd;
    std::string input;
    std::string output;
};

// Serves every client from one thread, so commands from different sockets run one after another.
// It returns only when poll fails for a reason other than a signal.
void Serve(int listener)
{
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt each round: slot 0 is the listener and slot i + 1 belongs to clients[i]. The
        // loops below rely on that pairing.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Client &client : clients)
            fds.push_back(
                {client.fd, static_cast<short>(POLLIN | (client.output.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "zeldnssd: control socket poll failed: %s\n",
                         std::strerror(errno));
            return;
        }
        // Goes from last to first because erasing a client shifts those after it. Those have been
        // handled by then, and the ones still to come keep their slots in fds.
        for (size_t i = clients.size(); i-- > 0;) {
            Client &client = clients[i];
            const short events = fds[i + 1].revents;
            bool drop = false;
            if (events & POLLOUT) {
                // The socket may take only part of the output; the rest stays for the next round.
                // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE, which
                // would by default end the process.
                const ssize_t sent =
                    send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
                if (sent > 0)
                    client.output.erase(0, static_cast<size_t>(sent));
                else if (errno != EAGAIN)
                    drop = true;
            }
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    drop = true;
                } else {
                    client.input.append(buffer, static_cast<size_t>(got));
                    size_t newline;
                    // One read may bring several commands or half of one. Each whole line is run
                    // in order and the remainder waits for more bytes.
                    while ((newline = client.input.find('\n')) != std::string::npos) {
                        const std::string line = client.input.substr(0, newline);
                        client.input.erase(0, newline + 1);
                        for (const std::string &answer : RunCommand(line))
                            client.output += answer + "\n";
                    }
                    // Checked after whole lines are removed, so many short commands sent together
                    // don't count against the limit.
                    if (client.input.size() > kMaxLine)
                        drop = true;
                }
            }
            if (drop) {
                close(client.fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
        // Accepting comes after the client loop because a new client has no slot in this round's
        // fds. Its socket is non-blocking so that one slow reader can't stall the others.
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                clients.push_back({fd, std::string(), std::string()});
        }
    }
}

} // namespace

// Runs a command within the calling process, with the same answers as over the socket but without
// the newlines.
std::vector<std::string> Command(const std::string &line)
{
    return RunCommand(line);
}

// Runs each line as a command. A failing line is reported on stderr and the rest still run. Blank
// lines and lines whose first character is '#' are skipped.
void RunSetupFile(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "re");
    if (!file) {
        std::fprintf(stderr, "zeldnssd: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    char line[kMaxLine];
    while (std::fgets(line, sizeof line, file)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty() || text[0] == '#')
            continue;
        const std::vector<std::string> answer = RunCommand(text);
        // Calling back() needs a non-empty answer, which RunCommand gives on each of its paths.
        if (answer.back() != "ok")
            std::fprintf(stderr, "zeldnssd: %s: %s\n", text.c_str(), answer.back().c_str());
    }
    std::fclose(file);
}

// Binds and listens before the thread starts, so on success a client can connect as soon as this
// returns. Failures go to stderr only; the caller gets no result.
void StartControlServer(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the copy below includes the terminating null.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "zeldnssd: control socket path too long: %s\n", path.c_str());
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind fails if the path already exists, as it would after an earlier run that left its socket
    // behind.
    unlink(path.c_str());
    // bind creates the socket file under the umask, so 0077 keeps group and others out. The umask
    // belongs to the whole process, hence it is put back straight afterwards.
    const mode_t old = umask(0077);
    const bool bound =
        listener >= 0 &&
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        listen(listener, 8) == 0;
    umask(old);
    if (!bound) {
        std::fprintf(stderr, "zeldnssd: cannot serve the control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (listener >= 0)
            close(listener);
        return;
    }
    std::thread(Serve, listener).detach();
}

// Makes a value fit in one word of a line: "My Lamp" becomes "My%20Lamp" and "50%" becomes
// "50%25". Commas pass through, so a joined list stays readable.
std::string EncodeValue(const std::string &value)
{
    std::string text;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // print as more than two hex digits.
    for (unsigned char c : value) {
        if (c > 0x20 && c < 0x7f && c != '%' && c != '=') {
            text += static_cast<char>(c);
        } else {
            // Room for '%', two digits and the terminating null.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            text += escape;
        }
    }
    return text;
}

std::string HexOf(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Doesn't report failure to the caller. A refused connection leaves fd_ at -1, and Send then
// answers "error not connected".
ControlClient::ControlClient(const std::string &socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ControlClient::~ControlClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// Sends one command and waits for its whole answer, closing line included. The line must hold no
// newline: that would make two commands, while this returns after the first answer.
std::vector<std::string> ControlClient::Send(const std::string &line)
{
    std::vector<std::string> lines;
    const std::string text = line + "\n";
    if (fd_ < 0 ||
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return {"error not connected"};
    for (;;) {
        size_t newline;
        // Looks in buffer_ before waiting, because bytes read past the end of one answer stay
        // there between calls.
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            lines.push_back(buffer_.substr(0, newline));
            buffer_.erase(0, newline + 1);
            if (lines.back() == "ok" || lines.back().rfind("error", 0) == 0)
                return lines;
        }
        pollfd fd{fd_, POLLIN, 0};
        // The limit of 30 seconds applies to each wait for data, not to the answer as a whole.
        if (poll(&fd, 1, 30000) <= 0)
            break;
        char chunk[4096];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        buffer_.append(chunk, static_cast<size_t>(got));
    }
    // Reached on timeout, error or a closed connection. Lines already received are kept ahead of
    // this one, so the last line still tells the outcome.
    lines.push_back("error no answer");
    return lines;
}

// For commands where only success matters; data lines and the error text are discarded.
bool ControlClient::Ok(const std::string &line)
{
    const std::vector<std::string> lines = Send(line);
    return !lines.empty() && lines.back() == "ok";
}

} // namespace zeldnssd::scripted

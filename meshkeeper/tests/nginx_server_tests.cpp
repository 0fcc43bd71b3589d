// The remote-access configuration against Debian's nginx and its WebDAV module,
// and the port choice against real sockets. The process runs in a network
// namespace of its own (made in main), where the server's address fd00::1 and
// two phone addresses live on the loopback and no other process holds a port.
// nginx runs as this user with everything inside the test's folders.
#include "base/private_network.h"
#include "devedaz_utility/devedaz_utility.h"
#include "http_probe.h"
#include "meshkeeper/log_capture.h"
#include "remote_access/nginx_configuration_generator.h"
#include "remote_access/workstation_firewall_configuration.h"
#include "remote_access_fixture.h"
#include "system/win_fw_utils.h"
#include "test_folders.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace NginxConfiguration;
namespace du = zel::devedaz_utility;
namespace fs = boost::filesystem;

namespace {

const char nginx_program[] = "/usr/sbin/nginx";
const char server_address[] = "fd00::1";
const char phone_address[] = "fd00::2";    // let in
const char stranger_address[] = "fd00::3"; // not let in

// ---- nginx ----

// The arguments that keep nginx inside prefix. As root (here, or in the user
// namespace) nginx would hand its workers to "nobody"; they stay this user.
std::vector<std::string> nginx_arguments(const std::string &prefix)
{
    // The paths are joined without a separator, so prefix has to end in a slash. The -e file takes
    // the messages nginx writes before it has read error_log from the configuration; without it
    // nginx would try its built-in log path outside the test's folder.
    std::vector<std::string> args = {nginx_program,
                                     "-p",
                                     prefix,
                                     "-c",
                                     prefix + "conf/nginx.conf",
                                     "-e",
                                     prefix + "logs/startup.log"};
    // Only root gets this directive, because nginx ignores "user" with a warning when its master
    // process has no super-user rights.
    if (::geteuid() == 0) {
        args.push_back("-g");
        args.push_back("user root root;");
    }
    return args;
}

// Starts a program with its output in a file; its process id, -1 on failure.
pid_t spawn(std::vector<std::string> args, const std::string &output)
{
    // The pointers lead into the strings of args, which is taken by value so they are writable and
    // live until posix_spawn returns. Changing args after this loop would leave them dangling.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they were added: descriptor 1 is opened on the
    // file first, then copied to 2, so standard output and errors land in one file. Swapped,
    // errors would still go to the test's own terminal. The folder of output has to exist already.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a full path. After a failure the
    // value in pid is unspecified, hence the reset to -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// "nginx -t" of prefix/conf/nginx.conf: empty when it passes, else what nginx said.
std::string nginx_test(const std::string &prefix)
{
    auto args = nginx_arguments(prefix);
    // Goes in at index 1, behind the program name, giving {nginx, -t, -p, prefix, ...}, so the
    // check runs with the same prefix and files as the real start.
    args.insert(args.begin() + 1, "-t");
    const std::string output = prefix + "logs/test.out";
    const pid_t pid = spawn(args, output);
    if (pid < 0)
        return "nginx did not start";
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code other than 0 and a death by signal both count as failure. The output is read
    // only after the child has been waited for, so the message is complete.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::string();
    return "nginx -t failed: " + du::read_file(output);
}

// ---- a small HTTP client ----

answer request(const std::string &from, std::uint16_t port, const std::string &method,
               const std::string &target, const std::string &body = std::string(),
               const std::string &headers = std::string())
{
    // The from address becomes the client side of the connection, which is what the allow and deny
    // rules in the configuration see.
    return http_request(server_address, from, port, method, target, body, headers);
}

bool accepts(std::uint16_t port)
{
    return http_accepts(server_address, port);
}

// A running nginx over prefix, stopped with the object.
class nginx_server
{
public:
    nginx_server(const std::string &prefix, std::uint16_t port)
        : pid_(spawn(nginx_arguments(prefix), prefix + "logs/server.out"))
    {
        // Polls every 20 ms until the port accepts a connection, the process ends, or 30 seconds
        // pass. The spawned process has to stay in the foreground, since its exit is taken as a
        // failed start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && !accepts(port) && std::chrono::steady_clock::now() < deadline) {
            // WNOHANG makes this a look, not a wait. Once it returns the process id the child has
            // been reaped and the number may be used again by the system, so pid_ is cleared to
            // keep the destructor from signalling it.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The loop can end in three ways, so the outcome is tested once more here instead of being
        // inferred from which one it was.
        ready_ = pid_ > 0 && accepts(port);
    }
    ~nginx_server()
    {
        // The check matters: kill with -1 would signal every process this user may signal. Waiting
        // after SIGTERM means the master process is gone before the next test starts its own
        // nginx.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_;
    bool ready_ = false;
};

// ---- reading nginx text back ----

struct directive
{
    std::string name;
    std::vector<std::string> args;
    // Tells "x {}" from "x;", as both leave block empty.
    bool is_block = false;
    std::vector<directive> block;
};

// Reads nginx text the way nginx's own reader does (quotes, escapes, comments);
// false on text nginx would refuse.
class nginx_reader
{
public:
    explicit nginx_reader(const std::string &text) : text_(text) {}

    // Recursive descent over one shared position. For "http { a b; }" the outer call collects the
    // name "http", meets '{' and calls itself with depth 1; that call stores "a" with argument
    // "b", meets '}' and returns, and the outer call goes on after the brace. Results are appended
    // to out, which may hold a part of them when false comes back.
    bool read(std::vector<directive> &out, int depth = 0)
    {
        directive current;
        bool words = false;
        for (;;) {
            std::string word;
            char end = 0;
            if (!next(word, end))
                return depth == 0 && !words; // the text ended
            // quoted_ lets an empty quoted word count as an argument, while the empty word that
            // comes with a lone ';' or brace is ignored.
            if (!word.empty() || quoted_) {
                if (words)
                    current.args.push_back(word);
                else
                    current.name = word;
                words = true;
            }
            if (end == ';') {
                if (!words)
                    return false;
                out.push_back(current);
                current = directive();
                words = false;
            } else if (end == '{') {
                if (!words)
                    return false;
                current.is_block = true;
                // The nested call consumes everything up to and including the matching '}', so
                // this level continues with the directive after the block.
                if (!read(current.block, depth + 1))
                    return false;
                out.push_back(current);
                current = directive();
                words = false;
            } else if (end == '}') {
                // A closing brace is valid only inside a block and after a finished directive: "{
                // a }" is refused because "a" lacks its ';'.
                return depth > 0 && !words;
            }
        }
    }

private:
    // The next word and what ended it (';', '{', '}' or 0 for white space).
    bool next(std::string &word, char &end)
    {
        quoted_ = false;
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        if (pos_ >= text_.size())
            return false;
        const char first = text_[pos_];
        // A delimiter standing alone is returned with an empty word, which tells read() to finish
        // the current directive without adding an argument.
        if (first == ';' || first == '{' || first == '}') {
            end = first;
            ++pos_;
            return true;
        }
        if (first == '#') {
            // A comment starts only where a word could start; a '#' further inside a word is kept
            // as text. With no newline left pos_ becomes npos, which the recursive call treats as
            // the end of the text.
            pos_ = text_.find('\n', pos_);
            return next(word, end);
        }
        if (first == '"' || first == '\'') {
            quoted_ = true;
            for (++pos_; pos_ < text_.size() && text_[pos_] != first; ++pos_) {
                if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
                    const char c = text_[++pos_];
                    // A backslash disappears before a quote or another backslash and forms a
                    // control character with n, t or r; before anything else it stays. So a\"b is
                    // read as a"b, while \$ keeps both characters.
                    word += c == '"' || c == '\'' || c == '\\' ? std::string(1, c)
                            : c == 'n'                         ? std::string("\n")
                            : c == 't'                         ? std::string("\t")
                            : c == 'r'                         ? std::string("\r")
                                                               : std::string("\\") + c;
                } else {
                    word += text_[pos_];
                }
            }
            // The text ran out before the closing quote.
            if (pos_ >= text_.size())
                return false;
            ++pos_;
        } else {
            for (; pos_ < text_.size(); ++pos_) {
                const char c = text_[pos_];
                if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '{' || c == '}')
                    break;
                // The character behind a backslash is added without being tested, so an escaped
                // ';' or space joins the word instead of ending it.
                if (c == '\\' && pos_ + 1 < text_.size())
                    ++pos_;
                word += text_[pos_];
            }
        }
        end = 0;
        // A delimiter touching the word is taken in the same call: "off;" gives "off" with ';'.
        // For "off ;" this call gives "off" with 0 and the next an empty word with ';', and read()
        // builds the same directive from both.
        if (pos_ < text_.size() && (text_[pos_] == ';' || text_[pos_] == '{' || text_[pos_] == '}'))
            end = text_[pos_++];
        else if (quoted_ && pos_ < text_.size() &&
                 !std::isspace(static_cast<unsigned char>(text_[pos_])))
            return false; // nginx wants a separator after a quoted word
        return true;
    }

    // A reference, not a copy: the string has to outlive the reader, so do not pass a temporary to
    // a reader that is kept.
    const std::string &text_;
    std::size_t pos_ = 0;
    bool quoted_ = false;
};

// The directive names below a block, one "name" or "name{...}" each, in order.
std::string shape(const std::vector<directive> &block)
{
    // For "a 1; b { c; }" the result is "a b{c } ", with a space after each entry. Arguments are
    // left out, so a comparison shows directives that were added, lost or moved, whatever their
    // values.
    std::string text;
    for (const directive &d : block) {
        text += d.name;
        if (d.is_block)
            text += "{" + shape(d.block) + "}";
        text += " ";
    }
    return text;
}

const directive *find(const std::vector<directive> &block, const std::string &name)
{
    // Looks at the direct children only and returns the first match, or null. The pointer leads
    // into block and is valid as long as that vector is unchanged.
    for (const directive &d : block) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

// ---- the configuration as the service makes it ----

std::string configuration(const std::string &categories)
{
    // The categories go in as they are, so they have to be XML already. This also lets a test put
    // in bytes that no escaping function would produce.
    return "<RemoteAccess version=\"1.0\"><SharedFolders>" + categories +
           "</SharedFolders></RemoteAccess>";
}

std::string escaped_attribute(const std::string &text)
{
    // The attributes are written in double quotes, so single quotes and '>' can stay. A newline
    // needs its character reference, because an XML parser turns a literal one inside an attribute
    // into a space and the name under test would change.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '\n':
            out += "&#10;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string category(const std::string &name, const std::vector<std::string> &folders)
{
    std::string text = "<Category name=\"" + escaped_attribute(name) + "\">";
    for (const std::string &folder : folders)
        text += folder;
    return text + "</Category>";
}

std::string folder(const std::string &path, const std::string &attributes = "")
{
    // The attributes are appended unescaped right behind the closing quote of path, so a non-empty
    // value has to begin with a space, as in " hidden=\"true\"".
    return "<Folder path=\"" + escaped_attribute(path) + "\"" + attributes + "/>";
}

// The nginx folder of one configuration, laid out as the service keeps it.
class nginx_folder
{
public:
    explicit nginx_folder(const std::string &name) : prefix(fresh_folder(name))
    {
        // These have to exist before nginx is spawned, as its output file is opened inside logs
        // and nginx does not create the folder of its configuration.
        for (const char *sub : {"conf", "logs", "temp"})
            fs::create_directories(prefix + sub);
    }

    // Applies a configuration as the service does: the served folders, the
    // template edited and saved, then refreshed with the address and port.
    std::vector<nginx_share> apply(const std::string &xml, std::uint16_t port,
                                   const std::vector<std::string> &allowed = {phone_address})
    {
        settings_service settings(prefix);
        EXPECT_TRUE(settings.apply_remote_access_config(xml));
        std::vector<served_folder> served;
        settings.get_served_folders(served);
        const auto shares = plan_nginx_shares(served);
        EXPECT_TRUE(write_nginx_shares(prefix, shares));

        // The first generator fixes what depends on the shares and saves it as XML; address, port
        // and allowed clients are left to the second.
        NginxConfigurationGenerator edit;
        EXPECT_TRUE(edit.load_template(prepare_nginx_template(prefix, true)));
        EXPECT_TRUE(edit.change_error_log("logs/nginx.log", 0));
        EXPECT_TRUE(edit.change_locations(shares, prefix + "conf/folder_config.xml"));
        EXPECT_TRUE(edit.save_template(prefix + "conf/nginx.conf.xml"));

        // A new generator starts from the saved file instead of reusing the first object, so every
        // edit has to survive saving and loading to reach nginx.conf.
        NginxConfigurationGenerator refresh;
        EXPECT_TRUE(refresh.load_template(prefix + "conf/nginx.conf.xml"));
        EXPECT_TRUE(refresh.change_access(allowed));
        EXPECT_TRUE(refresh.change_listen(server_address, port));
        EXPECT_TRUE(refresh.generate(prefix + "conf/nginx.conf"));
        return shares;
    }
    std::string text() const { return du::read_file(prefix + "conf/nginx.conf"); }

    const std::string prefix;
};

std::string percent_encoded(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The slash stays as it is because it separates path segments. Other bytes become two hex
        // digits, high half first: a double quote is 0x22 and becomes %22, a space %20. The cast
        // to unsigned char keeps bytes above 127 from giving a negative index below.
        if (std::isalnum(byte) || c == '/' || c == '.' || c == '-' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// ---- firewall and sockets ----

class scripted_firewall : public firewall_query
{
public:
    scripted_firewall(fw_result status, bool enabled, std::string ports)
        : status_(status), enabled_(enabled), ports_(std::move(ports))
    {
    }
    fw_result is_enabled(bool &enabled) override
    {
        enabled = enabled_;
        return status_;
    }
    fw_result enabled_ports(const std::string &, std::string &ports) override
    {
        ports = ports_;
        // Reports success even if status_ is a failure, so a scripted failure can only come from
        // is_enabled.
        return 0;
    }

private:
    fw_result status_;
    bool enabled_;
    std::string ports_;
};

// A listening socket of this process, or of another one (a child).
class port_holder
{
public:
    port_holder(std::uint16_t port, bool other_process)
    {
        if (!other_process) {
            fd_ = listener(port);
            return;
        }
        // The pipe makes the constructor wait until the child has tried to listen. Without it a
        // test could ask for a port before the child holds it.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            const char ok = listener(port) >= 0 ? '1' : '0';
            ::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // Starts as '0' so that a read without data counts as failure. The parent has closed its
        // own write end by now; otherwise a child that died before writing would leave this read
        // blocked for good.
        char ok = '0';
        ::read(ready[0], &ok, 1);
        ::close(ready[0]);
        if (ok != '1')
            child_ = -1;
    }
    ~port_holder()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // The child sleeps in pause() and is killed. Waiting for it means its socket is closed
        // before the destructor returns, so the port is free for what follows.
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    bool holding() const { return fd_ >= 0 || child_ > 0; }

private:
    static int listener(std::uint16_t port)
    {
        // Bound to "::", the port is taken on all addresses. Nothing accepts connections here;
        // listening is enough to hold the port.
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in6 address = address_of("::", port);
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    // At most one of these two is set, depending on which process holds the socket.
    int fd_ = -1;
    pid_t child_ = -1;
};

// The ranges a configuration took, from its log.
std::string ranges_of(const std::string &log)
{
    // Takes the text between the mark and the next space, so "Add IP port range 5000-5000 for"
    // yields "5000-5000 ". Ranges keep the order of the log and duplicates would show. If no space
    // follows, substr stops at the end of the log.
    std::string ranges;
    const std::string mark = "Add IP port range ";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        ranges +=
            log.substr(at + mark.size(), log.find(' ', at + mark.size()) - at - mark.size()) + " ";
    return ranges;
}

} // namespace

// ---- configurations rendered byte for byte, and accepted by nginx ----

TEST(nginx_configuration, golden_files)
{
    const std::string doc = folder("/usr/share/doc");
    struct
    {
        const char *name;
        std::string xml;
    } cases[] = {
        {"read_write",
         configuration(category("Music", {folder("/usr/share/doc", " readWriteAccess=\"true\"")}))},
        {"read_only", configuration(category("Music", {doc}))},
        {"hidden",
         configuration(category("Music", {doc, folder("/usr/include", " hidden=\"true\"")}))},
        {"empty_category", configuration(category("Music", {doc}) + category("Photos", {}))},
        {"dot_category",
         configuration(category(".private", {folder("/etc/ssl")}) + category("Music", {doc}))},
        {"several_categories",
         configuration(category("Documents", {folder("/usr/share/doc", " readWriteAccess=\"1\"")}) +
                       category("Music", {folder("/var/lib"), folder("/usr/lib"),
                                          folder("/nonexistent/Unplugged"),
                                          folder("/usr/local/lib", " readWriteAccess=\"true\"")}) +
                       category("Photos", {folder("/usr/share/nginx", " hidden=\"true\""), doc}))},
    };
    // When set and not empty, the expected files are overwritten with the current output just
    // before the comparison, which then passes. Only the check by nginx still tests anything in
    // such a run, so the changed files have to be read by a person.
    const char *update = std::getenv("VANTOR_UPDATE_GOLDEN_FILES");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nginx_folder nginx(std::string("golden_") + c.name);
        nginx.apply(c.xml, 8000);
        // The source folder variable has to be set, as a std::string cannot be made from the null
        // pointer getenv returns otherwise.
        const std::string golden = std::string(std::getenv("VANTOR_SOURCE_DIR")) +
                                   "/meshkeeper/tests/data/nginx/" + c.name + ".conf";
        if (update && *update)
            du::write_file(golden, nginx.text());
        EXPECT_EQ(du::read_file(golden), nginx.text());
        EXPECT_EQ("", nginx_test(nginx.prefix));
    }
}

TEST(nginx_configuration, hostile_names_stay_text)
{
    log_capture log;
    nginx_folder nginx("hostile");
    const std::string users = fresh_folder("hostile_users");
    // Each name holds characters with a meaning in nginx text: quotes that would close a word, ';'
    // and braces that would end a directive or open a block, '$' for variables, the escape
    // character, and a space and '#' that would split a word or start a comment.
    const std::vector<std::string> names = {"a\"b", "c;d", "{e}", "$f", "g\\h", "\"i", "j k#l"};
    std::string categories;
    for (const std::string &name : names) {
        fs::create_directories(users + name);
        du::write_file(users + name + "/file.txt", "in " + name);
        categories += category(name, {folder(users + name)});
    }
    // One newline sits in a category name and the other in a folder path, so both places are
    // tried. These account for the two refusals expected in the log below.
    fs::create_directories(users + "new\nline");
    categories += category("bad\nline", {folder(users + "a\"b")}) +
                  category("Fine", {folder(users + "new\nline")});
    // Not UTF-8: written straight into the text, as a client might.
    categories += "<Category name=\"bad \xff\">" + folder(users + "c;d") + "</Category>";
    const std::string xml = configuration(categories);
    settings_service check(nginx.prefix);
    ASSERT_FALSE(check.apply_remote_access_config(xml)); // the XML reader refuses it first
    // The category with the invalid byte was appended last, so cutting there removes it alone and
    // keeps the two entries with newlines.
    const std::string utf8_xml =
        configuration(categories.substr(0, categories.find("<Category name=\"bad \xff")));

    const std::uint16_t port = 8000;
    const auto shares = nginx.apply(utf8_xml, port);
    ASSERT_EQ(names.size(), shares.size());
    EXPECT_EQ(2u, count_of(log.text(), "Refused to serve shared folder"));

    // Read back, the text holds exactly the directives generated, each location
    // naming its folder's location as given.
    const std::string text = nginx.text();
    EXPECT_EQ(std::string::npos, text.find(users)); // only the links name the folders
    std::vector<directive> top;
    ASSERT_TRUE(nginx_reader(text).read(top)) << text;
    EXPECT_EQ(
        "load_module daemon worker_processes pid error_log events{worker_connections } "
        "http{include default_type access_log client_max_body_size client_body_temp_path "
        "proxy_temp_path fastcgi_temp_path uwsgi_temp_path scgi_temp_path dav_ext_lock_zone "
        "server{listen server_name allow deny " +
            [&] {
                // The first location is the listing at "/", followed by one per name. A name that
                // broke out of its quotes would add, drop or shift an entry here.
                std::string locations = "location{root dav_ext_methods limit_except{deny } } ";
                for (std::size_t i = 0; i < names.size(); ++i)
                    locations += "location{alias disable_symlinks set if{set } if{return } "
                                 "dav_ext_methods "
                                 "limit_except{deny } } ";
                return locations;
            }() +
            "} } ",
        shape(top));
    const directive *server = find(find(top, "http")->block, "server");
    std::vector<std::string> uris;
    for (const directive &d : server->block) {
        if (d.name == "location") {
            // A location with two arguments would mean a modifier and a path, so a single one
            // shows that a name such as "j k#l" was not split at its space.
            ASSERT_EQ(1u, d.args.size());
            uris.push_back(d.args[0]);
            if (d.args[0] != "/") {
                // With from=, nginx checks for links only in the part of the path after the given
                // prefix. The share's own link can therefore be followed, while links below it are
                // refused.
                EXPECT_EQ((std::vector<std::string>{"on", "from=$document_root"}),
                          find(d.block, "disable_symlinks")->args);
            }
        }
    }
    std::vector<std::string> expected{"/"};
    for (const auto &share : shares)
        expected.push_back(share.uri);
    EXPECT_EQ(expected, uris);
    // The sixth name given comes first among the shares, so their order is not that of the
    // configuration. The name appears twice, once for the category and once for the folder.
    EXPECT_EQ("/\"i/\"i/", shares[0].uri);
    EXPECT_EQ("", nginx_test(nginx.prefix));

    // And nginx serves each folder at exactly that location.
    nginx_server server_process(nginx.prefix, port);
    ASSERT_TRUE(server_process.ready()) << du::read_file(nginx.prefix + "logs/server.out");
    for (const auto &share : shares) {
        SCOPED_TRACE(share.uri);
        const answer got =
            request(phone_address, port, "GET", percent_encoded(share.uri + "file.txt"));
        EXPECT_EQ(200, got.status);
        // Each file holds the name of its own folder, so the body shows that no location leads to
        // another share's folder.
        EXPECT_EQ("in " + share.name, got.body);
    }
}

TEST(nginx_configuration, serving)
{
    nginx_folder nginx("serving");
    const std::string users = fresh_folder("users");
    for (const char *name : {"Songs", "Notes", "Hidden", "outside"})
        fs::create_directories(users + name);
    du::write_file(users + "Songs/song.txt", "la la");
    du::write_file(users + "Hidden/h.txt", "hidden");
    du::write_file(users + "outside/secret.txt", "secret");
    // The folder "outside" is not shared; these two links, one to a file and one to a folder, are
    // the only ways to it from within a share.
    fs::create_symlink(users + "outside/secret.txt", users + "Songs/secret.txt");
    fs::create_symlink(users + "outside", users + "Songs/elsewhere");

    // The port the service would choose, with the firewall letting nginx in on 8080.
    WinFwUtils::set_query(std::make_shared<scripted_firewall>(0, true, "8080"));
    // The firewall allows the single port 8080 and nothing holds it here, so it is the one answer
    // possible.
    const auto port = static_cast<std::uint16_t>(
        create_workstation_firewall_configuration("nginx", nginx_program)->get_port(0));
    // The query is shared by the whole process. It is reset before the assertion, which would
    // leave the function early on failure.
    WinFwUtils::set_query(nullptr);
    ASSERT_EQ(8080, port);
    nginx.apply(
        configuration(category("Music", {folder(users + "Songs"),
                                         folder(users + "Hidden", " hidden=\"true\"")}) +
                      category("Work", {folder(users + "Notes", " readWriteAccess=\"true\"")})),
        port);
    ASSERT_EQ("", nginx_test(nginx.prefix));
    nginx_server server(nginx.prefix, port);
    ASSERT_TRUE(server.ready()) << du::read_file(nginx.prefix + "logs/server.out");

    // A hidden folder answers normally when asked for by name; it is only missing from the listing
    // further down. The path with ".." is resolved by nginx to /outside/secret.txt before a
    // location is chosen, and no share lies there, hence 404.
    struct
    {
        const char *from;
        const char *method;
        const char *target;
        int status;
    } cases[] = {
        {phone_address, "GET", "/Music/Songs/song.txt", 200},
        {phone_address, "GET", "/Music/Hidden/h.txt", 200},
        // Links inside a share are not followed.
        {phone_address, "GET", "/Music/Songs/secret.txt", 403},
        {phone_address, "GET", "/Music/Songs/elsewhere/secret.txt", 404},
        {phone_address, "GET", "/Music/Songs/../../outside/secret.txt", 404},
        // Read-only shares and the listing take no changes.
        {phone_address, "PUT", "/Music/Songs/new.txt", 403},
        {phone_address, "DELETE", "/Music/Songs/song.txt", 403},
        {phone_address, "MKCOL", "/Music/Songs/sub/", 403},
        {phone_address, "PUT", "/Music/new.txt", 403},
        // Only the phones let in reach anything.
        {stranger_address, "GET", "/Music/Songs/song.txt", 403},
        {stranger_address, "PROPFIND", "/", 403},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.method + " " + c.target);
        EXPECT_EQ(c.status, request(c.from, port, c.method, c.target, "x").status);
    }
    EXPECT_EQ("la la", request(phone_address, port, "GET", "/Music/Songs/song.txt").body);
    // The status alone would not show that the refused DELETE and PUT left the disk untouched.
    EXPECT_TRUE(fs::exists(users + "Songs/song.txt"));
    EXPECT_FALSE(fs::exists(users + "Songs/new.txt"));

    // A read-write share takes files and folders.
    EXPECT_EQ(201, request(phone_address, port, "PUT", "/Work/Notes/todo.txt", "buy milk").status);
    EXPECT_EQ("buy milk", du::read_file(users + "Notes/todo.txt"));
    EXPECT_EQ(201, request(phone_address, port, "MKCOL", "/Work/Notes/sub/").status);
    EXPECT_TRUE(fs::is_directory(users + "Notes/sub"));
    EXPECT_EQ(204, request(phone_address, port, "DELETE", "/Work/Notes/todo.txt").status);
    EXPECT_FALSE(fs::exists(users + "Notes/todo.txt"));
    // Locks the folder made by the MKCOL above, so the order of these requests matters.
    const answer lock = request(phone_address, port, "LOCK", "/Work/Notes/sub/",
                                "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                                "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                                "</D:lockinfo>");
    EXPECT_EQ(200, lock.status);

    // Listings: the categories, then a category's folders without the hidden one.
    const answer root = request(phone_address, port, "PROPFIND", "/", "", "Depth: 1\r\n");
    EXPECT_EQ(207, root.status);
    EXPECT_NE(std::string::npos, root.body.find("<D:href>/Music/</D:href>"));
    EXPECT_NE(std::string::npos, root.body.find("<D:href>/Work/</D:href>"));
    const answer music = request(phone_address, port, "PROPFIND", "/Music/", "", "Depth: 1\r\n");
    EXPECT_EQ(207, music.status);
    EXPECT_NE(std::string::npos, music.body.find("<D:href>/Music/Songs/</D:href>"));
    // Searches for the bare name, so it would be found in a link as well as in a display name.
    EXPECT_EQ(std::string::npos, music.body.find("Hidden"));
    const answer songs =
        request(phone_address, port, "PROPFIND", "/Music/Songs/", "", "Depth: 1\r\n");
    EXPECT_EQ(207, songs.status);
    EXPECT_NE(std::string::npos, songs.body.find("<D:href>/Music/Songs/song.txt</D:href>"));
}

// ---- the port choice ----

class firewall_port : public ::testing::Test
{
protected:
    // Runs after a failed assertion too, so a scripted firewall does not leak into the next test.
    void TearDown() override { WinFwUtils::set_query(nullptr); }

    // Inside this fixture the name hides the configuration() that builds XML. The query is set
    // before the object is created so that the object meets the scripted answers.
    std::shared_ptr<workstation_firewall_configuration> configuration(const std::string &ports,
                                                                      fw_result status = 0)
    {
        WinFwUtils::set_query(std::make_shared<scripted_firewall>(status, true, ports));
        return create_workstation_firewall_configuration("nginx", nginx_program);
    }

    log_capture log{log_capture::with_channel};
};

TEST_F(firewall_port, ranges_from_the_firewall)
{
    const std::string channel = "workstation_firewall_configuration_win32: ";
    // Ports outside 4000-9000 are dropped, and a range reaching below is dropped whole:
    // "3000-5000" is not cut to 4000-5000. If nothing usable remains, the whole window is used. A
    // number too large to hold is skipped and the next one still counts. A reversed range is kept
    // but offers no port, so "8000-7000" alone gives 0, while adding 6000 gives 6000.
    struct
    {
        std::string ports;
        std::string ranges;
        std::uint32_t port; // nothing else holds a port here
        std::string line;
    } cases[] = {
        {"5000, 7000-7100", "5000-5000 7000-7100 ", 5000,
         "Disallow IP port less than 4000 for nginx"},
        {"80,443", "4000-9000 ", 4000, "Disallow IP port less than 4000 for nginx"},
        {"9500", "4000-9000 ", 4000, "Disallow IP port less than 4000 for nginx"},
        {"", "4000-9000 ", 4000, "Enable IP port range 4000-9000 for nginx"},
        {"6000-7000-8000", "4000-9000 ", 4000, "Invalid IP port range 6000-7000-8000"},
        {"6000-", "4000-9000 ", 4000, "Invalid IP port range 6000-"},
        {"3000-5000", "4000-9000 ", 4000, "Invalid IP port range 3000-5000"},
        {"*,5000", "4000-9000 ", 4000, "Enable IP port range 4000-9000 for nginx"},
        {"5000,5000", "5000-5000 ", 5000, "Enable IP port 5000 for nginx"},
        {"8000-7000", "8000-7000 ", 0, "Failed to find an IP port to use for nginx"},
        {"8000-7000,6000", "8000-7000 6000-6000 ", 6000, "Use IP port 6000 for nginx"},
        {"99999999999999999999,4500", "4500-4500 ", 4500, "Disallow IP port less than 4000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ports);
        // Without this the ranges of earlier cases would be counted again.
        log.clear();
        const auto firewall = configuration(c.ports);
        EXPECT_EQ(c.port, firewall->get_port(0));
        EXPECT_EQ(c.ranges, ranges_of(log.text()));
        EXPECT_NE(std::string::npos, log.text().find(channel + c.line)) << log.text();
    }
    // "*" ends the reading; later ports are not looked at.
    log.clear();
    configuration("*,5000");
    EXPECT_EQ(std::string::npos, log.text().find("5000"));

    // The firewall query failing, or the firewall off: the whole window.
    log.clear();
    // The scripted list names 5000, so getting 4000 shows that the list was ignored after the
    // failure.
    EXPECT_EQ(4000u, configuration("5000", 5)->get_port(0));
    EXPECT_NE(std::string::npos, log.text().find("1 " + channel +
                                                 "Failed to determine firewall enabled ports for "
                                                 "nginx. Will use a random port by default"));
    log.clear();
    WinFwUtils::set_query(std::make_shared<scripted_firewall>(0, false, "5000"));
    EXPECT_EQ(4000u, create_workstation_firewall_configuration("sip_manager", "")->get_port(0));
    EXPECT_EQ("4000-9000 ", ranges_of(log.text()));
    EXPECT_NE(std::string::npos, log.text().find("Use IP port 4000 for sip_manager"));
}

TEST_F(firewall_port, ports_held_by_sockets)
{
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto firewall = configuration("5000-5010");
    {
        port_holder ours(5000, false);
        ASSERT_TRUE(ours.holding());
        log.clear();
        // The process id tells get_port whose sockets count as its own. Port 5000 is held by this
        // process, so it is offered again for this id; for 0 it counts as taken and 5001 follows.
        EXPECT_EQ(5000u, firewall->get_port(pid));
        EXPECT_NE(std::string::npos, log.text().find("Reuse IP port 5000 for nginx"));
        EXPECT_EQ(5001u, firewall->get_port(0));
        EXPECT_NE(std::string::npos, log.text().find("Use IP port 5001 for nginx"));
    }
    {
        port_holder theirs(5000, true);
        ASSERT_TRUE(theirs.holding());
        EXPECT_EQ(5001u, firewall->get_port(pid));
        // Read anew on every call.
        port_holder next(5001, true);
        // With 5000 and 5001 held by children the answer moves to 5002. Leaving the block frees
        // both, and the same object returns to 5000 below.
        EXPECT_EQ(5002u, firewall->get_port(pid));
    }
    EXPECT_EQ(5000u, firewall->get_port(pid));

    const auto single = configuration("5000");
    port_holder theirs(5000, true);
    log.clear();
    // The only allowed port belongs to another process, and there is no fallback to the wider
    // window: 0 means no port was found.
    EXPECT_EQ(0u, single->get_port(pid));
    EXPECT_NE(std::string::npos, log.text().find("1 workstation_firewall_configuration_win32: "
                                                 "Failed to find an IP port to use for nginx"));
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Has to come before any test runs, as the requests and nginx use these addresses. The
    // loopback of a new namespace starts down, so it is brought up first. With nodad an address is
    // usable at once, without waiting for duplicate address detection.
    if (!make_private_network({
            {"link", "set", "lo", "up"},
            {"-6", "addr", "add", std::string(server_address) + "/128", "dev", "lo", "nodad"},
            {"-6", "addr", "add", std::string(phone_address) + "/128", "dev", "lo", "nodad"},
            {"-6", "addr", "add", std::string(stranger_address) + "/128", "dev", "lo", "nodad"},
        }))
        return 1;
    return RUN_ALL_TESTS();
}

/*
 * Runs cloudsim as a child process and talks to it over HTTPS. start() writes the seed, spawns the
 * program and learns its ports from the lines it prints; the URLs, and with them the requests to
 * cloudsim, depend on those ports. The control calls go through request() to paths under /cloudsim
 * on the oauth port, even those that steer the bridge, the SIP registrar or the relay. stop() ends
 * the process and is also what the destructor runs.
 */
#include "base/CloudSim.h"

#include "base/Programs.h"

#include <boost/property_tree/json_parser.hpp>

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

const SeedAccount alice{"alice@example.org", "alice-password-7", "ecoid-alice-0001", "Alice",
                        "Liddell"};
const SeedAccount bob{"bob@example.org", "bob-password-9", "ecoid-bob-0002", "Bob", "Builder"};

namespace {

std::string lower(std::string text)
{
    // tolower() is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Builds the JSON by joining strings without escaping, so the seed accounts must not contain
// quotes or backslashes. Nickname and username come from the first name in lower case: "Alice"
// gives "alice".
std::string seedJson()
{
    std::string json = "{\"accounts\": [";
    bool first = true;
    for (const SeedAccount *account : {&alice, &bob}) {
        json += std::string(first ? "" : ", ") + "{\"email\": \"" + account->email +
                "\", \"password\": \"" + account->password + "\", \"ecoid\": \"" + account->ecoid +
                "\", \"firstname\": \"" + account->firstname + "\", \"lastname\": \"" +
                account->lastname + "\", \"nickname\": \"" + lower(account->firstname) +
                "\", \"username\": \"" + lower(account->firstname) + "\"}";
        first = false;
    }
    return json + "]}";
}

// libcurl may call this several times for one body, so it appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
std::size_t collect(char *data, std::size_t size, std::size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

// Receives one header line per call, the status line included. The blank line that ends the
// headers becomes empty once its line end is stripped and is not stored.
std::size_t collectHeader(char *data, std::size_t size, std::size_t count, void *target)
{
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty())
        static_cast<std::vector<std::string> *>(target)->push_back(line);
    return size * count;
}

std::string formField(const std::string &name, const std::string &value)
{
    char *escaped = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    std::string field = name + "=" + (escaped ? escaped : "");
    curl_free(escaped);
    return field;
}

} // namespace

std::string HttpReply::header(const std::string &name) const
{
    // The colon is part of the comparison, so a longer name with the same beginning does not
    // match. For "Location: /x" the search for the value starts at index 9, skips the blank and
    // returns "/x".
    const std::string wanted = lower(name) + ":";
    for (const std::string &line : headers) {
        if (lower(line.substr(0, wanted.size())) == wanted) {
            const auto start = line.find_first_not_of(' ', wanted.size());
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

CloudSim::~CloudSim()
{
    stop();
}

bool CloudSim::start(const std::vector<std::string> &arguments)
{
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp() replaces the X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cloudsim.XXXXXX";
    if (!::mkdtemp(&pattern[0])) {
        error_ = "cannot make a folder for cloudsim";
        return false;
    }
    folder_ = pattern;
    ca_file_ = folder_ + "/ca.pem";
    log_file_ = folder_ + "/cloudsim.log";
    const std::string seed_file = folder_ + "/seed.json";
    std::ofstream(seed_file) << seedJson();

    std::vector<std::string> args = {programPath("cloudsim"), "--ca-out", ca_file_, "--seed",
                                     seed_file};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers refer into args, which must not change until posix_spawn has returned.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error goes to a file of its own, which log() reads, so the pipe carries standard
    // output alone and nobody has to drain the error text.
    posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Stored before the result is checked, so that stop() closes it after a failed spawn as well.
    stdout_fd_ = out[0];
    if (spawned != 0) {
        // posix_spawn leaves the pid unspecified on failure. Resetting it keeps stop() from
        // signalling an unrelated process.
        pid_ = -1;
        error_ = std::string("cannot start cloudsim: ") + std::strerror(spawned);
        return false;
    }

    // Waits for both "listening" lines.
    const std::regex listening(
        "cloudsim (oauth|bridge|sip|stun|relay) listening on \\S+ port (\\d+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string output;
    // Only the oauth and bridge ports end the loop. The sip, stun and relay ports are taken from
    // whatever lines have been read by then.
    while (oauth_port_ == 0 || bridge_port_ == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{stdout_fd_, POLLIN, 0};
        // The remaining time is tested first because a negative timeout would make poll() wait
        // without limit.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            error_ = "cloudsim did not start listening: " + output + log();
            return false;
        }
        char buffer[512];
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        // Zero means that the write end was closed, normally because the program exited; its log
        // then helps to explain why.
        if (n <= 0) {
            error_ = "cloudsim ended: " + output + log();
            return false;
        }
        output.append(buffer, static_cast<std::size_t>(n));
        // All text so far is searched again after each read, so a line whose beginning came in an
        // earlier read is still found. Setting a port twice to the same value does no harm.
        for (std::sregex_iterator it(output.begin(), output.end(), listening), end; it != end;
             ++it) {
            const auto port = static_cast<unsigned short>(std::stoi((*it)[2]));
            ((*it)[1] == "oauth"   ? oauth_port_
             : (*it)[1] == "sip"   ? sip_port_
             : (*it)[1] == "stun"  ? stun_port_
             : (*it)[1] == "relay" ? relay_port_
                                   : bridge_port_) = port;
        }
    }
    return true;
}

// Asks the process to end and blocks until it has. Both members are reset, so a second call, such
// as the destructor's, does nothing. The log file stays, and log() still works afterwards.
void CloudSim::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A signal arriving in the test process can interrupt waitpid(); without the retry the
        // child would remain a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

std::string CloudSim::oauthUrl() const
{
    return "https://localhost:" + std::to_string(oauth_port_);
}

std::string CloudSim::bridgeUrl() const
{
    return "https://localhost:" + std::to_string(bridge_port_) + "/korv-bridge";
}

// Reads the file anew on each call; a file that cannot be opened gives an empty string.
std::string CloudSim::log() const
{
    std::ifstream in(log_file_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Performs one blocking transfer on a fresh handle, so no cookies or connections carry over
// between calls. An HTTP error status still counts as transferred; status stays 0 when no answer
// came.
HttpReply CloudSim::request(const std::string &method, const std::string &url,
                            const std::string &body, const std::vector<std::string> &headers) const
{
    HttpReply reply;
    CURL *handle = curl_easy_init();
    if (!handle) {
        reply.error = "no handle";
        return reply;
    }
    curl_slist *list = nullptr;
    for (const std::string &line : headers)
        list = curl_slist_append(list, line.c_str());
    // Starts out empty, so that below an empty buffer means libcurl gave no detail and the general
    // text for the result code is used. After a success error therefore holds text too; test
    // transferred instead.
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the method word; setting the post fields is what makes
    // libcurl send a body. POST and PUT need that even with an empty one.
    if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        // libcurl does not copy this data, so body must live until the transfer is done. The size
        // set above lets it contain null bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L);
    // Keeps libcurl from using signals for its timeouts, which matters in tests with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(handle);
    reply.transferred = result == CURLE_OK;
    reply.error = errors[0] ? errors : curl_easy_strerror(result);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle only refers to the list, so it may be freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(handle);
    return reply;
}

namespace {

// A JSON answer as a tree; empty when it is none.
boost::property_tree::ptree jsonOf(const std::string &body)
{
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(body);
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::ptree_error &) {
    }
    return tree;
}

} // namespace

boost::property_tree::ptree CloudSim::state(bool forget) const
{
    // A failed request leaves the body empty, which jsonOf() turns into an empty tree.
    return jsonOf(request(forget ? "DELETE" : "GET", oauthUrl() + "/cloudsim/state").body);
}

bool CloudSim::addFaults(const std::string &json) const
{
    // Without an answer the status is 0, so a broken connection reads as false, just like a
    // refusal.
    return request("POST", oauthUrl() + "/cloudsim/faults", json).status == 200;
}

void CloudSim::clearFaults() const
{
    request("DELETE", oauthUrl() + "/cloudsim/faults");
}

bool CloudSim::changeAccount(const std::string &json) const
{
    return request("POST", oauthUrl() + "/cloudsim/accounts", json).status == 200;
}

bool CloudSim::staleNonces(unsigned count) const
{
    // Uses the same path as controlBridge(); a count of 3 posts {"stale_nonces": 3}.
    return request("POST", oauthUrl() + "/cloudsim/bridge",
                   "{\"stale_nonces\": " + std::to_string(count) + "}")
               .status == 200;
}

bool CloudSim::sipScript(const std::string &json) const
{
    return request("POST", oauthUrl() + "/cloudsim/sip", json).status == 200;
}

void CloudSim::clearSipScript() const
{
    request("DELETE", oauthUrl() + "/cloudsim/sip");
}

boost::property_tree::ptree CloudSim::sipBindings() const
{
    return jsonOf(request("GET", oauthUrl() + "/cloudsim/sip").body);
}

boost::property_tree::ptree CloudSim::relayCredentials(const std::string &name) const
{
    // The name goes into the JSON unescaped, so it must not contain quotes or backslashes.
    const HttpReply reply =
        request("POST", oauthUrl() + "/cloudsim/relay", "{\"name\": \"" + name + "\"}");
    // The body of any other status is dropped, so callers never mistake an error answer for
    // credentials.
    return reply.status == 200 ? jsonOf(reply.body) : boost::property_tree::ptree();
}

bool CloudSim::controlBridge(const std::string &json) const
{
    return request("POST", oauthUrl() + "/cloudsim/bridge", json).status == 200;
}

// Makes two requests: the first fetches the login page, whose session value ties the second, the
// filled-in form, to it. An empty result can mean that the page had no session or that the login
// was not answered with a 302.
std::string CloudSim::signInAsBrowser(const std::string &url, const std::string &headers,
                                      const std::string &body, const std::string &email,
                                      const std::string &password, bool cancel) const
{
    std::vector<std::string> lines;
    std::istringstream block(headers);
    // getline() splits at the line feed, so the carriage return of each CRLF is still there to
    // strip. Blank lines are skipped because they are not headers.
    for (std::string line; std::getline(block, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A browser sends its own User-Agent line; the profile's has no blank
        // after the colon and is handed on as it is.
        if (!line.empty())
            lines.push_back(line);
    }
    const HttpReply page = request("POST", url, body, lines);
    // The match holds iterators into page.body, so page must outlive its use in the form below.
    std::smatch session;
    if (!std::regex_search(page.body, session,
                           std::regex("name=\"session\" value=\"([A-Za-z0-9]+)\"")))
        return {};
    // Cancelling sends the credentials too; only the action field differs.
    const std::string form = formField("session", session[1]) + "&" + formField("login", email) +
                             "&" + formField("password", password) + "&" +
                             formField("action", cancel ? "cancel" : "login");
    const std::string action = url.substr(0, url.find("/authorize")) + "/authorize/login";
    const HttpReply landing =
        request("POST", action, form, {"Content-Type: application/x-www-form-urlencoded"});
    // request() leaves redirects alone, which is what makes the 302 and its Location visible here.
    return landing.status == 302 ? landing.header("Location") : std::string();
}

} // namespace testsupport

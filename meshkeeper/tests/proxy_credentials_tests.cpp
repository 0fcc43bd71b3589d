// Account requests through an authenticating proxy (the tests' web server
// fixture, tunnelling to the simulated cloud), each run as a fresh process with
// Meshkeeper's log folder: the prompt (a scripted stand-in, chosen by the
// environment), the credentials it gives, the ones stored for the proxy, and a
// log that never holds the password.
#include "account/proxy_credential_store.h"
#include "meshkeeper/cloud_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kUser = "proxyuser";
const char *const kPassword = "Pr0xy-s3cret-Zq";
// What the proxy takes instead once told to swap its passwords.
const char *const kOtherPassword = "An0ther-s3cret-Wv";

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

std::size_t lines_of(const std::string &path)
{
    const std::string text = read_text(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Starts argv with its standard output on a pipe; the pipe's read end.
pid_t spawn(const std::vector<std::string> &args, int &out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    return pid;
}

std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// The authenticating proxy of the web server fixture.
class auth_proxy
{
public:
    auth_proxy()
    {
        log_ = env("TMPDIR") + "/proxy.log";
        pid_ = spawn({"/usr/bin/python3",
                      env("VANTOR_SOURCE_DIR") + "/tessel/tests/fixtures/webservers.py", "proxy",
                      kUser, kPassword, log_, kOtherPassword},
                     out_);
        const std::string line = read_line(out_);
        if (line.rfind("PORT ", 0) == 0)
            address_ = "http://127.0.0.1:" + line.substr(5);
    }
    ~auth_proxy()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    const std::string &address() const { return address_; }
    std::string log() const { return read_text(log_); }

private:
    std::string log_;
    std::string address_;
    pid_t pid_ = -1;
    int out_ = -1;
};

class proxy_credentials_test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        proxy = new auth_proxy;
        test_display = env("DISPLAY");
        prompt_log = env("TMPDIR") + "/prompt.log";
        prompt_answer = env("TMPDIR") + "/prompt.answer";
    }
    static void TearDownTestSuite()
    {
        delete proxy;
        proxy = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        ASSERT_FALSE(proxy->address().empty());
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        ::setenv("https_proxy", proxy->address().c_str(), 1);
        ::setenv("http_proxy", proxy->address().c_str(), 1);
        ::setenv("DISPLAY", ":4711", 1); // the scripted prompt needs none
        ::setenv("VANTOR_CREDENTIAL_PROMPT",
                 (env("VANTOR_SOURCE_DIR") + "/meshkeeper/tests/data/scripted_prompt.py").c_str(),
                 1);
        ::setenv("SCRIPTED_PROMPT_LOG", prompt_log.c_str(), 1);
        ::setenv("SCRIPTED_PROMPT_ANSWER", prompt_answer.c_str(), 1);
        write_text(prompt_log, "");
        service = cloud->oauthUrl() + "/cloudsim/state";
        // The proxy as the settings' look-up gives it: host and port.
        proxy_text = proxy->address().substr(std::string("http://").size());
        target = "Vantor_p2p_" + proxy_text;
    }

    // Runs the fetching program over the URLs in one process: one
    // "<curl code> <response code>" line each.
    std::vector<std::string> fetch(const std::vector<std::string> &urls)
    {
        std::vector<std::string> args = {env("PROXY_FETCH")};
        args.insert(args.end(), urls.begin(), urls.end());
        int out = -1;
        const pid_t pid = spawn(args, out);
        std::vector<std::string> results;
        for (std::string line = read_line(out); !line.empty(); line = read_line(out))
            results.push_back(line);
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return results;
    }

    static auth_proxy *proxy;
    static std::string prompt_log;
    static std::string prompt_answer;
    static std::string test_display; // the run's display, when it has one
    std::string service;
    std::string proxy_text;
    std::string target;
};

auth_proxy *proxy_credentials_test::proxy = nullptr;
std::string proxy_credentials_test::prompt_log;
std::string proxy_credentials_test::prompt_answer;
std::string proxy_credentials_test::test_display;

std::string meshkeeper_logs()
{
    std::string text;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(env("XDG_DATA_HOME"), error), end;
         it != end; it.increment(error))
        if (it->path().extension() == ".log")
            text += read_text(it->path().string());
    return text;
}

} // namespace

TEST_F(proxy_credentials_test, TheProxysDemandLeadsToThePromptAndRememberedCredentials)
{
    const std::string ok = "0 200";
    const std::string cancelled = "42 0";

    // Cancelled: 42, with the prompt's caption and message.
    write_text(prompt_answer, "cancel\n");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{cancelled});
    ASSERT_EQ(lines_of(prompt_log), 1u);
    const std::string asked = read_text(prompt_log);
    EXPECT_NE(asked.find("\"--caption\", \"Vantor Device Connections\""), std::string::npos)
        << asked;
    EXPECT_NE(
        asked.find("\"The proxy server " + proxy_text + " requires a username and password.\""),
        std::string::npos)
        << asked;
    EXPECT_NE(meshkeeper_logs().find("Proxy credential callback aborted"), std::string::npos);

    // A malformed answer counts as cancelled.
    write_text(prompt_answer, "garbage\n");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{cancelled});

    // Answered without "remember": used for this process's requests, one prompt,
    // nothing stored.
    write_text(prompt_log, "");
    write_text(prompt_answer, std::string(kUser) + "\t" + kPassword + "\t0\n");
    EXPECT_EQ(fetch({service, service}), (std::vector<std::string>{ok, ok}));
    EXPECT_EQ(lines_of(prompt_log), 1u);
    proxy_credential_store::credential stored;
    EXPECT_FALSE(proxy_credential_store::read(target, stored));

    // With "remember": stored (sealed, mode 0600) once the proxy accepted it, and
    // a restarted process uses it without a prompt.
    write_text(prompt_log, "");
    write_text(prompt_answer, std::string(kUser) + "\t" + kPassword + "\t1\n");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{ok});
    EXPECT_EQ(lines_of(prompt_log), 1u);
    ASSERT_TRUE(proxy_credential_store::read(target, stored));
    EXPECT_EQ(stored.user, kUser);
    EXPECT_EQ(stored.password, kPassword);
    struct stat st;
    ASSERT_EQ(stat(proxy_credential_store::file_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(proxy_credential_store::file_path()).find(kPassword), std::string::npos);
    write_text(prompt_answer, "cancel\n");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{ok});
    EXPECT_EQ(lines_of(prompt_log), 1u);

    // A stored credential that the proxy rejects is deleted and the prompt shown.
    proxy_credential_store::credential wrong;
    wrong.user = kUser;
    wrong.password = "stale";
    ASSERT_TRUE(proxy_credential_store::write(target, wrong));
    write_text(prompt_answer, std::string(kUser) + "\t" + kPassword + "\t0\n");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{ok});
    EXPECT_EQ(lines_of(prompt_log), 2u);
    EXPECT_FALSE(proxy_credential_store::read(target, stored));

    // A wrong answer is asked again while the proxy rejects it, and is not kept.
    write_text(prompt_log, "");
    write_text(prompt_answer, std::string(kUser) + "\tnope\t1\ncancel\n");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{cancelled});
    EXPECT_EQ(lines_of(prompt_log), 2u);
    EXPECT_FALSE(proxy_credential_store::read(target, stored));

    // Neither the password nor the joined credential text reached a log line.
    const std::string logs = meshkeeper_logs();
    EXPECT_NE(logs.find("proxy_credentials_required.  using cached credentials."),
              std::string::npos);
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
    EXPECT_EQ(logs.find(std::string(kUser) + ":"), std::string::npos);
    EXPECT_NE(proxy->log().find("\"authorized\": true"), std::string::npos);
}

TEST_F(proxy_credentials_test, ARefusalOfWhatTheProcessHeldAsksWithTheStoredUserFilledIn)
{
    const std::string swap = "http://127.0.0.1:9/proxy/swap-passwords";
    proxy_credential_store::credential remembered;
    remembered.user = kUser;
    remembered.password = kPassword;
    ASSERT_TRUE(proxy_credential_store::write(target, remembered));

    // The stored credential is taken without a prompt; then the proxy's
    // password changes under the running process, which is refused with what it
    // held and asks with the stored user name filled in (not the password).
    write_text(prompt_answer, std::string(kUser) + "\t" + kOtherPassword + "\t0\n");
    EXPECT_EQ(fetch({service, swap, service}),
              (std::vector<std::string>{"0 200", "0 204", "0 200"}));
    EXPECT_EQ(lines_of(prompt_log), 1u);
    const std::string asked = read_text(prompt_log);
    EXPECT_NE(asked.find("\"--user-fd\", \"" + std::string(kUser) + "\""), std::string::npos)
        << asked;
    EXPECT_EQ(asked.find(kPassword), std::string::npos) << asked;
    // An answer not to remember leaves the stored credential as it was.
    proxy_credential_store::credential stored;
    EXPECT_TRUE(proxy_credential_store::read(target, stored));
    EXPECT_EQ(stored.password, kPassword);

    // With nothing stored, a prompt has nothing filled in.
    EXPECT_TRUE(proxy_credential_store::remove(target));
    write_text(prompt_log, "");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{"0 200"});
    EXPECT_EQ(lines_of(prompt_log), 1u);
    EXPECT_EQ(read_text(prompt_log).find("--user-fd"), std::string::npos);
    EXPECT_EQ(fetch({swap}), std::vector<std::string>{"0 204"});
}

TEST_F(proxy_credentials_test, OnlyATunnelsDemandAsksAndNoDisplayCancels)
{
    // The proxy's 407 to a plain request is the answer itself.
    write_text(prompt_answer, std::string(kUser) + "\t" + kPassword + "\t1\n");
    EXPECT_EQ(fetch({"http://127.0.0.1:9/plain"}), std::vector<std::string>{"0 407"});
    EXPECT_EQ(lines_of(prompt_log), 0u);

    // Without a display nothing is asked: cancelled.
    proxy_credential_store::remove(target);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(fetch({service}), std::vector<std::string>{"42 0"});
    EXPECT_EQ(lines_of(prompt_log), 0u);

    // Nor without the prompt program.
    ::setenv("DISPLAY", ":4711", 1);
    ::setenv("VANTOR_CREDENTIAL_PROMPT", "/nonexistent/credentialprompt", 1);
    EXPECT_EQ(fetch({service}), std::vector<std::string>{"42 0"});
}

namespace {

int xdotool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out = -1;
    const pid_t pid = spawn(argv, out);
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The real prompt on the test display, filled in through X input.
TEST_F(proxy_credentials_test, RealPromptAnswersThroughItsPipe)
{
    ASSERT_FALSE(test_display.empty());
    ::setenv("DISPLAY", test_display.c_str(), 1);
    ::setenv("VANTOR_CREDENTIAL_PROMPT", env("CREDENTIAL_PROMPT").c_str(), 1);
    proxy_credential_store::remove(target);

    int out = -1;
    const pid_t pid = spawn({env("PROXY_FETCH"), service}, out);
    ASSERT_EQ(xdotool({"search", "--sync", "--name", "Vantor Device Connections", "mousemove",
                       "--window", "%1", "40", "40"}),
              0);
    // The user name has the focus; then the password and "remember".
    EXPECT_EQ(xdotool({"type", "--delay", "20", kUser}), 0);
    EXPECT_EQ(xdotool({"key", "Tab"}), 0);
    EXPECT_EQ(xdotool({"type", "--delay", "20", kPassword}), 0);
    EXPECT_EQ(xdotool({"key", "Tab", "space", "Return"}), 0);
    EXPECT_EQ(read_line(out), "0 200");
    close(out);
    waitpid(pid, nullptr, 0);

    proxy_credential_store::credential stored;
    ASSERT_TRUE(proxy_credential_store::read(target, stored));
    EXPECT_EQ(stored.user, kUser);
    EXPECT_EQ(stored.password, kPassword);
    EXPECT_EQ(meshkeeper_logs().find(kPassword), std::string::npos);

    // Asked again after the proxy's password changed: the stored user name is
    // filled in and the password has the focus.
    const pid_t again = spawn(
        {env("PROXY_FETCH"), service, "http://127.0.0.1:9/proxy/swap-passwords", service}, out);
    ASSERT_EQ(xdotool({"search", "--sync", "--name", "Vantor Device Connections", "mousemove",
                       "--window", "%1", "40", "40"}),
              0);
    EXPECT_EQ(xdotool({"type", "--delay", "20", kOtherPassword}), 0);
    EXPECT_EQ(xdotool({"key", "Return"}), 0);
    EXPECT_EQ(read_line(out), "0 200");
    EXPECT_EQ(read_line(out), "0 204");
    EXPECT_EQ(read_line(out), "0 200");
    close(out);
    waitpid(again, nullptr, 0);
    EXPECT_NE(proxy->log().find("\"swapped\": true"), std::string::npos);
}

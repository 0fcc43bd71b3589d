// SIP accounts against Debian's kamailio as the registrar over TLS, so that our
// stack is not judged only by our own registrar: a configuration made per run
// (registrar, Digest with a password of the test, short expiries so that a
// refresh comes soon) and certificates from a test authority made per run. It
// runs in a network namespace of the test's own (made in main()), where kamailio
// is reached through a relay that counts the connections made to it.
#include "Certificates.h"
#include "base/Wait.h"
#include "base/private_network.h"
#include "meshkeeper/log_capture.h"
#include "sip/sip_account.h"
#include "sip/sip_stack.h"
#include "sip/stack_account_host.h"
#include "sip_test_support.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

// POSIX leaves the declaration of environ to the program; start() passes it on so that kamailio
// gets this process's environment.
extern char **environ;

using namespace zel::sip;

namespace {

// An absolute path, since posix_spawn, unlike posix_spawnp, does not search PATH.
const char kamailio_program[] = "/usr/sbin/kamailio";
// The domain of the account's id. kamailio challenges with $td, the domain of the To header, so
// the realm it asks for is this one and matches the realm of the credential in add().
const char realm[] = "sip.interop.test";
// The Digest user name. The configuration compares it with $aU, the whole user name of the
// credentials, and answers 403 for another one.
const char email[] = "carol@example.org";
// Written as it stands into a quoted string of kamailio.cfg, so a quote or backslash in it would
// break that configuration. The first test also searches our log for it.
const char password[] = "interop-Secret+7";

// Probes by really connecting. start() aims it at kamailio's own port, so these connections do not
// show in a relay's count.
bool listening(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Kept in a variable so that the descriptor is closed on both outcomes before returning.
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// kamailio in the foreground, its own process group, its log in a file.
class kamailio_server
{
public:
    // A failed ASSERT leaves a test at once; the destructor still ends the server then, and does
    // nothing if none was started.
    ~kamailio_server() { stop(); }

    // Writes the key, the certificate and both configurations, spawns kamailio and returns once
    // its port accepts connections. The folder is joined to file names without a separator, so it
    // must end in a slash. When the wait for the port fails, the process is still there and pid_
    // keeps it for stop().
    bool start(const std::string &folder, std::uint16_t port, const phonesim::KeyPair &identity,
               std::string &error)
    {
        const std::string key = folder + "server-key.pem";
        const std::string certificate = folder + "server-cert.pem";
        if (!phonesim::writeTextFile(key, identity.privateKeyPem, true) ||
            !phonesim::writeTextFile(certificate, identity.certificatePem, false)) {
            error = "cannot write the server's files";
            return false;
        }
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before kamailio reads it; the same holds for kamailio.cfg.
        std::ofstream(folder + "tls.cfg") << "[server:default]\n"
                                          << "method = TLSv1.2+\n"
                                          << "verify_certificate = no\n"
                                          << "require_certificate = no\n"
                                          << "private_key = " << key << "\n"
                                          << "certificate = " << certificate << "\n"
                                          << "[client:default]\n"
                                          << "verify_certificate = no\n";
        const std::string listen = "tls:127.0.0.1:" + std::to_string(port);
        // A REGISTER without valid credentials gets the challenge; the repeated one passes the
        // password check, then the check of the user name, and is saved. The name is compared
        // after the password because only then is it proven. Expiries are held between 5 and 20 s,
        // and db_mode 0 keeps the bindings in memory, so each server starts with none.
        std::ofstream(folder + "kamailio.cfg")
            << "#!KAMAILIO\n"
            << "debug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\n"
            << "auto_aliases=no\nalias=\"127.0.0.1:" << port << "\"\n"
            << "enable_tls=yes\nlisten=" << listen << "\n"
            << "loadmodule \"tls.so\"\nloadmodule \"kex.so\"\nloadmodule \"corex.so\"\n"
            << "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\n"
            << "loadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\n"
            << "loadmodule \"siputils.so\"\nloadmodule \"xlog.so\"\n"
            << "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
            << "loadmodule \"auth.so\"\n"
            << "modparam(\"tls\", \"config\", \"" << folder << "tls.cfg\")\n"
            << "modparam(\"usrloc\", \"db_mode\", 0)\n"
            << "modparam(\"registrar\", \"min_expires\", 5)\n"
            << "modparam(\"registrar\", \"max_expires\", 20)\n"
            << "request_route {\n"
            << "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many "
               "Hops\"); exit; }\n"
            << "  if (is_method(\"OPTIONS\")) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
            << "  loose_route();\n"
            << "  if (is_method(\"REGISTER\")) {\n"
            << "    if (!pv_www_authenticate(\"$td\", \"" << password << "\", \"0\")) {\n"
            << "      www_challenge(\"$td\", \"0\"); exit;\n"
            << "    }\n"
            << "    if ($aU != \"" << email
            << "\") { sl_send_reply(\"403\", \"Forbidden\"); "
               "exit; }\n"
            << "    consume_credentials();\n"
            << "    if (!save(\"location\")) { sl_reply_error(); }\n"
            << "    exit;\n"
            << "  }\n"
            << "  sl_send_reply(\"404\", \"Not here\");\n"
            << "}\n";

        const std::string cfg = folder + "kamailio.cfg";
        // -DD and -E keep kamailio in the foreground and writing to stderr, so pid_ stays the
        // process to signal and the log file gets its messages. -Y and -w put its runtime files
        // into the folder of the run.
        std::vector<std::string> args = {
            kamailio_program, "-f", cfg,    "-DD", "-E", "-m", "32", "-M", "4", "-Y",
            folder,           "-w", folder, "-a",  "no"};
        // These pointers lead into the strings of args, which must neither change nor go away
        // before the spawn.
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(&arg[0]);
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        log_file_ = folder + "kamailio.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptor 2 is redirected; log() reads the file back for failure messages.
        posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With group 0 the child leads a new group whose number is its own pid, which lets stop()
        // signal kamailio's worker processes along with it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned =
            ::posix_spawn(&pid_, kamailio_program, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            // After a failed spawn the value of pid_ is not specified; -1 keeps stop() from
            // signalling some other process.
            pid_ = -1;
            error = "cannot start kamailio";
            return false;
        }
        // A successful spawn only says that a process was made. A configuration kamailio rejects
        // shows here, as a wait that runs out, with its own log in the error.
        if (!testsupport::waitUntil([port] { return listening(port); })) {
            error = "kamailio is not listening: " + log();
            return false;
        }
        return true;
    }

    // Signals the whole group, then waits for the main process so that no zombie stays. A second
    // call finds pid_ at -1 and returns.
    void stop()
    {
        // Without this check the negated pid_ would be wrong as a target: -1 would become process
        // 1, and 0 would mean the test's own group.
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        // A signal arriving here interrupts waitpid without the child having ended, so that case
        // waits again.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    std::string log() const
    {
        std::string text;
        phonesim::readTextFile(log_file_, text);
        return text;
    }

private:
    // The main process and also its group; -1 while there is none.
    pid_t pid_ = -1;
    std::string log_file_;
};

// A TCP relay on loopback in front of a server, counting the connections made
// through it: how often a client tried the server.
class counting_relay
{
public:
    // Binds to port 0, so the kernel picks a free port, and reads it back with getsockname. The
    // socket listens before the constructor returns, so a client may connect to port() at once.
    explicit counting_relay(std::uint16_t target) : target_(target)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, as run() uses the listener set up above.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag is set first, the shutdown then wakes the blocked accept, and
    // the listener is closed only after the join, so that its number cannot be reused while the
    // thread still accepts on it.
    ~counting_relay()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Counts accepted connections, including one whose onward connection to the server fails.
    int connections() const { return connections_; }

private:
    // Accepts on one thread and gives each connection a pump thread of its own, so that a long
    // connection does not keep a new one from being counted.
    void run()
    {
        std::vector<std::thread> pumps;
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A connection that slips in while the relay stops is closed without being counted.
            if (client < 0 || stopping_) {
                if (client >= 0)
                    ::close(client);
                break;
            }
            ++connections_;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            // From here the pump owns both descriptors and closes them.
            pumps.emplace_back([client, server, this] { pump(client, server); });
        }
        // The pumps read stopping_, so they are joined before run() ends; the destructor's one
        // join thereby covers them too.
        for (auto &pump : pumps)
            pump.join();
    }
    // Copies bytes unchanged in both directions, so the TLS session runs from the client to
    // kamailio and the client sees kamailio's own certificate. When either side ends, both are
    // closed.
    void pump(int a, int b)
    {
        pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[8192];
        // The 200 ms limit makes an idle pump look at stopping_ again; on such a time-out no
        // revents are set and the loop below does nothing.
        while (!stopping_ && ::poll(ends, 2, 200) >= 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                // Zero is the peer's close, a negative value an error; a short write ends the
                // connection as well. With i = 0, data read from a goes to b, and the other way
                // round.
                const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
                done = got <= 0 ||
                       ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got;
            }
            if (done)
                break;
        }
        ::close(a);
        ::close(b);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    // Raised on the relay's thread and read by the test, hence atomic.
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A stack trusting the authority, with the expected names given, and one
// account registering at the server through its route.
struct interop_account
{
    // Declared before the stack, which may still report while it stops.
    std::atomic<int> results{0};
    // Counts a report only if the account is registered with a 200, so a refusal or the removal of
    // the binding raises results alone.
    std::atomic<int> successes{0};
    // The host is built on the stack and the account on the host. Members end in reverse order, so
    // each goes before what it refers to.
    sip_stack stack;
    std::unique_ptr<stack_account_host> host;
    // Made, asked and dropped in jobs posted to the stack, not directly from the test's thread.
    std::shared_ptr<sip_account> account;

    // Leaves the authority as cafile.pem in the folder that the stack is given for its
    // certificates.
    void start(const std::string &folder, const phonesim::KeyPair &authority,
               std::vector<std::string> expected_names)
    {
        ASSERT_TRUE(
            phonesim::writeTextFile(folder + "cafile.pem", authority.certificatePem, false));
        sip_stack_settings settings;
        settings.certificate_folder = folder;
        // With no names given, the certificate must fit the address connected to: the second test
        // gets an IP address mismatch that way, and a hostname mismatch when a name is expected.
        settings.server_names = std::move(expected_names);
        settings.port = unused_port();
        std::string error;
        ASSERT_TRUE(stack.start(settings, error)) << error;
        host = std::make_unique<stack_account_host>(stack, "127.0.0.1", settings.port);
        // The account is empty before add() has made it and after stop() has dropped it, so it is
        // checked before use.
        host->on_registration_state = [this](int) {
            ++results;
            if (account && account->is_registered() && account->last_registration_code() == 200)
                ++successes;
        };
    }

    // Returns once the registration has been begun; its result arrives later through
    // on_registration_state.
    void add(const std::string &server, unsigned retry_interval = 300)
    {
        sip_account_config config;
        // The @ of the e-mail is escaped twice, first to %40 and then to %2540, so that one
        // unescaping still leaves no bare @ in the user part.
        config.id = std::string("sip:carol%2540example.org@") + realm;
        config.registrar_uri = "sip:" + server + ";transport=tls";
        config.proxies = {"sip:" + server + ";transport=tls;lr"};
        config.contact_uri_parameters = ";pin=WS1";
        config.credentials = {sip_credential{realm, "digest", email, password, "token-text"}};
        config.retry_interval = retry_interval;
        std::promise<int> added;
        // The job takes local variables by reference; waiting for the future below keeps them
        // alive until it has run.
        stack.post([&] {
            account = std::make_shared<sip_account>(*host, 0, config, nullptr);
            const int status = account->initialize();
            // A failed initialize() is reported as it is and no registration is attempted.
            added.set_value(status != 0 ? status : account->set_registration(true));
        });
        ASSERT_EQ(0, added.get_future().get());
    }

    // Runs the job through the stack's queue and blocks for its result. That wait is what allows
    // the task to be captured by reference; an exception of the job comes out of get() here.
    template <typename job_type> auto run(job_type job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        stack.post([&task] { task(); });
        return result.get();
    }

    // The account is dropped first, in a posted job, since that needs a stack that still runs.
    void stop()
    {
        run([this] { account.reset(); });
        stack.stop();
    }
};

} // namespace

TEST(sip_interop, registers_with_kamailio_over_tls_and_refreshes)
{
    const std::string folder = fresh_folder("kamailio");
    // The same authority signs kamailio's certificate and is the one carol's stack trusts.
    const auto authority = phonesim::generateCertificateAuthority("interop test CA");
    // Reached by address: the certificate names it among its IP entries.
    const auto identity =
        phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"});
    ASSERT_TRUE(identity.valid());
    const std::uint16_t server_port = unused_port();
    kamailio_server kamailio;
    std::string error;
    ASSERT_TRUE(kamailio.start(folder, server_port, identity, error)) << error;

    // Declared before carol, so it outlives her stack and still takes the messages of its end.
    log_capture log;
    interop_account carol;
    carol.start(folder, authority, {});
    carol.add("127.0.0.1:" + std::to_string(server_port));
    // kamailio grants at most 20 s: the library refreshes before they run out.
    EXPECT_TRUE(testsupport::waitUntil([&] { return carol.successes >= 2; }))
        << kamailio.log() << log.text();

    // Reports of this removal do not raise successes. The wait below lets the removal finish
    // before the account is dropped.
    carol.run([&] { carol.account->set_registration(false); });
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return carol.run([&] { return !carol.account->has_registration_client(); }); }));
    carol.stop();

    // Neither the password nor a digest answer reaches our log.
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find(password));
    // The form in which a Digest answer stands in an Authorization header.
    EXPECT_EQ(std::string::npos, text.find("response=\""));
    // This mark must be there, so the two searches above cannot pass merely because the log is
    // empty.
    EXPECT_NE(std::string::npos, text.find("[----------]"));
}

// kamailio showing certificates the stack must refuse, or one it must take:
// each refusal comes at once as a failure of the transport, over the one
// connection made, and the account is not registered.
TEST(sip_interop, certificates_kamailio_shows_are_checked_by_name_and_address)
{
    // One authority for all cases: each chain verifies, and only the name or address can be the
    // reason for a refusal.
    const auto authority = phonesim::generateCertificateAuthority("interop test CA");
    const struct
    {
        const char *name;
        phonesim::KeyPair identity;
        std::vector<std::string> expected;
        const char *refusal; // nullptr: registered
    } cases[] = {
        {"the expected name points elsewhere",
         phonesim::generateSignedBy(authority, "sip.interop.test",
                                    {"sip.interop.test", "127.0.0.1"}),
         {"other.example"},
         "hostname mismatch"},
        {"an address certificate reached by address",
         phonesim::generateSignedBy(authority, "kamailio", {"127.0.0.1"}),
         {},
         nullptr},
        {"the certificate of another server",
         phonesim::generateSignedBy(authority, "elsewhere.test", {"elsewhere.test"}),
         {},
         "IP address mismatch"},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = fresh_folder("kamailio-checked-" + std::to_string(index++));
        const std::uint16_t server_port = unused_port();
        kamailio_server kamailio;
        std::string error;
        ASSERT_TRUE(kamailio.start(folder, server_port, c.identity, error)) << error;
        // Made after the server listens, so the probes of start() went past it and only the
        // account's connections count.
        counting_relay relay(server_port);

        log_capture log;
        interop_account carol;
        carol.start(folder, authority, c.expected);
        const auto started = std::chrono::steady_clock::now();
        // No retry: a refused server is tried once.
        carol.add("127.0.0.1:" + std::to_string(relay.port()), 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return carol.results > 0; })) << log.text();
        const auto took = std::chrono::steady_clock::now() - started;
        // Both values are read in one job, so they belong to the same moment.
        const auto outcome = carol.run([&] {
            return std::make_pair(carol.account->is_registered(),
                                  carol.account->last_registration_code());
        });
        if (c.refusal == nullptr) {
            EXPECT_TRUE(outcome.first) << kamailio.log() << log.text();
            EXPECT_EQ(200, outcome.second);
            carol.stop();
            continue;
        }
        // Long before the transaction's time-out (32 s), which a refusal
        // used to wait for.
        std::cout << "[ refused after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms ]"
                  << std::endl;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_FALSE(outcome.first);
        // The code given for a failure of the transport; no SIP answer was received.
        EXPECT_EQ(503, outcome.second);
        // Stopped before counting, so that no further attempt can follow the check.
        carol.stop();
        EXPECT_EQ(1, relay.connections());
        const std::string text = log.text();
        EXPECT_NE(std::string::npos,
                  text.find(std::string("SIP registration error: server certificate refused: ") +
                            c.refusal))
            << text;
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Loopback is down in a new network namespace, and everything here talks over 127.0.0.1. If
    // the namespace cannot be made, the tests do not run on the host's network instead.
    if (!make_private_network({{"link", "set", "lo", "up"}}))
        return 1;
    return RUN_ALL_TESTS();
}

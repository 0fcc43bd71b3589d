// A SIP account registering with Debian's kamailio over TLS on loopback (a
// configuration made per run: registrar, Digest with a password of the test,
// short expiries so that a refresh comes soon), so that our stack is not judged
// only by our own registrar.
#include "Certificates.h"
#include "log_capture.h"
#include "sip/sip_account.h"
#include "sip/sip_stack.h"
#include "sip/stack_account_host.h"
#include "sip_test_support.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>

extern char **environ;

using namespace zel::sip;

namespace {

const char kamailio_program[] = "/usr/sbin/kamailio";
const char realm[] = "sip.interop.test";
const char email[] = "carol@example.org";
const char password[] = "interop-Secret+7";

bool listening(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// kamailio in the foreground, its own process group, its log in a file.
class kamailio_server
{
public:
    ~kamailio_server() { stop(); }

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
        std::ofstream(folder + "tls.cfg") << "[server:default]\n"
                                          << "method = TLSv1.2+\n"
                                          << "verify_certificate = no\n"
                                          << "require_certificate = no\n"
                                          << "private_key = " << key << "\n"
                                          << "certificate = " << certificate << "\n"
                                          << "[client:default]\n"
                                          << "verify_certificate = no\n";
        const std::string listen = "tls:127.0.0.1:" + std::to_string(port);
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
        std::vector<std::string> args = {
            kamailio_program, "-f", cfg,    "-DD", "-E", "-m", "32", "-M", "4", "-Y",
            folder,           "-w", folder, "-a",  "no"};
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        log_file_ = folder + "kamailio.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned =
            ::posix_spawn(&pid_, kamailio_program, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            pid_ = -1;
            error = "cannot start kamailio";
            return false;
        }
        if (!wait_until([port] { return listening(port); })) {
            error = "kamailio is not listening: " + log();
            return false;
        }
        return true;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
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
    pid_t pid_ = -1;
    std::string log_file_;
};

TEST(sip_interop, registers_with_kamailio_over_tls_and_refreshes)
{
    const std::string folder = fresh_folder("kamailio");
    const auto authority = phonesim::generateCertificateAuthority("interop test CA");
    const auto identity =
        phonesim::generateSignedBy(authority, "localhost", {"localhost", "127.0.0.1"});
    ASSERT_TRUE(identity.valid());
    const std::uint16_t server_port = unused_port();
    kamailio_server kamailio;
    std::string error;
    ASSERT_TRUE(kamailio.start(folder, server_port, identity, error)) << error;

    log_capture log;
    ASSERT_TRUE(phonesim::writeTextFile(folder + "cafile.pem", authority.certificatePem, false));
    sip_stack stack;
    sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.server_names = {"127.0.0.1"};
    settings.port = unused_port();
    ASSERT_TRUE(stack.start(settings, error)) << error;
    stack_account_host host(stack, "127.0.0.1", settings.port);
    std::atomic<int> successes{0};
    std::shared_ptr<sip_account> account;
    host.on_registration_state = [&](int) {
        if (account && account->is_registered() && account->last_registration_code() == 200)
            ++successes;
    };

    const std::string server = "127.0.0.1:" + std::to_string(server_port);
    sip_account_config config;
    config.id = std::string("sip:carol%2540example.org@") + realm;
    config.registrar_uri = "sip:" + server + ";transport=tls";
    config.proxies = {"sip:" + server + ";transport=tls;lr"};
    config.contact_uri_parameters = ";pin=WS1";
    config.credentials = {sip_credential{realm, "digest", email, password, "token-text"}};
    std::promise<int> added;
    stack.post([&] {
        account = std::make_shared<sip_account>(host, 0, config, nullptr);
        const int status = account->initialize();
        added.set_value(status != 0 ? status : account->set_registration(true));
    });
    ASSERT_EQ(0, added.get_future().get());
    // kamailio grants at most 20 s: the library refreshes before they run out.
    EXPECT_TRUE(wait_until([&] { return successes >= 2; })) << kamailio.log() << log.text();

    std::promise<void> removed;
    stack.post([&] {
        account->set_registration(false);
        removed.set_value();
    });
    removed.get_future().get();
    EXPECT_TRUE(wait_until([&] {
        std::promise<bool> gone;
        stack.post([&] { gone.set_value(!account->has_registration_client()); });
        return gone.get_future().get();
    }));
    std::promise<void> released;
    stack.post([&] {
        account.reset();
        released.set_value();
    });
    released.get_future().get();
    stack.stop();

    // Neither the password nor a digest answer reaches our log.
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find(password));
    EXPECT_EQ(std::string::npos, text.find("response=\""));
    EXPECT_NE(std::string::npos, text.find("[----------]"));
}

} // namespace

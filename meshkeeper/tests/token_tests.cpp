// The principal's protected token: the per-user key file, the sealed form, its
// failures and the fallback to the older plain value, across processes.
#include "configuration/data_protection.h"
#include "configuration/vexid_principal_configuration.h"
#include "devedaz_utility/devedaz_utility.h"
#include "meshkeeper/configuration_fixture.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using lines = std::vector<std::string>;

const std::string hash_a(40, 'a');
const char token[] = "secret-token-4711";
const char older_token[] = "older-plain-token";
const std::string principal_key = "SOFTWARE\\Zelwerk\\VantorId\\" + hash_a;
// Both prefixes stop after "0x", so the tests match the message whatever error code follows.
const std::string decrypt_failure =
    "1 global: Unable to decrypt data for \"etoken\". Error: [CryptUnprotectData] [0x";
const std::string encrypt_failure =
    "1 global: Unable to encrypt data for \"etoken\". Error: [CryptProtectData] [0x";

// A started helper. A pid of -1 means it did not start; out is the read end of its output pipe,
// which finish_helper closes.
struct helper_run
{
    pid_t pid = -1;
    int out = -1;
};

// Starts the helper program with its output on a pipe.
helper_run start_helper(const std::vector<std::string> &args)
{
    helper_run run;
    int fds[2];
    // Close-on-exec keeps helpers that run side by side from inheriting each other's pipe ends; a
    // stray write end would hold back the end of file that finish_helper reads up to. The copy
    // that dup2 makes as descriptor 1 does not carry the flag, so the helper keeps its output.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char *> argv;
    const std::string program = std::getenv("MESHKEEPER_TOKEN_HELPER");
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // posix_spawn reports failure by its return value and may leave pid unspecified, so pid is set
    // back to -1.
    if (posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    run.out = fds[0];
    return run;
}

// Waits for the helper; its exit status and output.
std::pair<int, std::string> finish_helper(helper_run run)
{
    std::string output;
    char buffer[256];
    // Reads to the end of file before waiting for the process, since a helper with a full pipe
    // could not exit. If the pipe was not made, out is -1, read fails and the loop ends.
    for (ssize_t n; (n = ::read(run.out, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(run.out);
    int status = -1;
    if (run.pid > 0)
        ::waitpid(run.pid, &status, 0);
    // Without a process status is still -1; its low seven bits are not zero, so WIFEXITED is false
    // and the result is -1, which no exit status can equal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::pair<int, std::string> run_helper(const std::vector<std::string> &args)
{
    return finish_helper(start_helper(args));
}

std::string key_file()
{
    return data_protection::key_file_path();
}

// Writes a key file of fixed content, 1, 8, 15 and so on, with the size and mode a case needs. The
// mode is set by chmod after writing, so the umask has no say in it.
void write_key_file(const std::string &path, std::size_t size, mode_t mode)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(zel::devedaz_utility::write_file(path, bytes));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

class ProtectedToken : public configuration_test
{
protected:
    void SetUp() override
    {
        // The InstanceGUID has to be there before a token is sealed, because sealed values are
        // bound to it.
        configuration_test::SetUp();
        set_instance_guid("{11111111-2222-3333-4444-555555555555}");
        principal = vexid_principal_configuration::create(hash_a, login_type_oauth);
        ASSERT_TRUE(principal);
    }

    void TearDown() override
    {
        // Whatever happened, the clear token never reached the log.
        EXPECT_EQ(0u, count_of(log.text(), token));
        EXPECT_EQ(0u, count_of(log.text(), older_token));
    }

    std::shared_ptr<vexid_principal_configuration> principal;
};

} // namespace

TEST_F(ProtectedToken, SetInOneProcessReadInAnother)
{
    // The principal was created in SetUp, before the helper wrote, so the read below must fetch
    // the stored value and not one remembered from creation.
    ASSERT_EQ(0, run_helper({"set", hash_a, token}).first);
    EXPECT_EQ(token, principal->get_token());

    // The key file: 32 bytes of this user, mode 0600, in a folder of mode 0700.
    struct stat st;
    // lstat does not follow links, so a symbolic link to a good file would fail the regular file
    // check.
    ASSERT_EQ(0, ::lstat(key_file().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
    EXPECT_EQ(::geteuid(), st.st_uid);
    ASSERT_EQ(0, ::stat(meshkeeper_folder().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // The stored form: version, nonce, cipher text and tag; no clear text.
    const auto sealed = get_bytes(principal_key, "etoken");
    // For the 17 characters of the token this is 1 + 12 + 17 + 16 = 46 bytes; sizeof also counts
    // the terminating zero, hence the - 1.
    ASSERT_EQ(1 + 12 + sizeof token - 1 + 16, sealed.size());
    EXPECT_EQ(1, sealed[0]);
    const std::string stored =
        zel::devedaz_utility::read_file(key_folder(principal_key) + "/etoken.value");
    // The value file may hold bytes as text or as hex digits, so the token is searched for in both
    // spellings.
    std::string hex;
    zel::devedaz_utility::hex_string(reinterpret_cast<const unsigned char *>(token),
                                     sizeof token - 1, hex);
    EXPECT_EQ(std::string::npos, stored.find(token));
    EXPECT_EQ(std::string::npos, stored.find(hex));

    // Each sealing draws a fresh nonce.
    principal->set_token(token);
    EXPECT_NE(sealed, get_bytes(principal_key, "etoken"));

    principal->set_token("second token");
    EXPECT_EQ((std::pair<int, std::string>{0, "second token"}), run_helper({"get", hash_a}));
    principal->set_token("");
    EXPECT_EQ("", principal->get_token());
}

TEST_F(ProtectedToken, ProcessesRacingToMakeTheKeyEndWithOne)
{
    std::vector<std::string> hashes;
    std::vector<helper_run> runs;
    // Ten helpers are started without waiting for one another. Each has its own principal, so what
    // they compete for is the making of the one key file.
    for (char c : std::string("0123456789")) {
        hashes.push_back(std::string(40, c));
        runs.push_back(start_helper({"set", hashes.back(), std::string(token) + c}));
    }
    for (auto &run : runs)
        EXPECT_EQ(0, finish_helper(run).first);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        const auto other = vexid_principal_configuration::create(hashes[i], login_type_oauth);
        // All ten tokens must open with the key that is left. A helper that had sealed under a key
        // which was then replaced would show up here as an empty or wrong token.
        EXPECT_EQ(std::string(token) + hashes[i][0], other->get_token());
    }
    EXPECT_EQ(0u, count_of(log.text(), "Unable to decrypt"));
    // No temporary key files left behind.
    std::size_t files = 0;
    // rfind with position 0 tests for a prefix, and its outcome adds 0 or 1, so temporary files
    // whose names begin with the key file's name are counted too.
    for (boost::filesystem::directory_iterator it(meshkeeper_folder()), end; it != end; ++it)
        files += it->path().filename().string().rfind("data_protection.key", 0) == 0;
    EXPECT_EQ(1u, files);
}

TEST_F(ProtectedToken, OlderPlainTokenMovesIntoTheProtectedValue)
{
    put_string(principal_key, "token", older_token);
    // Reading is what moves the token: the plain value is sealed as etoken and then deleted. The
    // second read must find the sealed one and log nothing.
    EXPECT_EQ(older_token, principal->get_token());
    EXPECT_FALSE(has_value(principal_key, "token"));
    EXPECT_TRUE(has_value(principal_key, "etoken"));
    log.clear();
    EXPECT_EQ(older_token, principal->get_token());
    EXPECT_EQ(lines{}, log.lines());

    // Setting a token drops an older plain one.
    put_string(principal_key, "token", older_token);
    principal->set_token(token);
    EXPECT_FALSE(has_value(principal_key, "token"));
    EXPECT_EQ(token, principal->get_token());
}

TEST_F(ProtectedToken, AnUnreadableTokenIsDroppedForTheOlderValue)
{
    // Gives a function that flips the lowest bit of one stored byte. In the 46 sealed bytes
    // position 0 is the version, 5 lies in the nonce (1 to 12) and 13 is the first byte of cipher
    // text; 1000 is past the end and falls on the last byte, 45, in the tag.
    const auto flip = [](std::size_t position) {
        return [position] {
            auto sealed = get_bytes(principal_key, "etoken");
            sealed[position < sealed.size() ? position : sealed.size() - 1] ^= 0x01;
            put_bytes(principal_key, "etoken", sealed);
        };
    };
    // Each case spoils the sealed token or something it depends on; older_value says whether a
    // plain token lies beside it to fall back on.
    const struct
    {
        const char *what;
        std::function<void()> damage;
        bool older_value;
    } cases[] = {
        {"another key file",
         [] {
             // The new file is acceptable in size, mode and owner, so the failure comes from the
             // wrong key and not from a refused file.
             ASSERT_EQ(0, ::unlink(key_file().c_str()));
             write_key_file(key_file(), 32, 0600);
         },
         true},
        {"another InstanceGUID", [] { set_instance_guid("{other}"); }, true},
        {"InstanceGUID removed",
         [] {
             RegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper", false, KEY_READ_WRITE);
             ASSERT_TRUE(key.DeleteValue("InstanceGUID"));
         },
         false},
        {"version byte", flip(0), true},
        {"nonce", flip(5), false},
        {"cipher text", flip(13), true},
        {"tag", flip(1000), false},
        {"truncated",
         [] {
             auto sealed = get_bytes(principal_key, "etoken");
             // 20 bytes cannot hold even the 1 + 12 + 16 = 29 that version, nonce and tag take up.
             sealed.resize(20);
             put_bytes(principal_key, "etoken", sealed);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous case did to the key file and the InstanceGUID, so that
        // set_token seals under a good key again.
        boost::filesystem::remove(key_file());
        set_instance_guid("{11111111-2222-3333-4444-555555555555}");
        principal->set_token(token);
        // The plain value has to be put after set_token, which would otherwise delete it.
        if (c.older_value)
            put_string(principal_key, "token", older_token);
        c.damage();
        log.clear();
        EXPECT_EQ(c.older_value ? older_token : "", principal->get_token());
        EXPECT_EQ(1u, count_of(log.text(), decrypt_failure));
        EXPECT_FALSE(has_value(principal_key, "token"));
        // The older value, when there was one, is now protected under the
        // current key; otherwise nothing is left.
        EXPECT_EQ(c.older_value, has_value(principal_key, "etoken"));
        // The first read dropped or replaced the damaged value, so a second one must give the same
        // answer without a further failure in the log.
        log.clear();
        EXPECT_EQ(c.older_value ? older_token : "", principal->get_token());
        EXPECT_EQ(0u, count_of(log.text(), "Unable to decrypt data"));
    }
}

TEST_F(ProtectedToken, WithoutInstanceGuidTheTokenIsBoundToItsAbsence)
{
    RegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper", false, KEY_READ_WRITE);
    ASSERT_TRUE(key.DeleteValue("InstanceGUID"));
    // Sealing works without the GUID but says so in the log once. As its absence is part of the
    // binding, a GUID written later makes the token unreadable, and reading then drops it.
    principal->set_token(token);
    EXPECT_EQ(1u, count_of(log.text(), "1 global: InstanceGUID value not found\n"));
    EXPECT_EQ(token, principal->get_token());

    set_instance_guid("{written-by-the-installation}");
    log.clear();
    EXPECT_EQ("", principal->get_token());
    EXPECT_EQ(1u, count_of(log.text(), decrypt_failure));
    EXPECT_FALSE(has_value(principal_key, "etoken"));
}

TEST_F(ProtectedToken, KeyFilesThatAreNotPrivateAreRefused)
{
    const std::string elsewhere = env("TMPDIR") + "/elsewhere.key";
    // Each case makes a key file with one property wrong; needs_root marks the case whose chown
    // takes privileges.
    const struct
    {
        const char *what;
        std::function<void()> make;
        bool needs_root;
    } cases[] = {
        {"mode 0644", [] { write_key_file(key_file(), 32, 0644); }, false},
        {"mode 0400", [] { write_key_file(key_file(), 32, 0400); }, false},
        {"symbolic link",
         [&] {
             // The target has the right size and mode, so the link itself is the one reason to
             // refuse it.
             write_key_file(elsewhere, 32, 0600);
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), key_file().c_str()));
         },
         false},
        {"another owner",
         [] {
             write_key_file(key_file(), 32, 0600);
             ASSERT_EQ(0, ::chown(key_file().c_str(), 65534, 65534));
         },
         true},
        {"31 bytes", [] { write_key_file(key_file(), 31, 0600); }, false},
        {"a folder", [] { boost::filesystem::create_directories(key_file()); }, false},
        {"a named pipe", [] { ASSERT_EQ(0, ::mkfifo(key_file().c_str(), 0600)); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0)
            continue;
        // A previous case may have left a folder at this path, which remove_all handles as well as
        // a file.
        boost::filesystem::remove_all(key_file());
        boost::filesystem::remove(elsewhere);
        // Seals with a good key first, so that the read below has a value it must fail to open and
        // then drop.
        principal->set_token(token);
        ASSERT_TRUE(has_value(principal_key, "etoken"));
        boost::filesystem::remove(key_file());
        c.make();

        log.clear();
        EXPECT_EQ("", principal->get_token());
        EXPECT_EQ(1u, count_of(log.text(), decrypt_failure));
        EXPECT_FALSE(has_value(principal_key, "etoken"));
        log.clear();
        // With no usable key nothing is stored, neither the new token nor an unprotected copy
        // under etoken.
        principal->set_token(token);
        EXPECT_EQ(1u, count_of(log.text(), encrypt_failure));
        EXPECT_FALSE(has_value(principal_key, "etoken"));
        // The refused file is left as it was found.
        struct stat st;
        EXPECT_EQ(0, ::lstat(key_file().c_str(), &st));
    }
}

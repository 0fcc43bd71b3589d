// The stored proxy credentials: entries by target, sealed in a 0600 file that
// a damaged or foreign file never breaks.
#include "account/proxy_credential_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace store = proxy_credential_store;

namespace {

store::credential make(const std::string &user, const std::string &password)
{
    store::credential c;
    c.user = user;
    c.password = password;
    return c;
}

} // namespace

TEST(ProxyCredentialStore, EntriesByTargetSealedInAPrivateFile)
{
    ::unlink(store::file_path().c_str());
    store::credential out;
    // With no file yet, reading and removing both report that there is no such entry.
    EXPECT_FALSE(store::read("Vantor_p2p_a:1", out));
    EXPECT_FALSE(store::remove("Vantor_p2p_a:1"));

    // Any bytes survive, separators included.
    const std::string odd = std::string("p w\n\t:\0x", 8);
    // The odd password is given with its length of 8, because it holds a zero byte that would
    // otherwise end it after six characters. It also contains a newline, a tab and a colon.
    ASSERT_TRUE(store::write("Vantor_p2p_a:1", make("alice", odd)));
    ASSERT_TRUE(store::write("Vantor_p2p_b:2", make("", "second")));
    // A second write for the same target replaces the user and the password together. The odd
    // password is written back afterwards, so that it is what the read below returns.
    ASSERT_TRUE(store::write("Vantor_p2p_a:1", make("alice2", "third")));
    ASSERT_TRUE(store::read("Vantor_p2p_a:1", out));
    EXPECT_EQ(out.user, "alice2");
    EXPECT_EQ(out.password, "third");
    ASSERT_TRUE(store::write("Vantor_p2p_a:1", make("alice", odd)));
    ASSERT_TRUE(store::read("Vantor_p2p_a:1", out));
    EXPECT_EQ(out.password, odd);

    struct stat st;
    ASSERT_EQ(::stat(store::file_path().c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(store::file_path(), std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // Both texts belong to entries stored at this moment, so finding either would mean the file
    // holds them in the open.
    EXPECT_EQ(sealed.find("second"), std::string::npos);
    EXPECT_EQ(sealed.find("alice"), std::string::npos);

    // Removing one target must leave the other entry readable.
    EXPECT_TRUE(store::remove("Vantor_p2p_a:1"));
    EXPECT_FALSE(store::read("Vantor_p2p_a:1", out));
    ASSERT_TRUE(store::read("Vantor_p2p_b:2", out));
    EXPECT_EQ(out.password, "second");
}

TEST(ProxyCredentialStore, ADamagedOrForeignFileReadsAsEmptyAndIsReplaced)
{
    const std::string path = store::file_path();
    store::credential out;
    const struct
    {
        const char *what;
        std::string bytes;
    } damaged[] = {{"garbage", "not sealed at all"},
                   {"empty", ""},
                   {"oversized", std::string(70 * 1024, 'x')}};
    for (const auto &d : damaged) {
        ::unlink(path.c_str());
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the store reads it.
        std::ofstream(path, std::ios::binary) << d.bytes;
        EXPECT_FALSE(store::read("Vantor_p2p_a:1", out)) << d.what;
        EXPECT_FALSE(store::remove("Vantor_p2p_a:1")) << d.what;
        // Writing must succeed over the damaged file and leave one that reads back.
        ASSERT_TRUE(store::write("Vantor_p2p_a:1", make("u", "p"))) << d.what;
        EXPECT_TRUE(store::read("Vantor_p2p_a:1", out)) << d.what;
    }

    // A symbolic link in its place is not followed.
    ::unlink(path.c_str());
    const std::string elsewhere = path + ".elsewhere";
    // A valid store is moved away and linked to from its old place. It would read well if the link
    // were followed, so the false below can only come from refusing the link.
    ASSERT_TRUE(store::write("Vantor_p2p_a:1", make("u", "p")));
    ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_FALSE(store::read("Vantor_p2p_a:1", out));
    ::unlink(path.c_str());
    ::unlink(elsewhere.c_str());
}

/*
 * Checks the utility functions by their visible results: encodings, text and URL helpers, files
 * and folders, AES, addresses tied to a certificate, and system texts. Tests that write to disk
 * work in a fresh directory of their own. Two things are shared by the whole process: the AES
 * passphrase, which one test changes and then puts back, and the environment, where XDG_DATA_HOME
 * must be set before the folder test runs. Where a function hashes its input, the test computes
 * the SHA-1 itself and compares.
 */
#include "config_directory.h"
#include "devedaz_utility/devedaz_utility.h"
#include "system/system_information.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace du = zel::devedaz_utility;

namespace {

std::string bytes_text(const std::vector<unsigned char> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// mkdtemp replaces the X's in place, so it needs a writable string, which then holds the name of
// the new directory. An empty TMPDIR counts as unset. On failure the result is empty, which
// callers must check before building paths from it.
std::string temp_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkutil.XXXXXX";
    return ::mkdtemp(&pattern[0]) ? pattern : std::string();
}

} // namespace

TEST(Base64, DecodeTable)
{
    // Both alphabets are accepted, whitespace is skipped and padding is optional. Each character
    // carries 6 bits and only whole bytes are kept: a lone "Y" gives nothing, and "YW" before the
    // '*' has 12 bits, which is one byte, 'a'. A '=' ends the input even if more text follows.
    const struct
    {
        const char *text;
        const char *bytes;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI", "ab"},
        {"YQ", "a"},
        {"Y", ""},
        {"", ""},
        {"YW\nJ j\r\t", "abc"},
        {"-_-_", "\xfb\xff\xbf"},
        {"+/+/", "\xfb\xff\xbf"},
        {"YWJj=YWJj", "abc"},
        {"YW*Jj", "a"}, // stops at the first foreign character
        {"YWJjZA", "abcd"},
        {"YWJjZGU", "abcde"},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> out = {'x'};
        const std::size_t n = du::base64_decode(c.text, out);
        // Decoding appends, so the leading 'x' has to survive. The returned number is the size of
        // the whole vector, not the count of bytes just decoded: "YWJj" gives 4 here.
        EXPECT_EQ("x" + std::string(c.bytes), bytes_text(out)) << c.text;
        EXPECT_EQ(out.size(), n);
    }
}

TEST(Base64, UrlEncodeAlwaysPads)
{
    // The last case uses the two characters in which the URL alphabet differs: fb ff bf splits
    // into the 6-bit values 62, 63, 62, 63, written as "-_-_".
    const struct
    {
        const char *bytes;
        const char *text;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"\xfb\xff\xbf", "-_-_"}};
    for (const auto &c : cases) {
        std::string out = "p:";
        const auto n = du::base64url_encode(reinterpret_cast<const unsigned char *>(c.bytes), out,
                                            std::strlen(c.bytes));
        EXPECT_EQ(std::string("p:") + c.text, out);
        EXPECT_EQ(out.size(), n);
    }
    // A null pointer or a zero length returns 0 and leaves the text alone. The 0 therefore signals
    // that nothing was done, since a successful call returns the full size including the earlier
    // text.
    std::string out = "keep";
    EXPECT_EQ(0u, du::base64url_encode(nullptr, out, 3));
    EXPECT_EQ(0u, du::base64url_encode(reinterpret_cast<const unsigned char *>("a"), out, 0));
    EXPECT_EQ("keep", out);
}

TEST(Text, HexStringAndJoinPath)
{
    const unsigned char bytes[] = {0x0A, 0xFF};
    // Old content is replaced here, unlike in the base64 functions, which append.
    std::string out = "old";
    du::hex_string(bytes, 2, out);
    EXPECT_EQ("0aff", out);

    // A slash is added only where one is missing. An empty folder gives the bare name, so a
    // relative name does not turn into one at the root.
    EXPECT_EQ("a/b", du::join_path("a", "b"));
    EXPECT_EQ("a/b", du::join_path("a/", "b"));
    EXPECT_EQ("b", du::join_path("", "b"));
}

TEST(Text, SplitUrl)
{
    // Filled in beforehand to show that a refused URL does not touch the outputs.
    std::string scheme = "s", host = "h", path = "p";
    EXPECT_FALSE(du::split_url("example.com/x", scheme, host, path));
    EXPECT_FALSE(du::split_url(nullptr, scheme, host, path));
    EXPECT_EQ("s", scheme);
    EXPECT_EQ("h", host);

    std::string s, h, p;
    // The port stays part of the host, and a URL without a path gives an empty path, not "/". The
    // query stays attached to the path in the second URL.
    ASSERT_TRUE(du::split_url("https://bridge.example:8443", s, h, p));
    EXPECT_EQ("https", s);
    EXPECT_EQ("bridge.example:8443", h);
    EXPECT_EQ("", p);

    ASSERT_TRUE(du::split_url("https://host/a/b?c", s, h, p));
    EXPECT_EQ("host", h);
    EXPECT_EQ("/a/b?c", p);
}

TEST(Text, GuidIsRegistryForm)
{
    const std::string a = du::new_guid_string();
    EXPECT_TRUE(std::regex_match(
        a, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << a;
    EXPECT_NE(a, du::new_guid_string());
}

TEST(Text, Ipv6RoundTrip)
{
    // The bytes are in network order, so the first group starts at index 0 and the final 1 lands
    // at index 15. The number after '%' becomes the scope id; a scope of 0 is left out when
    // printing.
    auto a = du::ipv6_address_from_string("fd00::1%3");
    EXPECT_EQ(0xfd, a.bytes[0]);
    EXPECT_EQ(1, a.bytes[15]);
    EXPECT_EQ(3u, a.scope_id);
    EXPECT_EQ("fd00::1%3", du::ipv6_address_to_string(a));

    a = du::ipv6_address_from_string("2001:db8::5");
    EXPECT_EQ(0u, a.scope_id);
    EXPECT_EQ("2001:db8::5", du::ipv6_address_to_string(a));

    // Bad input yields the all-zero address, so a caller cannot tell it from a parsed "::". An
    // empty scope after '%' spoils the whole text, even though the part before it is valid.
    for (const char *bad : {"not an address", "1.2.3.4", "fd00::1%", ""}) {
        const auto zero = du::ipv6_address_from_string(bad);
        EXPECT_EQ(std::string(16, '\0'),
                  std::string(reinterpret_cast<const char *>(zero.bytes), 16))
            << bad;
        EXPECT_EQ(0u, zero.scope_id);
        EXPECT_EQ("::", du::ipv6_address_to_string(zero));
    }
}

TEST(Files, WriteAndReadBack)
{
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/data.bin";
    // The explicit length keeps the zero byte, at which the literal would otherwise end. The line
    // ends and the 0xff show that no text conversion takes place.
    const std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_TRUE(du::write_file(file, bytes));
    EXPECT_EQ(bytes, du::read_file(file));
    EXPECT_TRUE(du::write_file(file, "x"));
    EXPECT_EQ("x", du::read_file(file)); // truncated, not overwritten in place
    // A missing file reads as empty, the same result as for a file with no content.
    EXPECT_EQ("", du::read_file(dir + "/missing"));
    EXPECT_FALSE(du::write_file(dir + "/no/such/folder/file", "x"));
}

TEST(Files, AtomicReplaceWithEitherSync)
{
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    // The sync choice must make no difference to the content, the mode or the files left behind.
    for (const auto sync : {du::file_sync::wait, du::file_sync::no_wait}) {
        const std::string file = dir + "/value";
        ASSERT_TRUE(du::write_file_atomically(file, "old", 0644, sync));
        // The second write also asks for a narrower mode. The file must end up with 0600, so the
        // mode comes from the latest write and is not inherited from the file being replaced.
        ASSERT_TRUE(du::write_file_atomically(file, "new", 0600, sync));
        EXPECT_EQ("new", du::read_file(file));
        struct stat st;
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_FALSE(du::write_file_atomically(dir + "/no/such/folder/file", "x", 0600, sync));
        // Nothing but the file itself is left in the folder.
        std::size_t entries = 0;
        for (const auto &entry : boost::filesystem::directory_iterator(dir)) {
            EXPECT_EQ("value", entry.path().filename().string());
            ++entries;
        }
        EXPECT_EQ(1u, entries);
        ::unlink(file.c_str());
    }
}

TEST(Folders, PrivateFoldersAreMadeOnceAndKept)
{
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string nested = dir + "/a/b/c";
    ASSERT_TRUE(du::create_private_folders(nested));
    struct stat st;
    // Looks at a middle folder, because the parents made on the way must be private as well, not
    // just the last one.
    ASSERT_EQ(0, ::stat((dir + "/a/b").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // A folder that is there already is left as it is.
    ASSERT_EQ(0, ::chmod(nested.c_str(), 0750));
    EXPECT_TRUE(du::create_private_folders(nested));
    ASSERT_EQ(0, ::stat(nested.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 0777);
    // A file where a folder should be.
    ASSERT_TRUE(du::write_file(dir + "/a/file", "x"));
    // A file in the way fails both as the last part of the path and as a parent of it.
    EXPECT_FALSE(du::create_private_folders(dir + "/a/file"));
    EXPECT_FALSE(du::create_private_folders(dir + "/a/file/d"));
    EXPECT_FALSE(du::create_private_folders(""));
}

TEST(Aes, RoundTripAndNullPair)
{
    const std::string password = "a proxy password of some length";
    const auto *plain = reinterpret_cast<const unsigned char *>(password.c_str());
    // The lengths sit around the 16-byte block. Padding always adds at least one byte, so 15 gives
    // 16 but 16 gives 32, and 0 still gives a full block. The last length includes the string's
    // terminating zero, which c_str() makes readable.
    for (int length : {0, 1, 15, 16, 17, static_cast<int>(password.size() + 1)}) {
        du::aes_context_pair *pair = nullptr;
        unsigned char *cipher = nullptr;
        int cipher_length = 0;
        // The call fills in both the context pair and the cipher buffer, and the caller owns them:
        // the buffer goes to free, the pair to aes_context_free. The same pair is needed again for
        // decryption.
        ASSERT_TRUE(du::aes_encrypt(&pair, plain, length, &cipher, &cipher_length));
        EXPECT_EQ((length / 16 + 1) * 16, cipher_length) << length;

        unsigned char *clear = nullptr;
        // Starts at -1 so that the zero-length case proves the length is really written.
        int clear_length = -1;
        ASSERT_TRUE(du::aes_decrypt(pair, cipher, cipher_length, &clear, &clear_length));
        EXPECT_EQ(length, clear_length);
        EXPECT_EQ(0, std::memcmp(clear, plain, static_cast<std::size_t>(length)));
        // Wiped before it is freed, since freeing alone leaves the plain text in memory.
        du::secure_zero_memory(clear, static_cast<std::size_t>(clear_length));
        std::free(clear);

        // Marker values that are compared but never dereferenced. Without a pair, decryption has
        // to fail before writing to either output.
        unsigned char *untouched = reinterpret_cast<unsigned char *>(0x1);
        int untouched_length = 77;
        EXPECT_FALSE(
            du::aes_decrypt(nullptr, cipher, cipher_length, &untouched, &untouched_length));
        EXPECT_EQ(reinterpret_cast<unsigned char *>(0x1), untouched);
        EXPECT_EQ(77, untouched_length);
        std::free(cipher);
        du::aes_context_free(pair);
    }
    du::aes_context_free(nullptr);
}

TEST(Aes, PassphraseIsASettingWithTheOldDefault)
{
    EXPECT_EQ("madeUp-Passphrase.ForSpec#2024!zzTopQ7w", du::get_aes_passphrase());
    EXPECT_EQ(39u, du::get_aes_passphrase().size());
    // The setting is global, so the encryption below picks it up without being handed a
    // passphrase.
    du::set_aes_passphrase("another");
    du::aes_context_pair *pair = nullptr;
    unsigned char *cipher = nullptr, *clear = nullptr;
    int cipher_length = 0, clear_length = 0;
    ASSERT_TRUE(du::aes_encrypt(&pair, reinterpret_cast<const unsigned char *>("x"), 1, &cipher,
                                &cipher_length));
    ASSERT_TRUE(du::aes_decrypt(pair, cipher, cipher_length, &clear, &clear_length));
    EXPECT_EQ(1, clear_length);
    std::free(cipher);
    std::free(clear);
    du::aes_context_free(pair);
    // The setting outlives this test, so the default is put back; otherwise the first check would
    // fail when the test is repeated in the same process.
    du::set_aes_passphrase("madeUp-Passphrase.ForSpec#2024!zzTopQ7w");
}

TEST(Addresses, Ipv6MatchesCertificateHash)
{
    std::vector<unsigned char> fingerprint(20);
    for (int i = 0; i < 20; ++i)
        fingerprint[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7);
    du::ipv6_address address = du::ipv6_address_from_string("fd12:3456:789a::");
    // The hash covers 25 bytes: address bytes 1 to 5, then the 20-byte fingerprint. The last 10
    // bytes of the digest become address bytes 6 to 15, which ties the address to the certificate.
    unsigned char block[25];
    std::memcpy(block, address.bytes + 1, 5);
    std::memcpy(block + 5, fingerprint.data(), 20);
    unsigned char digest[20];
    SHA1(block, 25, digest);
    std::memcpy(address.bytes + 6, digest + 10, 10);
    EXPECT_TRUE(du::ipv6_matches_certificate_hash(address, fingerprint));

    address.bytes[0] ^= 0xFF; // byte 0 takes no part
    EXPECT_TRUE(du::ipv6_matches_certificate_hash(address, fingerprint));
    // One changed bit in the digest part must break the match. It is flipped back afterwards so
    // that the refusals below can come only from the fingerprint's length.
    address.bytes[15] ^= 1;
    EXPECT_FALSE(du::ipv6_matches_certificate_hash(address, fingerprint));
    address.bytes[15] ^= 1;

    // One print has 19 bytes, the other 21. The long one begins with the correct 20, so comparing
    // only those would wrongly accept it.
    const std::vector<unsigned char> short_print(fingerprint.begin(), fingerprint.end() - 1);
    std::vector<unsigned char> long_print(fingerprint);
    long_print.push_back(0);
    EXPECT_FALSE(du::ipv6_matches_certificate_hash(address, short_print));
    EXPECT_FALSE(du::ipv6_matches_certificate_hash(address, long_print));
}

TEST(Addresses, ServiceInstanceNames)
{
    // Without a workstation id there is only the random part; with one, a second group of 16
    // digits follows.
    const std::string plain = du::make_service_instance_name("web", "");
    EXPECT_TRUE(std::regex_match(plain, std::regex("web_[0-9A-F]{16}"))) << plain;

    const std::string tied = du::make_service_instance_name("web", "ecoid-1");
    ASSERT_TRUE(std::regex_match(tied, std::regex("web_[0-9A-F]{16}_[0-9A-F]{16}"))) << tied;
    // The second part is the tail of SHA-1 over the random bytes and the workstation id.
    std::string block;
    // Turns the 16 hex digits after "web_" back into the 8 raw bytes, because the hash runs over
    // the bytes and not over their text.
    for (int i = 0; i < 8; ++i)
        block += static_cast<char>(std::stoi(tied.substr(4 + 2 * i, 2), nullptr, 16));
    block += "ecoid-1";
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char *>(block.data()), block.size(), digest);
    char tail[17];
    // Bytes 12 to 19 are the last 8 of the 20-byte digest. Each snprintf writes two digits and a
    // terminator that the next one overwrites, so 17 characters are enough.
    for (int i = 0; i < 8; ++i)
        std::snprintf(tail + 2 * i, 3, "%02X", digest[12 + i]);
    // "web_" takes 4 characters, the random part 16 and the underscore 1, so the second part
    // starts at 21.
    EXPECT_EQ(tail, tied.substr(21));
}

TEST(Folders, FollowTheXdgFolders)
{
    // The variable must be set, as a std::string cannot be built from a null pointer.
    const std::string data = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(data + "/Zelwerk/Vantor 10 Devedaz/Logs/PeerToPeer", du::get_log_folder(1));
    EXPECT_EQ(data + "/Zelwerk/Vantor 10 Devedaz/Logs", du::get_log_folder(0));
    EXPECT_EQ(data + "/Vantor", du::get_user_data_folder());
    // The trailing slash differs by function: the app data and temp folders end with one, the
    // module folder does not. Code that appends a name has to allow for that.
    EXPECT_EQ(data + "/", du::get_app_data_folder(true));
    EXPECT_EQ('/', du::get_temp_folder().back());
    EXPECT_FALSE(du::get_module_folder().empty());
    EXPECT_NE('/', du::get_module_folder().back());

    const std::string config = get_config_directory();
    EXPECT_EQ(data + "/Vantor/Meshkeeper", config);
    struct stat st;
    // The directory must already exist when its path is returned.
    EXPECT_EQ(0, ::stat(config.c_str(), &st));
}

TEST(SystemInformation, FormatErrorMessage)
{
    const std::string text = du::format_error_message("CertOpenSystemStore", 5);
    EXPECT_EQ(std::string("[CertOpenSystemStore] [0x5] - ") + std::strerror(5), text);
    EXPECT_NE('\n', text.back());
    // The code is printed as upper-case hex without leading zeros. A number the system has no
    // message for gets a fixed text in place of strerror's own wording.
    EXPECT_EQ("[Op] [0xBEEF] - Unknown Error.", du::format_error_message("Op", 0xBEEF));
}

TEST(SystemInformation, VersionTexts)
{
    EXPECT_TRUE(std::regex_match(du::get_os_version_number(), std::regex(R"(\d+\.\d+\.\d+)")));
    const std::string name = du::get_os_version_name();
    EXPECT_NE(std::string::npos, name.find("(build ")) << name;
    file_version_info info("/proc/self/exe");
    // Filled in first to show that a failed call leaves the caller's buffer as it was.
    char buffer[32] = "untouched";
    EXPECT_FALSE(info.format_file_version(buffer, sizeof buffer));
    EXPECT_STREQ("untouched", buffer);
}

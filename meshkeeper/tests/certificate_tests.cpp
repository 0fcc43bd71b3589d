/*
 * Checks certificate conversion, the folder-backed certificate stores and the merging of root
 * certificates into one bundle, using real files and folders. Certificates come from make, are
 * turned into PEM text, and are then added to a store or written to a file that
 * VANTOR_ROOT_CA_BUNDLE names. That variable is process-wide state, so the tests that set it unset
 * it at their end. TMPDIR and XDG_DATA_HOME must be set beforehand, because the path helpers build
 * a std::string straight from what getenv returns, which must not be null.
 */
#include "crossplatform/certificates/certificate_store.h"
#include "devedaz_utility/devedaz_utility.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

namespace du = zel::devedaz_utility;
using namespace zel::certificate;
using test_certificates::make;

namespace {

std::string temp_path(const std::string &name)
{
    return std::string(std::getenv("TMPDIR")) + "/" + name;
}

// Repeats the folder layout the stores are expected to use, so a test can look at the files behind
// a store's back. It has to change together with that layout.
std::string store_folder(const std::string &name)
{
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Vantor/Meshkeeper/CertificateStores/" +
           name;
}

} // namespace

TEST(X509Certificate, Conversions)
{
    const auto cert = make({"Example Root CA", "Unit", "Example Org"});
    const std::string pem = cert->to_pem();
    EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE-----\n"));
    // The end marker with its newline is 26 characters long, so finding it at size - 26 proves
    // that nothing follows it.
    EXPECT_EQ(pem.size() - 26, pem.find("-----END CERTIFICATE-----\n"));

    // Text ahead of the first begin marker is skipped, and a second certificate after the first
    // does not make parsing fail.
    const auto again = X509Certificate::from_pem("junk before\n" + pem + pem);
    ASSERT_TRUE(again);
    EXPECT_EQ(cert->to_der(), again->to_der());
    EXPECT_EQ(20u, cert->sha1_fingerprint().size());
    std::string hex;
    const auto fp = cert->sha1_fingerprint();
    du::hex_string(fp.data(), fp.size(), hex);
    // The hex text is uppercased here so that the comparison pins the case of
    // sha1_fingerprint_hex, which also forms the file names in a store.
    for (auto &c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex, cert->sha1_fingerprint_hex());
    EXPECT_NE(std::string::npos, cert->issuer_text().find("CN = Example Root CA"));

    EXPECT_FALSE(X509Certificate::from_pem(""));
    // Correct markers are not enough: a body that does not parse as a certificate also gives a
    // null result.
    EXPECT_FALSE(X509Certificate::from_pem(
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(X509Certificate, IssuerDisplayName)
{
    // The name falls back from the first field to the second and then the third, skipping empty
    // ones. With {"", "Unit", "Org"} the result is "Unit"; with three empty fields it is an empty
    // string, not an error.
    EXPECT_EQ("Common", make({"Common", "Unit", "Org"})->issuer_display_name());
    EXPECT_EQ("Unit", make({"", "Unit", "Org"})->issuer_display_name());
    EXPECT_EQ("Org", make({"", "", "Org"})->issuer_display_name());
    EXPECT_EQ("", make({"", "", ""})->issuer_display_name());
}

TEST(CertificateStore, AddFindRemove)
{
    // A store left by an earlier run would upset the counts below, so it is removed first.
    delete_system_certificate_store("ZELP2PSTORE");
    auto store = create_certificate_store();
    const auto a = make({"Phone A", "", ""}, 1);
    const auto b = make({"Phone B", "", ""}, 2);

    // Never opened.
    EXPECT_EQ(2, store->add_certificate(a));
    EXPECT_EQ(2, store->remove_certificate(a));
    EXPECT_TRUE(store->get_certificates().empty());
    // The result of close tells whether a store was open: 0 here, where none was, and later 1 for
    // the first close and 0 for the second.
    EXPECT_EQ(0, store->close());

    ASSERT_EQ(0, store->open("ZELP2PSTORE"));
    EXPECT_EQ(0, store->add_certificate(a));
    EXPECT_EQ(0, store->add_certificate(a)); // replaces the existing copy
    EXPECT_EQ(0, store->add_certificate(b));
    // Two, not three, after three successful adds: the second add of the same certificate replaced
    // its file, which is named by fingerprint.
    EXPECT_EQ(2u, store->get_certificates().size());

    struct stat st;
    ASSERT_EQ(
        0, ::stat((store_folder("ZELP2PSTORE") + "/" + a->sha1_fingerprint_hex() + ".pem").c_str(),
                  &st));
    // The file must be readable and writable by its owner alone, whatever the umask of the test
    // run would otherwise allow.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    const auto found = store->find_certificate(b->sha1_fingerprint());
    ASSERT_TRUE(found);
    EXPECT_EQ(b->to_der(), found->to_der());
    EXPECT_FALSE(store->find_certificate(std::vector<unsigned char>(20, 0)));

    const auto print = a->sha1_fingerprint();
    // Dropping the last byte leaves 19 of 20, which must not match by prefix. Result 3 means no
    // such certificate, as it does for an unknown fingerprint of full length.
    const std::vector<unsigned char> short_print(print.begin(), print.end() - 1);
    EXPECT_EQ(3, store->remove_certificate(short_print));
    EXPECT_EQ(3, store->remove_certificate(std::vector<unsigned char>(20, 0)));
    EXPECT_EQ(0, store->remove_certificate(a));
    EXPECT_EQ(3, store->remove_certificate(a));
    ASSERT_EQ(1u, store->get_certificates().size());

    // Another object sees the same store; a broken file is skipped.
    du::write_file(store_folder("ZELP2PSTORE") + "/0000.pem", "not a certificate");
    // The first object is still open at this point, so this also shows that two objects can have
    // the same store open at once.
    auto other = create_certificate_store();
    ASSERT_EQ(0, other->open("ZELP2PSTORE"));
    const auto certificates = other->get_certificates();
    ASSERT_EQ(1u, certificates.size());
    EXPECT_EQ(b->to_der(), certificates[0]->to_der());

    EXPECT_EQ(1, store->close());
    EXPECT_EQ(0, store->close());

    delete_system_certificate_store("ZELP2PSTORE");
    EXPECT_NE(0, ::stat(store_folder("ZELP2PSTORE").c_str(), &st));
}

TEST(CertificateStore, NamesFromOutsideAreChecked)
{
    auto store = create_certificate_store();
    for (const char *bad : {"../escape", "a/b", "", ".hidden"})
        EXPECT_EQ(1, store->open(bad)) << bad;
    delete_system_certificate_store("../../important");
}

TEST(CertificateStore, RootIsTheSystemBundle)
{
    // The bundle holds two certificates, the second without a common name, so that its heading in
    // the listing has to come from the fallback to the unit.
    const std::string bundle = temp_path("root-bundle.pem");
    const auto r1 = make({"Root One", "", ""}, 11);
    const auto r2 = make({"", "Root Unit", ""}, 12);
    ASSERT_TRUE(du::write_file(bundle, r1->to_pem() + r2->to_pem()));
    ::setenv("VANTOR_ROOT_CA_BUNDLE", bundle.c_str(), 1);

    auto store = create_certificate_store();
    ASSERT_EQ(0, store->open("ROOT"));
    EXPECT_EQ(2u, store->get_certificates().size());
    // ROOT can be read but not changed: both add and remove give 1, even for a certificate it does
    // hold.
    EXPECT_EQ(1, store->add_certificate(make({"x", "", ""}, 13)));
    EXPECT_EQ(1, store->remove_certificate(r1));

    std::string listing;
    EXPECT_EQ(0, list_root_certificates(listing));
    // An entry is the issuer name, a rule line and the PEM text, with one blank line between
    // entries and none after the last.
    EXPECT_EQ("Root One\n=================\n" + r1->to_pem() + "\nRoot Unit\n=================\n" +
                  r2->to_pem(),
              listing);

    ::setenv("VANTOR_ROOT_CA_BUNDLE", temp_path("missing.pem").c_str(), 1);
    listing.clear();
    EXPECT_EQ(1, list_root_certificates(listing));
    ASSERT_TRUE(du::write_file(bundle, ""));
    ::setenv("VANTOR_ROOT_CA_BUNDLE", bundle.c_str(), 1);
    // An empty bundle counts as a failure just like a missing one, rather than giving an empty
    // listing that looks like success.
    EXPECT_EQ(1, list_root_certificates(listing)); // no certificate
    ::unsetenv("VANTOR_ROOT_CA_BUNDLE");
}

TEST(CaBundle, MergesDistributedCertificatesByWholeIssuerName)
{
    const std::string root_file = temp_path("roots.pem");
    const auto root = make({"Global Trust Root CA", "", ""}, 21);
    ASSERT_TRUE(du::write_file(root_file, root->to_pem()));
    ::setenv("VANTOR_ROOT_CA_BUNDLE", root_file.c_str(), 1);

    // "Trust Root" occurs inside the root's name but is another issuer.
    const auto same = make({"Global Trust Root CA", "", ""}, 22);
    // Matching by substring would wrongly drop this certificate as already present.
    const auto inner = make({"Trust Root", "", ""}, 23);
    const auto unnamed = make({"", "", ""}, 24);
    const auto twin = make({"Trust Root", "", ""}, 25);
    const std::string distributed = temp_path("cacert.pem");
    // Of the six pieces only inner survives. The issuer of same is already among the roots, the
    // garbage and the broken block are passed over, unnamed has no issuer name, twin repeats the
    // name inner has just added, and the last block has no end marker.
    ASSERT_TRUE(du::write_file(
        distributed, same->to_pem() + "garbage\n" + inner->to_pem() +
                         "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" +
                         unnamed->to_pem() + twin->to_pem() +
                         "-----BEGIN CERTIFICATE-----\nunterminated"));
    const std::string target = temp_path("bundle-out.pem");
    // The returned path tells the caller which file to use: target after a successful export, or
    // the distributed file when falling back.
    EXPECT_EQ(target, export_root_certificates_to(distributed, target));
    EXPECT_EQ("Global Trust Root CA\n=================\n" + root->to_pem() +
                  "\nTrust Root\n=================\n" + inner->to_pem(),
              du::read_file(target));

    // Unchanged stores: the bundle is not rewritten (its old time stays).
    const timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    // The modification time is set far into the past, so a rewrite would show up as a current time
    // in the check below.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, target.c_str(), old_times, 0));
    EXPECT_EQ(target, export_root_certificates_to(distributed, target));
    struct stat after;
    ASSERT_EQ(0, ::stat(target.c_str(), &after));
    EXPECT_EQ(1000000, after.st_mtim.tv_sec);

    // Without a readable ROOT store the distributed file is used.
    ::setenv("VANTOR_ROOT_CA_BUNDLE", temp_path("no-such-bundle.pem").c_str(), 1);
    EXPECT_EQ(distributed, export_root_certificates_to(distributed, target));
    // A bundle that cannot be written also falls back.
    ::setenv("VANTOR_ROOT_CA_BUNDLE", root_file.c_str(), 1);
    EXPECT_EQ(distributed,
              export_root_certificates_to(distributed, temp_path("no/folder/cacert.pem")));
    ::unsetenv("VANTOR_ROOT_CA_BUNDLE");
}

TEST(CaBundle, SystemBundleIsCachedInTheConfigFolder)
{
    const std::string expected =
        std::string(std::getenv("XDG_DATA_HOME")) + "/Vantor/Meshkeeper/cacert.pem";
    const std::string path = export_system_root_certificates();
    EXPECT_EQ(expected, path);
    const std::string text = du::read_file(path);
    // Only the shape of an entry can be checked, a rule line directly followed by a certificate,
    // because the content depends on the machine.
    EXPECT_NE(std::string::npos, text.find("=================\n-----BEGIN CERTIFICATE-----\n"));
    ::setenv("VANTOR_ROOT_CA_BUNDLE", "/nonexistent", 1);
    EXPECT_EQ(path, export_system_root_certificates()); // computed once per process
    ::unsetenv("VANTOR_ROOT_CA_BUNDLE");
}

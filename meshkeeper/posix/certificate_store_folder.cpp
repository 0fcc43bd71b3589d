// Certificate stores as folders of PEM files named by SHA-1 thumbprint; "ROOT" is
// the system CA bundle, read-only.
#include "crossplatform/certificates/certificate_log.h"
#include "crossplatform/certificates/certificate_store.h"

#include "devedaz_utility/devedaz_utility.h"
#include "system/system_information.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace certificate {

namespace du = zel::devedaz_utility;

namespace {

// Every errno value gets the same CertOpenSystemStore label, so failures of add and remove carry
// that operation name in the log as well as failures of open.
std::string error_text(int error)
{
    return du::format_error_message("CertOpenSystemStore", static_cast<unsigned long>(error));
}

// The variable is read on every call, so open() and get_certificates() each resolve the path
// afresh. A variable that is set but empty counts as unset and gives the default path.
std::string root_bundle_path()
{
    if (const char *path = std::getenv("VANTOR_ROOT_CA_BUNDLE"); path && *path)
        return path;
    return "/etc/ssl/certs/ca-certificates.crt";
}

bool valid_store_name(const std::string &name)
{
    // The name becomes a single folder component. Refusing a leading dot rules out "." and "..",
    // and the character list below has no slash, so "a.b" passes while ".b" and "a/b" fail. A name
    // of 64 characters is accepted, one of 65 is not.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    return name.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
           std::string::npos;
}

std::string stores_folder()
{
    return du::join_path(du::join_path(du::get_user_data_folder(), "Meshkeeper"),
                         "CertificateStores");
}

// Every certificate in a PEM bundle, in file order.
std::vector<std::shared_ptr<X509Certificate>> read_bundle(const std::string &text)
{
    std::vector<std::shared_ptr<X509Certificate>> out;
    // The BIO reads directly from text without copying it, so text has to stay alive and unchanged
    // until the loop ends.
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio)
        return out;
    // PEM_read_bio_X509 returns null at the end of the text and also at an entry it cannot parse.
    // Reading stops there, and the certificates before that point are still returned.
    while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        out.push_back(std::make_shared<X509Certificate>(x));
    BIO_free(bio);
    return out;
}

// open() selects either the bundle (root_) or a folder (folder_), and the other methods act on
// those two fields. Certificates are not cached: each lookup or listing reads the files again and
// so sees changes made by other processes.
class certificate_store_folder : public certificate_store
{
public:
    ~certificate_store_folder() override { close(); }

    int open(const std::string &name) override
    {
        // Closing first means that a failed open leaves the object closed instead of still
        // attached to the previous store.
        close();
        name_ = name;
        // "ROOT" would also pass valid_store_name(), so it has to be handled before the folder
        // branch. It needs only a readable bundle, and nothing is created for it.
        if (name == "ROOT") {
            if (::access(root_bundle_path().c_str(), R_OK) != 0) {
                MK_LOG(certstore_log(), 1) << "CertOpenSystemStore failed.  Store: " << name
                                           << " Error: " << error_text(errno);
                return 1;
            }
            root_ = true;
            open_ = true;
            return 0;
        }
        if (!valid_store_name(name)) {
            MK_LOG(certstore_log(), 1) << "CertOpenSystemStore failed.  Store: " << name
                                       << " Error: " << error_text(EINVAL);
            return 1;
        }
        const std::string folder = du::join_path(stores_folder(), name);
        // A store that does not exist yet is created here, so opening a new name succeeds and
        // gives an empty store.
        if (!du::create_private_folders(folder)) {
            MK_LOG(certstore_log(), 1) << "CertOpenSystemStore failed.  Store: " << name
                                       << " Error: " << error_text(errno);
            return 1;
        }
        folder_ = folder;
        open_ = true;
        return 0;
    }

    // The result differs from the other methods: 1 means an open store was closed, 0 means there
    // was nothing to close.
    int close() override
    {
        if (!open_)
            return 0;
        open_ = false;
        root_ = false;
        folder_.clear();
        return 1;
    }

    // Returns 0 when stored, 1 for an unusable certificate or a failed write, and 2 when no store
    // is open.
    int add_certificate(const std::shared_ptr<X509Certificate> &certificate) override
    {
        if (!open_) {
            MK_LOG(certstore_log(), 1)
                << "[certificate_store_win32certstore::add_certificate] not initialized ";
            return 2;
        }
        if (!certificate || certificate->to_der().empty())
            return 1;
        if (root_) {
            MK_LOG(certstore_log(), 1) << "[certificate_store_win32certstore::add_certificate] "
                                          "CertAddEncodedCertificateToStore failed.  Error: "
                                       << error_text(EROFS);
            return 1;
        }
        const std::string pem = certificate->to_pem();
        // The temporary file lies in the store's own folder because rename() replaces a file
        // atomically only within one file system. Its leading dot makes list_files() skip it, so a
        // reader never loads a half-written certificate.
        std::string temp = folder_ + "/.tmp-XXXXXX";
        const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
        bool ok = fd >= 0;
        if (ok) {
            ::fchmod(fd, 0600);
            ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
            ::close(fd);
        }
        // The thumbprint as file name makes adding idempotent: the same certificate added twice
        // replaces its own file and leaves one entry.
        const std::string target = folder_ + "/" + certificate->sha1_fingerprint_hex() + ".pem";
        if (ok)
            ok = ::rename(temp.c_str(), target.c_str()) == 0;
        if (!ok) {
            // errno is saved first because the unlink() below may overwrite it.
            const int error = errno;
            if (fd >= 0)
                ::unlink(temp.c_str());
            MK_LOG(certstore_log(), 1) << "[certificate_store_win32certstore::add_certificate] "
                                          "CertAddEncodedCertificateToStore failed.  Error: "
                                       << error_text(error);
            return 1;
        }
        return 0;
    }

    std::shared_ptr<X509Certificate>
    find_certificate(const std::vector<unsigned char> &fingerprint) override
    {
        for (const auto &certificate : get_certificates()) {
            if (certificate->sha1_fingerprint() == fingerprint)
                return certificate;
        }
        return nullptr;
    }

    // Returns 0 when removed, 1 when the deletion is refused or fails, 2 when no store is open,
    // and 3 when no certificate matches.
    int remove_certificate(const std::vector<unsigned char> &fingerprint) override
    {
        if (!open_) {
            MK_LOG(certstore_log(), 1)
                << "[certificate_store_win32certstore::remove_certificate] not initialized ";
            return 2;
        }
        const char not_found[] =
            "[certificate_store_win32certstore::remove_certificate] unable to locate the "
            "certificate ";
        // A SHA-1 thumbprint has 20 bytes. This also catches the empty vector that the overload
        // below passes for a null certificate, which therefore ends as 3.
        if (fingerprint.size() != 20) {
            MK_LOG(certstore_log(), 1) << not_found;
            return 3;
        }
        std::string file;
        bool found = false;
        // The bundle is searched only to choose the result: an unknown thumbprint gives 3, a known
        // one goes on to EROFS and gives 1.
        if (root_) {
            found = find_certificate(fingerprint) != nullptr;
        } else {
            // The match is on the decoded certificate, not on the file name, so a PEM file placed
            // here under another name is found too. Only the first match is deleted.
            for (const auto &entry : list_files()) {
                const auto certificate = X509Certificate::from_pem(du::read_file(entry));
                if (certificate && certificate->sha1_fingerprint() == fingerprint) {
                    file = entry;
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            MK_LOG(certstore_log(), 1) << "Unable to locate certificate";
            MK_LOG(certstore_log(), 1) << not_found;
            return 3;
        }
        // The system bundle is not ours to change.
        const int error = root_ ? EROFS : (::unlink(file.c_str()) == 0 ? 0 : errno);
        if (error) {
            MK_LOG(certstore_log(), 1) << "[certificate_store_win32certstore::remove_certificate] "
                                          "CertDeleteCertificateFromStore failed.  Error: "
                                       << error_text(error);
            return 1;
        }
        return 0;
    }

    int remove_certificate(const std::shared_ptr<X509Certificate> &certificate) override
    {
        return remove_certificate(certificate ? certificate->sha1_fingerprint()
                                              : std::vector<unsigned char>());
    }

    std::vector<std::shared_ptr<X509Certificate>> get_certificates() override
    {
        std::vector<std::shared_ptr<X509Certificate>> out;
        if (!open_)
            return out;
        if (root_)
            return read_bundle(du::read_file(root_bundle_path()));
        for (const auto &file : list_files()) {
            auto certificate = X509Certificate::from_pem(du::read_file(file));
            if (!certificate) {
                // One undecodable file is logged and skipped, so it does not hide the rest of the
                // store.
                MK_LOG(certstore_log(), 1) << "Error decoding certificate";
                continue;
            }
            out.push_back(certificate);
        }
        return out;
    }

private:
    // The store's files in name order.
    std::vector<std::string> list_files() const
    {
        std::vector<std::string> files;
        if (root_ || folder_.empty())
            return files;
        DIR *dir = ::opendir(folder_.c_str());
        if (!dir)
            return files;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The size test comes first so that size() - 4 cannot wrap. For "ab.pem" the
            // comparison starts at position 2; ".pem" alone is too short.
            if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pem") == 0)
                files.push_back(folder_ + "/" + name);
        }
        ::closedir(dir);
        // readdir() promises no order, so sorting keeps listings, and the first match in a search,
        // repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }

    std::string name_;
    std::string folder_;
    bool open_ = false;
    bool root_ = false;
};

} // namespace

// The store is returned closed; until open() succeeds, listings are empty and add or remove return
// 2.
std::shared_ptr<certificate_store> create_certificate_store()
{
    return std::make_shared<certificate_store_folder>();
}

void delete_system_certificate_store(const std::string &name)
{
    // "ROOT" is a valid name by its characters, so it needs its own test to keep it from being
    // treated as a folder store.
    if (!valid_store_name(name) || name == "ROOT") {
        MK_LOG(certstore_log(), 1)
            << "CertOpenSystemStore failed.  Store: " << name << " Error: " << EINVAL;
        return;
    }
    const std::string folder = du::join_path(stores_folder(), name);
    if (!du::remove_folder_tree(folder))
        MK_LOG(certstore_log(), 1)
            << "CertOpenSystemStore failed.  Store: " << name << " Error: " << errno;
}

} // namespace certificate
} // namespace zel

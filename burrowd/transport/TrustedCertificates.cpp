/*
 * Keeps one process-wide table of trusted certificates, keyed by SHA-1 digest, with a count of
 * additions for each. Additions and removals must balance, since an entry goes only when its last
 * addition is undone. A verification store gets the entries present at the time of the call, so
 * later changes to the table do not reach it. One lock guards the table.
 */
#include "TrustedCertificates.h"

#include "TransportTraces.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>

namespace burrowd {

namespace {

struct Stored
{
    X509 *certificate = nullptr;
    int count = 0;
};

std::mutex g_lock;
// Ordered by the digest bytes.
std::map<CertificateDigest, Stored> &Table()
{
    // Never deleted, so no destructor at process exit can take the table from a thread still using
    // it.
    static auto *table = new std::map<CertificateDigest, Stored>;
    return *table;
}

} // namespace

CertificateDigest CertificateDigestOf(X509 *certificate)
{
    CertificateDigest digest{};
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha1(), digest.data(), &length);
    return digest;
}

std::string CertificateSubjectText(X509 *certificate)
{
    char text[512] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

std::string CertificateCommonName(X509 *certificate)
{
    char text[512] = {};
    const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                                 text, sizeof text);
    // A subject without a common name gives -1, hence an empty string.
    return length > 0 ? std::string(text) : std::string();
}

void AddTrustedCertificate(X509 *certificate)
{
    const CertificateDigest digest = CertificateDigestOf(certificate);
    std::lock_guard<std::mutex> guard(g_lock);
    Stored &stored = Table()[digest];
    // However often a certificate is added, the table holds one reference, separate from the
    // caller's.
    if (!stored.certificate) {
        X509_up_ref(certificate);
        stored.certificate = certificate;
    }
    ++stored.count;
}

void RemoveTrustedCertificate(const CertificateDigest &digest)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Table().find(digest);
    // After two additions, the first removal leaves 1 and returns; the second reaches 0 and frees.
    // An unknown digest changes nothing.
    if (it == Table().end() || --it->second.count > 0)
        return;
    X509_free(it->second.certificate);
    Table().erase(it);
}

int AddTrustedCertificatesToStore(X509_STORE *store)
{
    std::lock_guard<std::mutex> guard(g_lock);
    int added = 0;
    for (const auto &entry : Table()) {
        TraceWriteLarge(traces::kTrustedCertificate, TraceThreadId(),
                        CertificateSubjectText(entry.second.certificate),
                        FormatDigestHex(entry.first.data()));
        if (X509_STORE_add_cert(store, entry.second.certificate) == 1)
            ++added;
    }
    return added;
}

X509 *FindTrustedCertificateByName(const std::string &name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto &entry : Table()) {
        if (CertificateCommonName(entry.second.certificate) == name) {
            // Taken under the lock, before a removal elsewhere could free the certificate; the
            // caller must release it with X509_free.
            X509_up_ref(entry.second.certificate);
            return entry.second.certificate;
        }
    }
    return nullptr;
}

} // namespace burrowd

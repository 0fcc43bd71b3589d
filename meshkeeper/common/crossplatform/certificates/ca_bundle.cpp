/*
 * Builds a CA bundle by listing the ROOT store and then adding distributed certificates whose
 * issuer name is not yet listed. The set of names filled during the listing drives that filter.
 * The bundle file is rewritten only when its content would change, and failures fall back to the
 * distributed file. The process-wide entry point caches the resulting path under a mutex.
 */
#include "crossplatform/certificates/certificate_log.h"
#include "crossplatform/certificates/certificate_store.h"

#include "config_directory.h"
#include "devedaz_utility/devedaz_utility.h"

#include <boost/filesystem/operations.hpp>

#include <mutex>
#include <set>

namespace zel {
namespace certificate {

namespace du = zel::devedaz_utility;

// The function-local static is made on first use, so the channel is ready whenever it is asked
// for.
logging::logger_type &certstore_log()
{
    static logging::logger_type log = logging::make_logger("certstore");
    return log;
}

namespace {

const char separator_line[] = "=================\n";

void append_entry(std::string &text, const std::string &name, const std::string &pem)
{
    if (!text.empty())
        text += "\n";
    text += name + "\n" + separator_line + pem;
}

// ROOT entries are all appended, even when issuers repeat; names only collects them for the later
// filter. On failure both outputs are left as they were.
int list_root_certificates(std::string &text, std::set<std::string> &names)
{
    auto store = create_certificate_store();
    if (store->open("ROOT") != 0) {
        MK_LOG(certstore_log(), 1) << "Unable to open root store";
        return 1;
    }
    const auto certificates = store->get_certificates();
    if (certificates.empty())
        return 1;
    for (const auto &certificate : certificates) {
        const std::string name = certificate->issuer_display_name();
        names.insert(name);
        append_entry(text, name, certificate->to_pem());
    }
    return 0;
}

} // namespace

int list_root_certificates(std::string &text)
{
    std::set<std::string> names;
    return list_root_certificates(text, names);
}

std::string export_root_certificates_to(const std::string &distributed_file,
                                        const std::string &bundle_file)
{
    std::string path;
    std::string text;
    std::set<std::string> names;
    if (list_root_certificates(text, names) != 0) {
        MK_LOG(certstore_log(), 1) << "Unable to read system certificate store.";
    } else {
        path = bundle_file;
        const std::string distributed = du::read_file(distributed_file);
        const std::string begin = "-----BEGIN CERTIFICATE-----";
        const std::string end = "-----END CERTIFICATE-----";
        for (std::string::size_type pos = distributed.find(begin); pos != std::string::npos;
             pos = distributed.find(begin, pos)) {
            // A begin marker without an end marker stops the scan, keeping what was gathered so
            // far.
            const auto stop = distributed.find(end, pos);
            if (stop == std::string::npos)
                break;
            const std::string block = distributed.substr(pos, stop + end.size() - pos);
            // Moves past the block before parsing, so an unreadable certificate is skipped and the
            // loop still advances.
            pos = stop + end.size();
            const auto certificate = X509Certificate::from_pem(block);
            if (!certificate)
                continue;
            // Whole names only: an issuer is present when an entry carries exactly
            // its name. A certificate without a name is never added.
            const std::string name = certificate->issuer_display_name();
            if (name.empty() || names.count(name))
                continue;
            // Recording the name also filters later distributed blocks: of two with the same new
            // issuer, only the first is added.
            names.insert(name);
            append_entry(text, name, certificate->to_pem());
        }

        boost::system::error_code error;
        const bool exists = boost::filesystem::is_regular_file(bundle_file, error);
        // An identical bundle is left alone, so repeated runs do not rewrite it.
        if (!(exists && du::read_file(bundle_file) == text)) {
            MK_LOG(certstore_log(), 3) << "Writing new certificates.";
            if (!du::write_file(bundle_file, text)) {
                MK_LOG(certstore_log(), 1) << "Error writing new certificates.";
                path.clear();
            }
        }
    }
    // An empty path means that the store could not be read or the bundle could not be written.
    if (path.empty()) {
        MK_LOG(certstore_log(), 1) << "Using distributed ca cert store.";
        path = distributed_file;
    }
    return path;
}

std::string export_system_root_certificates()
{
    static std::mutex mutex;
    static std::string cached;
    static bool computed = false;
    // Held through the whole computation, so concurrent first callers wait and then get the same
    // path. A fallback result is cached too.
    std::lock_guard<std::mutex> lock(mutex);
    if (!computed) {
        cached = export_root_certificates_to(du::join_path(du::get_module_folder(), "cacert.pem"),
                                             du::join_path(get_config_directory(), "cacert.pem"));
        computed = true;
    }
    return cached;
}

} // namespace certificate
} // namespace zel

// Fetches each URL given through the account requests' proxy hook, as a fresh
// Meshkeeper process would (its log in Meshkeeper's log folder, every level),
// and prints one line per URL: libcurl's code and the response code.
#include "account/perform_with_proxy.h"
#include "devedaz_utility/devedaz_utility.h"
#include "logging/boost_logger.h"

#include <boost/filesystem/operations.hpp>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::size_t discard(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string folder = zel::devedaz_utility::get_log_folder(1);
    boost::system::error_code ignored;
    boost::filesystem::create_directories(folder, ignored);
    boost_logger::init("Meshkeeper", folder, 7);
    curl_global_init(CURL_GLOBAL_ALL);
    const char *ca = std::getenv("VANTOR_ROOT_CA_BUNDLE");
    for (int i = 1; i < argc; ++i) {
        CURL *handle = curl_easy_init();
        if (ca)
            curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
        const CURLcode code = perform_with_proxy(handle, argv[i]);
        long response = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
        std::printf("%d %ld\n", static_cast<int>(code), response);
        curl_easy_cleanup(handle);
    }
    curl_global_cleanup();
    boost_logger::shutdown();
    return 0;
}

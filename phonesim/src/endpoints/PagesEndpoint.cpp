/*
 * Counts the request for its path, then sends the matching regular file below the root, or else a
 * small HTML page with status 200, so a path with no file gets no 404.
 */
#include "PagesEndpoint.h"
#include "Exchange.h"

#include <sys/stat.h>

namespace phonesim {

PagesEndpoint::PagesEndpoint(std::string root) : m_root(std::move(root)) {}

void PagesEndpoint::handle(Exchange &exchange)
{
    int hits = 0;
    {
        // The lock covers only the count, so a long transfer does not hold up other requests.
        std::lock_guard<std::mutex> lock(m_mutex);
        hits = ++m_hits[exchange.path()];
    }
    const HeaderList headers{{"Cache-Control", "max-age=3600"},
                             {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                             {"X-Phonesim-Hits", std::to_string(hits)}};
    const std::string &path = exchange.path();
    // Any ".." in the path, even in "a..b", leads to the generated page.
    if (!m_root.empty() && path.find("..") == std::string::npos) {
        const std::string local = m_root + (path == "/" ? "/index.html" : path);
        struct stat info;
        if (::stat(local.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            const bool html = local.size() > 5 && local.compare(local.size() - 5, 5, ".html") == 0;
            exchange.respondFile(local, html ? "text/html" : "application/octet-stream", headers);
            return;
        }
    }
    // Escaped so that the path shows as text: "a<b" becomes "a&lt;b".
    std::string escaped;
    for (char c : path)
        escaped += c == '<'   ? std::string("&lt;")
                   : c == '&' ? std::string("&amp;")
                              : std::string(1, c);
    exchange.respond(http::status::ok,
                     "<html><head><title>phonesim</title></head><body><p>" + escaped +
                         "</p></body></html>\n",
                     "text/html", headers);
}

} // namespace phonesim

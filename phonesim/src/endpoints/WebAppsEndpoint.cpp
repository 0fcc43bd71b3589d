/*
 * Serves the built-in web pages to requests that carry a current personal session token in their
 * cookie. A path is first mapped to a file name; a path that maps to none goes to the fallback
 * before any session check, so the fallback decides alone about it. Downloads share the mapping
 * and the session check but get a generated text instead of a built-in file.
 */
#include "WebAppsEndpoint.h"

#include "Exchange.h"
#include "FilesEndpoint.h"
#include "Log.h"
#include "SessionTokens.h"
#include "WebAppFiles.h"

#include <cctype>
#include <cstring>

namespace phonesim {

namespace {

const std::string kRoot = "/tesselcore/";
// Built from kRoot, which has to stay above it: globals of one source file are initialised from
// top to bottom.
const std::string kDownloadPrefix = kRoot + "device/download/";

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

const EmbeddedFile *builtIn(const std::string &name)
{
    for (std::size_t i = 0; i < kWebAppFileCount; ++i) {
        if (name == kWebAppFiles[i].name)
            return &kWebAppFiles[i];
    }
    return nullptr;
}

std::string contentType(const std::string &name)
{
    const auto ends = [&name](const char *suffix) {
        const std::size_t n = std::strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "application/javascript";
    if (ends(".css"))
        return "text/css";
    return "application/octet-stream";
}

// A download's name: letters, digits, blanks, dots, dashes and underscores,
// not starting with a dot.
bool isPlainName(const std::string &name)
{
    // The name ends up in a response header and in the body, so quotes, slashes and line breaks
    // are refused, and the leading dot rules out "..".
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != ' ' && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

} // namespace

WebAppsEndpoint::WebAppsEndpoint(const SessionTokens &sessions, std::shared_ptr<Endpoint> fallback)
    : m_sessions(sessions), m_fallback(std::move(fallback))
{
}

// The tests run on the part after kRoot, and the first match wins. "/tesselcore/parley/chat" gives
// "section.html", while "/tesselcore/parley/files/a" matches nothing and returns empty, which
// sends it to the fallback.
std::string WebAppsEndpoint::fileFor(const std::string &path)
{
    if (!startsWith(path, kRoot))
        return {};
    const std::string rest = path.substr(kRoot.size());
    if (rest.empty() || rest == "index.html")
        return "dashboard.html";
    // One page for the sections; not the phone's files below "parley/files".
    if (startsWith(rest, "messages/") || startsWith(rest, "calendar/") ||
        startsWith(rest, "contacts/") ||
        (startsWith(rest, "parley") && !startsWith(rest, "parley/files")))
        return "section.html";
    if (rest == "notifications")
        return "notifications.html";
    if (rest == "reminders")
        return "reminders.html";
    // A marker rather than a file: handle compares against it before it looks up a built-in file.
    if (startsWith(path, kDownloadPrefix))
        return kDownload;
    // 8 is the length of "webapps/". An unknown name is not claimed here, so it reaches the
    // fallback.
    if (startsWith(rest, "webapps/") && builtIn(rest.substr(8)))
        return rest.substr(8);
    return {};
}

std::string WebAppsEndpoint::cookieValue(const std::string &cookieHeader, const std::string &name)
{
    std::size_t at = 0;
    while (at < cookieHeader.size()) {
        std::size_t end = cookieHeader.find(';', at);
        if (end == std::string::npos)
            end = cookieHeader.size();
        // Only the first "=" separates name and value: "a=1; Authi_P=x=y" gives "x=y" for
        // "Authi_P". The first cookie of that name wins.
        std::string pair = cookieHeader.substr(at, end - at);
        const std::size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, name) == 0 &&
            equals == name.size())
            return pair.substr(equals + 1);
        at = end + 1;
    }
    return {};
}

void WebAppsEndpoint::handle(Exchange &exchange)
{
    const std::string file = fileFor(exchange.path());
    if (file.empty()) {
        m_fallback->handle(exchange);
        return;
    }
    const std::string token = cookieValue(exchange.header("Cookie"), "Authi_P");
    if (!m_sessions.isCurrent(token, "personal")) {
        logLine("web apps: " + exchange.path() + " without a session");
        exchange.respond(http::status::unauthorized, "no session\n", "text/plain",
                         {{"Cache-Control", "no-store"}});
        return;
    }
    if (file == kDownload) {
        download(exchange);
        return;
    }
    // The page is used without a null check, so every fixed page name that fileFor returns must be
    // present in kWebAppFiles.
    const EmbeddedFile *page = builtIn(file);
    exchange.respond(http::status::ok,
                     std::string(reinterpret_cast<const char *>(page->data), page->size),
                     contentType(file), {{"Cache-Control", "no-store"}});
}

void WebAppsEndpoint::download(Exchange &exchange)
{
    // fileFor has already matched the prefix, so the cut is in range; a path that ends at the
    // prefix gives an empty name and a 400.
    const std::string name = exchange.path().substr(kDownloadPrefix.size());
    if (!isPlainName(name)) {
        exchange.respond(http::status::bad_request, "bad name\n", "text/plain");
        return;
    }
    HeaderList headers{{"Cache-Control", "no-store"}};
    const std::string disposition =
        FilesEndpoint::contentDisposition(exchange.fault().disposition, name);
    if (!disposition.empty())
        headers.emplace_back("Content-Disposition", disposition);
    exchange.respond(http::status::ok, "phonesim download: " + name + "\n",
                     "application/octet-stream", headers);
}

} // namespace phonesim

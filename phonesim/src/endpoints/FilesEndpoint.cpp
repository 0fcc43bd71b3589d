/*
 * Maps a request path to a file below the root folder, then sends that file for GET or stores the
 * body there for other methods. localPath() comes first, and its refusal ends the request with
 * status 400. An upload is written to a temporary file beside the target and renamed over it after
 * the whole body has been read.
 */
#include "FilesEndpoint.h"

#include "Exchange.h"
#include "Json.h"
#include "Log.h"

#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace phonesim {

namespace {

// Makes the missing folders from the top down: "/a/b" tries "/a/" and then "/a/b/". EEXIST counts
// as success, and the empty parts that doubled slashes give are skipped.
bool makeFolders(const std::string &folder)
{
    std::string path;
    std::istringstream parts(folder);
    std::string part;
    if (!folder.empty() && folder[0] == '/')
        path = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        path += part + "/";
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

FilesEndpoint::FilesEndpoint(std::string prefix, std::string root)
    : m_prefix(std::move(prefix)), m_root(std::move(root))
{
    // Trailing slashes go because localPath() puts its own slash between root and path; a root of
    // just "/" stays.
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}

// An empty mode means the quoted form. "raw:inline" gives "inline" as the whole header value, and
// a mode not listed here gives an empty string, on which download() leaves the header out.
std::string FilesEndpoint::contentDisposition(const std::string &mode, const std::string &fileName)
{
    const std::string encoded = Exchange::percentEncode(fileName);
    if (mode.empty() || mode == "quoted")
        return "attachment; filename=\"" + encoded + "\"";
    if (mode == "plain")
        return "attachment; filename=" + encoded;
    if (mode == "nospace")
        return "attachment;filename=\"" + encoded + "\"";
    if (mode == "empty")
        return "attachment; filename=\"\"";
    if (mode.rfind("raw:", 0) == 0)
        return mode.substr(4);
    return std::string();
}

bool FilesEndpoint::localPath(const std::string &requestPath, std::string &local) const
{
    // Only the prefix's length is cut off, so the caller must pass a path that starts with it.
    // With prefix "/files" and root "/srv", "/files/a/b.txt" becomes "/srv/a/b.txt".
    std::string rest = requestPath.substr(m_prefix.size());
    // The C file calls would stop at a NUL and so act on a shorter name than the one checked here.
    if (rest.find('\0') != std::string::npos)
        return false;
    std::istringstream parts(rest);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // Only a whole part equal to ".." is refused; a name like "a..b" passes.
        if (part == "..")
            return false;
    }
    local = m_root + (rest.empty() || rest[0] == '/' ? rest : "/" + rest);
    return true;
}

void FilesEndpoint::handle(Exchange &exchange)
{
    std::string local;
    if (!localPath(exchange.path(), local)) {
        exchange.respond(http::status::bad_request, "bad path\n", "text/plain");
        return;
    }
    if (exchange.method() == "GET")
        download(exchange, local);
    else
        upload(exchange, local);
}

void FilesEndpoint::download(Exchange &exchange, const std::string &local)
{
    struct stat info;
    if (::stat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        exchange.respond(http::status::not_found, "no such file\n", "text/plain");
        return;
    }
    const std::string name = local.substr(local.rfind('/') + 1);
    HeaderList headers;
    const std::string disposition = contentDisposition(exchange.fault().disposition, name);
    if (!disposition.empty())
        headers.emplace_back("Content-Disposition", disposition);
    exchange.respondFile(local, "application/octet-stream", headers);
}

void FilesEndpoint::upload(Exchange &exchange, const std::string &local)
{
    const auto slash = local.rfind('/');
    // A path ending in a slash names no file, and is refused before any folder is made.
    if (local.back() == '/' || !makeFolders(local.substr(0, slash))) {
        exchange.respond(http::status::bad_request, "not a file path\n", "text/plain");
        return;
    }
    // The file appears under its name only once all of it has arrived.
    const std::string partial = local.substr(0, slash + 1) + ".phonesim-upload." +
                                std::to_string(::getpid()) + "." + local.substr(slash + 1);
    std::string error;
    if (!exchange.readBodyToFile(partial, error)) {
        std::remove(partial.c_str());
        logLine("upload to " + exchange.path() + " failed: " + error);
        exchange.respond(http::status::internal_server_error, error + "\n", "text/plain");
        return;
    }
    // The partial file lies in the target's own folder, so the rename stays within one file system
    // and replaces an existing file in one step.
    if (std::rename(partial.c_str(), local.c_str()) != 0) {
        std::remove(partial.c_str());
        exchange.respond(http::status::internal_server_error, "cannot store the file\n",
                         "text/plain");
        return;
    }
    // The size is taken from the stored file; if stat() fails, 0 is reported and the answer is
    // still 201.
    struct stat info;
    const long long size = ::stat(local.c_str(), &info) == 0 ? info.st_size : 0;
    exchange.respond(http::status::created,
                     "{\"path\": " + jsonQuote(exchange.path()) +
                         ", \"size\": " + std::to_string(size) + "}\n",
                     "application/json");
}

} // namespace phonesim

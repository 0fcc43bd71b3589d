/*
 * Finds the endpoint for a request by going through all mounts, and answers 405 or 404 itself when
 * none fits. The list is read without a lock, so mounting must be over before requests are served.
 */
#include "Router.h"
#include "Exchange.h"

#include <algorithm>

namespace phonesim {

bool Router::underPrefix(const std::string &path, const std::string &prefix)
{
    if (path.rfind(prefix, 0) != 0)
        return false;
    // /a covers /a and /a/b but not /ab; a prefix ending in / covers whatever starts with it.
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

void Router::mount(const std::string &prefix, std::vector<std::string> methods,
                   std::shared_ptr<Endpoint> endpoint)
{
    m_mounts.push_back({prefix, std::move(methods), std::move(endpoint)});
}

void Router::dispatch(Exchange &exchange) const
{
    const Mount *best = nullptr;
    bool pathKnown = false;
    for (const Mount &m : m_mounts) {
        if (!underPrefix(exchange.path(), m.prefix))
            continue;
        pathKnown = true;
        const bool methodOk = m.methods.empty() || std::find(m.methods.begin(), m.methods.end(),
                                                             exchange.method()) != m.methods.end();
        // A longer mount that lacks the method does not hide a shorter one that has it. Among
        // equal prefixes the first mounted wins.
        if (methodOk && (!best || m.prefix.size() > best->prefix.size()))
            best = &m;
    }
    if (best) {
        best->endpoint->handle(exchange);
    } else if (pathKnown) {
        exchange.respond(http::status::method_not_allowed, "method not allowed\n", "text/plain");
    } else {
        exchange.respond(http::status::not_found, "not found\n", "text/plain");
    }
}

} // namespace phonesim

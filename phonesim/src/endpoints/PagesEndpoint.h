#pragma once

#include "Router.h"

#include <map>
#include <mutex>
#include <string>

namespace phonesim {

// The phone's web pages: a file from the pages folder when there is one for the
// path, else a small generated page naming the path. Every page may be cached
// for an hour; "X-Phonesim-Hits" tells how often the phone answered that path,
// so a client can see whether a page came from its cache.
class PagesEndpoint : public Endpoint
{
public:
    explicit PagesEndpoint(std::string root);
    void handle(Exchange &exchange) override;

private:
    std::string m_root;
    std::mutex m_mutex;
    std::map<std::string, int> m_hits;
};

} // namespace phonesim

#pragma once

#include <memory>
#include <string>
#include <vector>

namespace phonesim {

// Endpoints' headers name the exchange only; Exchange.h (the Beast headers)
// goes into the files that handle one.
class Exchange;

// Something the phone serves below one path.
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    virtual void handle(Exchange &exchange) = 0;
};

// Picks the endpoint for a request: the one mounted at the longest path prefix
// (whole segments) that takes the request's method.
class Router
{
public:
    // methods: e.g. {"GET", "HEAD"}; empty takes every method.
    void mount(const std::string &prefix, std::vector<std::string> methods,
               std::shared_ptr<Endpoint> endpoint);
    void dispatch(Exchange &exchange) const;

    static bool underPrefix(const std::string &path, const std::string &prefix);

private:
    struct Mount
    {
        std::string prefix;
        std::vector<std::string> methods;
        std::shared_ptr<Endpoint> endpoint;
    };
    std::vector<Mount> m_mounts;
};

} // namespace phonesim

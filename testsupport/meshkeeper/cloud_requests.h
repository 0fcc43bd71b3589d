// The requests the simulated cloud recorded, as its state page lists them. Uses
// the `cloud` of cloud_environment.h.
#pragma once

#include "base/CloudSim.h"

#include <map>
#include <string>
#include <vector>

struct recorded_request
{
    std::string service;
    std::string method;
    std::string target;
    unsigned connection = 0;
    unsigned status = 0;
    unsigned body_bytes = 0;
    std::vector<std::string> headers;
    std::map<std::string, std::string> notes;
};

// What the services received in order; only those of one service when named.
inline std::vector<recorded_request> recorded_requests(const testsupport::CloudSim &simulated,
                                                       const std::string &service = {})
{
    std::vector<recorded_request> list;
    const auto state = simulated.state();
    const auto requests = state.get_child_optional("requests");
    if (!requests)
        return list;
    for (const auto &item : *requests) {
        recorded_request r;
        r.service = item.second.get("service", "");
        r.method = item.second.get("method", "");
        r.target = item.second.get("target", "");
        r.connection = item.second.get("connection", 0u);
        r.status = item.second.get("status", 0u);
        r.body_bytes = item.second.get("body_bytes", 0u);
        for (const auto &line : item.second.get_child("headers"))
            r.headers.push_back(line.second.data());
        for (const auto &note : item.second.get_child("notes"))
            r.notes[note.first] = note.second.data();
        if (service.empty() || r.service == service)
            list.push_back(r);
    }
    return list;
}

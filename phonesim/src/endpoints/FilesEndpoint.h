#pragma once

#include "Router.h"

#include <string>

namespace phonesim {

// The phone's files below one URL prefix, kept in a folder: GET answers a file
// as an attachment named in "Content-Disposition" the way the phone does;
// PUT and POST store the body as the file at that path.
class FilesEndpoint : public Endpoint
{
public:
    FilesEndpoint(std::string prefix, std::string root);
    void handle(Exchange &exchange) override;

    // The header for a file name in one of the fault script's forms; empty for "none".
    static std::string contentDisposition(const std::string &mode, const std::string &fileName);

private:
    // The file below root for a request path; false when the path leaves root.
    bool localPath(const std::string &requestPath, std::string &local) const;
    void download(Exchange &exchange, const std::string &local);
    void upload(Exchange &exchange, const std::string &local);

    std::string m_prefix;
    std::string m_root;
};

} // namespace phonesim

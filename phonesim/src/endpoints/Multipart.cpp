/*
 * Splits a form body held in memory into names and values in one forward pass, from boundary to
 * boundary. parseMultipart() folds the list from parseMultipartParts() into a map.
 */
#include "Multipart.h"

namespace phonesim {

std::string multipartBoundary(const std::string &contentType)
{
    // The match is exact, with case and the single space; quotes around the boundary would count
    // as part of it.
    const std::string type = "multipart/form-data; boundary=";
    if (contentType.compare(0, type.size(), type) != 0)
        return {};
    return contentType.substr(type.size());
}

// On failure the list may hold the parts read so far, while parseMultipart() leaves its map empty.
bool parseMultipartParts(const std::string &contentType, const std::string &body,
                         std::vector<std::pair<std::string, std::string>> &parts)
{
    parts.clear();
    const std::string boundary = multipartBoundary(contentType);
    if (boundary.empty())
        return false;
    const std::string delimiter = "--" + boundary;
    const std::string closing = delimiter + "--";
    // The closing boundary must be the very last bytes: a line break after it fails the parse.
    if (body.size() < closing.size() ||
        body.compare(body.size() - closing.size(), closing.size(), closing) != 0)
        return false;
    std::size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        const std::size_t start = at + delimiter.size();
        if (body.compare(start, 2, "--") == 0)
            return true; // the closing boundary
        if (body.compare(start, 2, "\r\n") != 0)
            return false;
        const std::size_t headEnd = body.find("\r\n\r\n", start + 2);
        if (headEnd == std::string::npos)
            return false;
        const std::string head = body.substr(start + 2, headEnd - start - 2);
        const std::string marker = "Content-Disposition: form-data; name=\"";
        // The name must end the part's head, so a following "Content-Type: text/plain" line is
        // refused.
        if (head.compare(0, marker.size(), marker) != 0 || head.back() != '"')
            return false;
        const std::string name = head.substr(marker.size(), head.size() - marker.size() - 1);
        const std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string::npos)
            return false;
        parts.emplace_back(name, body.substr(headEnd + 4, next - headEnd - 4));
        // The line break before a delimiter is not part of the value, so it is stepped over.
        at = next + 2;
    }
    return false;
}

bool parseMultipart(const std::string &contentType, const std::string &body,
                    std::map<std::string, std::string> &fields)
{
    fields.clear();
    std::vector<std::pair<std::string, std::string>> parts;
    if (!parseMultipartParts(contentType, body, parts))
        return false;
    // Of parts with the same name, the last one wins.
    for (auto &part : parts)
        fields[part.first] = std::move(part.second);
    return true;
}

} // namespace phonesim

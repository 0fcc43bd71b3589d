#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace phonesim {

// The fields of a "multipart/form-data" body, by name. False when the content
// type names no boundary or the body does not end with the closing boundary.
bool parseMultipart(const std::string &contentType, const std::string &body,
                    std::map<std::string, std::string> &fields);

// The same, keeping every part (name and value) in the order the body has them.
bool parseMultipartParts(const std::string &contentType, const std::string &body,
                         std::vector<std::pair<std::string, std::string>> &parts);

// The boundary a "multipart/form-data; boundary=..." content type names; empty
// for any other content type.
std::string multipartBoundary(const std::string &contentType);

} // namespace phonesim

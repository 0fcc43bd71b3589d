#pragma once

#include <map>
#include <string>

namespace phonesim {

// The fields of a "multipart/form-data" body, by name. False when the content
// type names no boundary or the body does not end with the closing boundary.
bool parseMultipart(const std::string &contentType, const std::string &body,
                    std::map<std::string, std::string> &fields);

} // namespace phonesim

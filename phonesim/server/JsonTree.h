#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace phonesim {

// Reads a JSON text into a property tree; false with "not JSON: ..." as the reason
// when it is none.
bool readJsonTree(const std::string &text, boost::property_tree::ptree &tree, std::string &error);

} // namespace phonesim

/*
 * Parses JSON with Boost's property tree and turns its exceptions into a false return with a
 * reason, so callers need no try block.
 */
#include "JsonTree.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace phonesim {

bool readJsonTree(const std::string &text, boost::property_tree::ptree &tree, std::string &error)
{
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::ptree_error &e) {
        error = std::string("not JSON: ") + e.what();
        return false;
    }
    return true;
}

} // namespace phonesim

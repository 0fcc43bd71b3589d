// How the shared folders appear to nginx. Each served folder gets a location
// "/<category>/<folder name>/" whose alias is a link the service keeps in its
// nginx folder, "shares/<id>", pointing at the folder; so no path of the user's
// ever stands in the nginx configuration. The listings of "/" and of each
// category come from "listing/", a tree of empty folders named like the
// locations, without the hidden ones (which are still served).
#pragma once

#include <optional>
#include <string>
#include <vector>

// A folder to serve, with its category.
struct served_folder
{
    std::string category;
    std::string path;
    bool read_write_access = false;
    bool hidden = false;
};

// A served folder as nginx sees it.
struct nginx_share
{
    std::string category;
    std::string name; // the folder's own name, unique in its category
    std::string uri;  // "/" + category + "/" + name + "/"
    std::string path; // the user's folder
    std::string link; // "shares/<id>", relative to the nginx folder
    bool read_write_access = false;
    bool hidden = false;
};

extern const char nginx_shares_folder[];  // "shares"
extern const char nginx_listing_folder[]; // "listing"

// Names each folder by the last element of its path, made unique in its category
// by " (2)", " (3)", ...; its link id follows from its path alone, so a link
// keeps pointing at one folder whatever else changes. A category or folder name
// that holds a control character, a "/" or text that is not UTF-8, or that nginx
// or the file system cannot take as one name, is refused with a log line and the
// folder is not served.
// With refuse_links_leading_out (for a server the kernel cannot confine), a
// folder holding a symbolic link that leads out of it is refused too.
std::vector<nginx_share> plan_nginx_shares(const std::vector<served_folder> &folders,
                                           bool refuse_links_leading_out = false);

// The share of folder under that name in its category, as plan_nginx_shares
// makes it; none when the category or the name is not usable or the path empty.
std::optional<nginx_share> make_nginx_share(const served_folder &folder, const std::string &name);

// The first symbolic link beneath folder (searched without following links)
// whose target, the links on its way resolved, is not beneath the folder
// itself; empty when there is none. A folder that cannot be searched to its
// end counts as holding one ("folder" itself is returned).
std::string find_link_leading_out(const std::string &folder);

// Lays the shares out in the nginx folder: a link for each (links of folders no
// longer shared are removed) and the listing tree made anew. True when
// everything was made; what failed is logged.
bool write_nginx_shares(const std::string &nginx_folder, const std::vector<nginx_share> &shares);

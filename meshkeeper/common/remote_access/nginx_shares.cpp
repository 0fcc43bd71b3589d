/*
 * Turns the list of served folders into shares and lays them out on disk for nginx.
 * plan_nginx_shares checks and names the folders, and make_nginx_share fills in the location, the
 * link and the flags. write_nginx_shares then takes the resulting list and brings the "shares"
 * links and the "listing" tree into line with it. No state is kept between calls: the plan depends
 * on the folders given, their order and, when links are checked, the file system. A folder that
 * cannot be served is left out of the plan without stopping the others.
 */
#include "remote_access/nginx_shares.h"

#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "remote_access/nginx_configuration_node.h"

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;

// The included header declares both names extern; without that declaration const arrays would be
// private to this file. Both are relative to the nginx folder, and the first also begins each
// share's link.
const char nginx_shares_folder[] = "shares";
const char nginx_listing_folder[] = "listing";

namespace {

constexpr std::size_t name_max = 255; // bytes of one file name

// Text for a log line: control characters and bytes above ASCII as \xNN.
std::string printable(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Through unsigned char, because a negative char would pass as a control character and
        // give a negative index into digits. Byte 0xc3 becomes "\xc3": 0xc3 >> 4 is 12, 'c', and
        // 0xc3 & 15 is 3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Whether text can be one element of a location and of the listing tree.
bool usable_name(const std::string &text)
{
    // A "/" would add a level to the location and the listing, and "." or ".." would name an
    // existing folder instead of a new one. The quoting is tried here so that a name nginx cannot
    // take is refused before anything is made for it.
    return !text.empty() && text.size() <= name_max && text != "." && text != ".." &&
           text.find('/') == std::string::npos &&
           NginxConfiguration::quote_nginx_token(text).has_value();
}

// The last element of a path, ignoring trailing separators and "." elements.
std::string folder_name(const std::string &path)
{
    fs::path p = fs::path(path).lexically_normal();
    // Normalising a path with a trailing separator can leave "." as its last element, so
    // "/home/a/docs/" still gives "docs". The root folder has no name of its own, and what comes
    // out for it is refused by usable_name.
    while (p.filename() == "." && p.has_parent_path())
        p = p.parent_path();
    return p.filename().string();
}

// 16 hexadecimal digits of the path's SHA-1 digest.
std::string link_id(const std::string &path)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The first 8 digest bytes give the 16 digits. A failed digest gives an empty id, which the
    // callers take as a folder that cannot be served.
    if (EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
        length < 8)
        return std::string();
    std::string hex;
    du::hex_string(digest, 8, hex);
    return hex;
}

bool make_folder(const std::string &folder)
{
    // An existing folder counts as success because several shares of one category ask for the same
    // category folder. mkdir makes one level only, so parents have to be made first.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

std::string find_link_leading_out(const std::string &folder)
{
    boost::system::error_code error;
    // The root is resolved first because the link targets below are resolved too, and the two are
    // compared element by element.
    const fs::path root = fs::canonical(folder, error);
    if (error)
        return folder;
    const auto beneath_root = [&root](const fs::path &path) {
        auto inner = path.begin();
        // Comparing whole elements keeps "/srv/ab" from passing as beneath "/srv/a", which a text
        // prefix would allow. The root itself passes.
        for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
            if (inner == path.end() || *inner != *outer)
                return false;
        }
        return true;
    };
    // Linked folders are not entered, so a link back to a parent cannot make the walk endless.
    fs::recursive_directory_iterator entry(root, fs::directory_options::skip_permission_denied,
                                           error),
        end;
    for (; !error && entry != end; entry.increment(error)) {
        const fs::path path = entry->path();
        if (!fs::is_symlink(entry->symlink_status(error)) || error)
            continue;
        fs::path target = fs::read_symlink(path, error);
        if (error)
            return path.string();
        // A relative target counts from the folder holding the link. With root "/srv/a", the link
        // "/srv/a/x/up" to "../../b" resolves to "/srv/b", which differs from the root at its
        // third element and is reported.
        if (target.is_relative())
            target = path.parent_path() / target;
        // The weak form also accepts a target that does not exist, so a dangling link is judged by
        // where it would lead.
        const fs::path resolved = fs::weakly_canonical(target, error);
        if (error || !beneath_root(resolved))
            return path.string();
    }
    return error ? folder : std::string();
}

std::vector<nginx_share> plan_nginx_shares(const std::vector<served_folder> &folders,
                                           bool refuse_links_leading_out)
{
    std::vector<nginx_share> shares;
    std::map<std::string, std::set<std::string>> names_in_category;
    for (const served_folder &folder : folders) {
        if (!usable_name(folder.category)) {
            MK_LOG(logging::global_logger(), logging::error)
                << "Refused to serve shared folder: unusable category name \""
                << printable(folder.category) << "\"";
            continue;
        }
        const std::string base = folder_name(folder.path);
        if (!usable_name(base)) {
            MK_LOG(logging::global_logger(), logging::error)
                << "Refused to serve shared folder: unusable folder name \"" << printable(base)
                << "\" in category \"" << folder.category << "\"";
            continue;
        }
        // This check and the link check come before the naming, so a folder refused by them does
        // not use up a name.
        const std::string id = link_id(folder.path);
        if (id.empty())
            continue;
        if (refuse_links_leading_out) {
            const std::string link = find_link_leading_out(folder.path);
            if (!link.empty()) {
                MK_LOG(logging::global_logger(), logging::error)
                    << "Refused to serve shared folder \"" << printable(folder.path)
                    << "\": the kernel offers no Landlock to confine the server, and \""
                    << printable(link) << "\" leads out of the folder";
                continue;
            }
        }
        auto &taken = names_in_category[folder.category];
        std::string name = base;
        // Three folders named "docs" in one category become "docs", "docs (2)" and "docs (3)", in
        // the order given. The suffix counts towards the limit: a second folder with the same
        // 252-byte name would need 256 bytes and is refused.
        for (int n = 2; taken.count(name); ++n)
            name = base + " (" + std::to_string(n) + ")";
        if (name.size() > name_max) {
            MK_LOG(logging::global_logger(), logging::error)
                << "Refused to serve shared folder: no unique name for \"" << printable(base)
                << "\" in category \"" << folder.category << "\"";
            continue;
        }
        taken.insert(name);
        if (auto share = make_nginx_share(folder, name))
            shares.push_back(std::move(*share));
    }
    return shares;
}

std::optional<nginx_share> make_nginx_share(const served_folder &folder, const std::string &name)
{
    const std::string id = link_id(folder.path);
    // The path is tested separately because an empty path has a digest too. Whether the name is
    // unique in its category is left to the caller.
    if (!usable_name(folder.category) || !usable_name(name) || folder.path.empty() || id.empty())
        return std::nullopt;
    nginx_share share;
    share.category = folder.category;
    share.name = name;
    share.uri = "/" + folder.category + "/" + name + "/";
    share.path = folder.path;
    share.link = std::string(nginx_shares_folder) + "/" + id;
    share.read_write_access = folder.read_write_access;
    share.hidden = folder.hidden;
    return share;
}

bool write_nginx_shares(const std::string &nginx_folder, const std::vector<nginx_share> &shares)
{
    auto &log = logging::global_logger();
    bool ok = true;
    const std::string links = du::join_path(nginx_folder, nginx_shares_folder);
    if (!du::create_private_folders(links)) {
        MK_LOG(log, logging::error) << "Failed to create " << links;
        return false;
    }

    std::set<std::string> wanted;
    for (const nginx_share &share : shares) {
        const std::string file = fs::path(share.link).filename().string();
        // Recorded before the link is made, so the clean-up below leaves an existing link in place
        // even when replacing it fails. Shares of the same path have the same id and use one link.
        wanted.insert(file);
        const fs::path link = fs::path(links) / file;
        boost::system::error_code error;
        // The target has to be absolute, since a relative one would be looked up from the "shares"
        // folder.
        const fs::path target = fs::absolute(share.path);
        if (fs::is_symlink(link, error) && fs::read_symlink(link, error) == target)
            continue;
        // A new link replaces the old one in one step.
        const fs::path temporary = fs::path(links) / ("." + file + ".new");
        // A temporary link left by an interrupted run would make create_symlink fail.
        fs::remove(temporary, error);
        fs::create_symlink(target, temporary, error);
        if (!error)
            fs::rename(temporary, link, error);
        if (error) {
            MK_LOG(log, logging::error)
                << "Failed to link shared folder " << link.string() << ": " << error.message();
            fs::remove(temporary, error);
            ok = false;
        }
    }
    boost::system::error_code error;
    for (fs::directory_iterator it(links, error), end; !error && it != end; it.increment(error)) {
        if (wanted.count(it->path().filename().string()))
            continue;
        // The entries are normally links to users' folders, so the removal must take the link and
        // leave its target alone. Leftover ".new" links are not in wanted and go as well.
        if (!du::remove_folder_tree(it->path().string())) {
            MK_LOG(log, logging::error) << "Failed to remove " << it->path().string();
            ok = false;
        }
    }

    const std::string listing = du::join_path(nginx_folder, nginx_listing_folder);
    // Starting from nothing drops the names of shares that have since been hidden or removed.
    if (!du::remove_folder_tree(listing) || !make_folder(listing)) {
        MK_LOG(log, logging::error) << "Failed to create " << listing;
        return false;
    }
    for (const nginx_share &share : shares) {
        if (share.hidden)
            continue;
        const std::string category = du::join_path(listing, share.category);
        // The category folder has to exist before the share's folder in it; a failure here is
        // noted and the remaining shares are still listed.
        if (!make_folder(category) || !make_folder(du::join_path(category, share.name))) {
            MK_LOG(log, logging::error) << "Failed to create the listing of " << share.uri;
            ok = false;
        }
    }
    return ok;
}

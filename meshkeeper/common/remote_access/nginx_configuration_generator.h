// The remote-access web server's nginx configuration: an XML template (root
// "nginx.conf", version "1.0"; each element a directive, see
// nginx_configuration_node.h) that Meshkeeper edits (the main error log, the
// WebDAV server's listening address, its locations and who may reach it) and
// renders into the nginx text file nginx reads. The WebDAV server is the
// "server" block with id "zeldav" inside "http".
//
// nginx runs with the service's nginx folder as its prefix, so the template's
// relative paths (logs, temporary files, the shares and the listing tree of
// nginx_shares.h) are inside it.
#pragma once

#include "logging/logging.h"
#include "remote_access/nginx_configuration_node.h"
#include "remote_access/nginx_shares.h"

#include <libxml/tree.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace NginxConfiguration {

// What one added location holds.
struct nginx_location
{
    std::string match; // the location's modifier
    std::string uri = "/";
    std::string path; // served by root, or by alias
    bool alias = false;
    bool autoindex = false;
    bool skip_dav_ext_methods = true;
    bool folder_config = true; // the served folders of the folder list
    bool read_write_access = false;
};

class NginxConfigurationGenerator
{
public:
    NginxConfigurationGenerator();
    virtual ~NginxConfigurationGenerator();

    NginxConfigurationGenerator(const NginxConfigurationGenerator &) = delete;
    NginxConfigurationGenerator &operator=(const NginxConfigurationGenerator &) = delete;

    bool load_template(const std::string &path);

    // The edits return true, changing nothing, before a template was loaded
    // (change_listen first refuses an empty address with port 0).
    // Level 0 keeps the template's level; an empty path logs to stderr.
    bool change_error_log(const std::string &path, int level);
    // address: IPv6 text without brackets; empty keeps the template's. Port 0
    // keeps the template's.
    bool change_listen(const std::string &address, std::uint32_t port);
    // Adds the location "/" with "folder_config" after "server_name" and,
    // when its path is given, "folder_config_file" naming the folder list
    // file, which it writes with the shares.
    bool change_locations(const std::vector<nginx_share> &shares,
                          const std::string &folder_config_path);
    // Lets only these addresses in: "allow" for each, then "deny all", replacing
    // the server's earlier ones. An address that is not one is refused with a
    // log line.
    bool change_access(const std::vector<std::string> &addresses);
    // The user and group nginx runs its workers as (a master started as root
    // would hand them to "nobody"), replacing an earlier "user".
    bool change_user(const std::string &user, const std::string &group);

    bool add_location(const nginx_location &location, NginxConfigurationNode &server,
                      xmlNode *insertion_point);
    // The folder list file "folder_config.xml": root "root" (version "1.0"),
    // one "folder" per share with its path ("name"), its category, its name
    // there ("share"), "readWriteAccess" and "hidden". The number of folders
    // written, or -1.
    int write_folder_config(const std::string &path, const std::vector<nginx_share> &shares);
    // The shares a folder list file names; false (logged) when it is no such
    // file. A folder that cannot be served is left out with a log line.
    bool read_folder_config(const std::string &path, std::vector<nginx_share> &shares);
    // The service and port the WebDAV server's last "discovery" directive
    // ("webdav 8000") names; none without a well-formed one.
    std::optional<std::pair<std::string, std::uint16_t>> discovery();
    bool save_template(const std::string &path);
    // Renders the template into the nginx text file. The WebDAV module's own
    // directives, which Debian's nginx does not have, are carried out here:
    // "folder_config" in a location becomes the listing of the folders that
    // "folder_config_file" names and a location per folder after it (the
    // folder list is read now); "folder_config_file" and "discovery" (which
    // the remote-access service announces) are left out.
    bool generate(const std::string &path);
    void release();

private:
    xmlNode *root() const;
    // The WebDAV server block; a log line when there is none.
    xmlNode *find_server();
    xmlNode *first_server() const;
    // The zone of the template's "dav_ext_lock_zone", empty without one.
    std::string lock_zone() const;
    bool add_directive(NginxConfigurationNode &parent, const std::string &name,
                       const std::string &value, bool block = false);
    // Lays the WebDAV server's folder list out in the document (a copy, when
    // generating).
    bool lay_out_folder_config();

    logging::logger_type log_;
    bool loaded_ = false;
    xmlDoc *document_ = nullptr;
};

// Copies the default template "nginx_conf.xml" of the application folder into
// folder (unless it is there and overwrite is off); its path, empty on failure.
std::string prepare_nginx_template(const std::string &folder, bool overwrite);
// The same with the default template taken from application_folder.
std::string prepare_nginx_template(const std::string &folder, bool overwrite,
                                   const std::string &application_folder);
// The folder of the running program; the current folder when unknown.
std::string get_application_folder();
// Gives the owner write access to the file when it lacks it (the read-only
// attribute here); nothing else changes.
void clear_read_only_attribute(const std::string &path);
// One directive element as nginx text: TAB indents, CRLF line ends, an empty
// line after every block. Empty for anything but an element.
std::string render_nginx_directive(int level, xmlNode *element);

// The element children of a node, in document order.
std::vector<xmlNode *> element_children(xmlNode *node);

} // namespace NginxConfiguration

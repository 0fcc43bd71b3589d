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
#include <string>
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
    bool folder_config = true; // the listing of the served folders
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
    // Adds the location "/" (the listing of the served folders) after
    // "server_name", then one location per share, and writes the folder list
    // file when its path is given.
    bool change_locations(const std::vector<nginx_share> &shares,
                          const std::string &folder_config_path);
    // Lets only these addresses in: "allow" for each, then "deny all", replacing
    // the server's earlier ones. An address that is not one is refused with a
    // log line.
    bool change_access(const std::vector<std::string> &addresses);

    bool add_location(const nginx_location &location, NginxConfigurationNode &server,
                      xmlNode *insertion_point);
    // The number of folders written, or -1.
    int write_folder_config(const std::string &path, const std::vector<std::string> &folders);
    bool save_template(const std::string &path);
    // Renders the template into the nginx text file.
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

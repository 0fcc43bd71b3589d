// The remote-access service's shared folders: the folders of this computer that
// paired phones may reach, grouped by named categories. They arrive as the
// remote-access configuration XML, are kept in "ServerSettings.xml" with the
// auto-start flag, and are handed to the nginx configuration as served folders.
//
//   <RemoteAccess version="1.0"><SharedFolders>
//     <Category name="Music">
//       <Folder path="/home/ann/Music" readWriteAccess="true" hidden="false"/>
//     </Category>
//   </SharedFolders></RemoteAccess>
//
// Every operation runs on the service's one worker thread; shared_folders has no
// lock of its own.
#pragma once

#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "remote_access/nginx_shares.h"
#include "workstation/workstation_service.h"

#include <map>
#include <string>
#include <vector>

struct shared_folder
{
    std::string path; // as configured
    bool read_write_access = false;
    bool hidden = false;
};

class workstation_remote_access_service_base : public workstation_service
{
public:
    using category_map = std::map<std::string, std::vector<shared_folder>>;

    explicit workstation_remote_access_service_base(const std::string &channel);
    ~workstation_remote_access_service_base() override;

    // Merges the categories of a configuration into shared_folders: each category
    // it names gets exactly the folders listed for it; the others keep theirs.
    // False, with nothing changed, for text that is not a configuration.
    virtual bool apply_remote_access_config(const std::string &xml);
    // The path of "ServerSettings.xml".
    virtual std::string settings_file_path() = 0;

    // shared_folders as a configuration text; out is left alone on failure.
    void serialize_shared_folders(std::string &out);
    bool save_settings(bool auto_startup, const std::string &configuration);
    // Outputs stay unchanged where the file has no such element.
    bool load_settings(bool &auto_startup, std::string &configuration);

    // Appends the path of every folder served now: those of categories whose name
    // is not empty and does not begin with ".", and that exist at this moment.
    void get_shared_folder_paths(std::vector<std::string> &paths);
    // The same folders with their categories and rights.
    void get_served_folders(std::vector<served_folder> &folders);

    // The log sink handed to the firewall helpers: printf-style, at most 2047
    // characters, into the "global" log.
    static void firewall_logging(const char *format, ...);

protected:
    logging::logger_type log_;
    zel::devedaz_utility::executor executor_;
    category_map shared_folders;
};

/*
 * Builds the configuration folder's path and makes the folder; the path is returned even when that
 * fails, with only the log telling.
 */
#include "config_directory.h"

#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"

std::string get_config_directory()
{
    namespace du = zel::devedaz_utility;
    const std::string base = du::get_user_data_folder();
    const std::string folder = du::join_path(base, "Meshkeeper");
    if (!du::create_private_folders(folder))
        MK_LOG(logging::global_logger(), logging::error) << "Unable to create config directory";
    return folder;
}

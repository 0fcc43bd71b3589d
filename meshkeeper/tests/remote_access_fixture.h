// The remote-access settings without the rest of the service: the base class
// with its other operations left out, and the settings file in a given folder.
#pragma once

#include "remote_access/workstation_remote_access_service_base.h"

#include <string>

class settings_service : public workstation_remote_access_service_base
{
public:
    explicit settings_service(std::string folder)
        : workstation_remote_access_service_base("workstation_remote_access_service"),
          folder_(std::move(folder))
    {
    }
    const char *name() const override { return remote_access_service_uid; }
    bool is_running() override { return false; }
    void startup() override {}
    void shutdown() override {}
    bool apply_configuration(std::string) override { return false; }
    bool is_device_enabled(const std::string &, bool) override { return true; }
    std::string settings_file_path() override { return folder_ + "ServerSettings.xml"; }

    std::string serialized()
    {
        std::string text;
        serialize_shared_folders(text);
        return text;
    }
    // "category: path ro|rw [hidden] | ..." of everything configured.
    std::string configured() const
    {
        std::string text;
        for (const auto &category : shared_folders) {
            text += category.first + ":";
            for (const auto &folder : category.second)
                text += " " + folder.path + (folder.read_write_access ? " rw" : " ro") +
                        (folder.hidden ? " hidden" : "");
            text += " | ";
        }
        return text;
    }

private:
    std::string folder_;
};

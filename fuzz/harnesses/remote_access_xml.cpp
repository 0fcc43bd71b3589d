// Meshkeeper's remote-access texts: a configuration from a client, the
// settings file it keeps ("ServerSettings.xml") and the nginx template it
// edits and renders.
#include "FuzzHarness.h"
#include "remote_access/nginx_configuration_generator.h"
#include "remote_access/workstation_remote_access_service_base.h"

#include <fstream>

namespace {

// Stubs out the lifecycle and device hooks with fixed answers, so the harness drives the base
// class's own parsing, serializing and loading without starting or stopping a server.
class settings_reader : public workstation_remote_access_service_base
{
public:
    settings_reader() : workstation_remote_access_service_base("workstation_remote_access_service")
    {
    }
    const char *name() const override { return remote_access_service_uid; }
    bool is_running() override { return false; }
    void startup() override {}
    void shutdown() override {}
    bool apply_configuration(std::string) override { return false; }
    bool is_device_enabled(const std::string &, bool) override { return true; }
    // The harness writes the input to this same path, so both sides must keep taking it from here.
    std::string settings_file_path() override
    {
        return fuzz::scratchFolder() + "/ServerSettings.xml";
    }
    void forget() { shared_folders.clear(); }
};

// Truncating matters because the path is reused: a shorter input must not keep the tail of a
// longer earlier one.
bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return bool(file);
}

} // namespace

VANTOR_FUZZ_HARNESS(remote_access_xml)
{
    // One service for the process: each holds a worker thread.
    static settings_reader service;
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The service outlives each run, so folders left from the previous input would make a result
    // depend on run order.
    service.forget();
    std::string out;
    if (service.apply_remote_access_config(text))
        service.serialize_shared_folders(out);

    if (writeFile(service.settings_file_path(), text)) {
        bool autoStartup = false;
        std::string configuration;
        service.load_settings(autoStartup, configuration);
    }

    const std::string folder = fuzz::scratchFolder();
    if (writeFile(folder + "/nginx_conf.xml", text)) {
        NginxConfiguration::NginxConfigurationGenerator generator;
        // The edits and rendering need a loaded template, so a refused one skips them; release()
        // runs in both cases.
        if (generator.load_template(folder + "/nginx_conf.xml")) {
            generator.change_listen("::1", 8443);
            // An empty location list and an empty string exercise the edit with nothing to add.
            generator.change_locations({}, std::string());
            generator.change_access({"fd00::1"});
            generator.generate(folder + "/nginx.conf");
        }
        generator.release();
    }
    return 0;
}

// libcordlink on this platform: the shared library loaded at run time, from the
// program's own folder first and then by name, its functions bound one by one.
#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "peer_manager/cordlink_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

const char library_name[] = "libcordlink.so";

// Forwards each cordlink_api call through a function pointer filled in by load(). The forwarding
// methods do not test their pointers, so an object may be used only after load() has returned
// true; create_cordlink_api() hands out no other.
class cordlink_library final : public cordlink_api
{
public:
    // Loads and binds; false (with the reason logged) when anything is missing.
    bool load()
    {
        logging::logger_type log = logging::make_logger("cordlink_library");
        // The copy beside the program is tried before the bare name, which leaves the search to
        // the dynamic loader. A warning for the first candidate therefore does not mean that
        // loading failed as a whole.
        const std::string candidates[] = {
            zel::devedaz_utility::get_module_folder() + "/" + library_name, library_name};
        for (const auto &candidate : candidates) {
            // RTLD_NOW resolves the library's undefined functions at once, so a broken dependency
            // fails here, where the next candidate can still be tried, and not in a later call.
            // RTLD_LOCAL keeps its symbols from being used to resolve libraries loaded afterwards.
            handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle_)
                break;
            // dlerror() describes the most recent failure and clears it, so it is read before any
            // other dl call. It may return null, hence the fallback text.
            const char *reason = dlerror();
            MK_LOG(log, logging::warning)
                << "Unable to load " << candidate << ": " << (reason ? reason : "unknown");
        }
        if (!handle_)
            return false;
        bool complete = true;
        // The target type comes from the member being filled, so one lambda serves every
        // signature. The compiler cannot check that the name string belongs to that member; a
        // mismatched pair would bind without complaint and fail only when called.
        const auto bind = [&](auto &entry, const char *name) {
            entry =
                reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle_, name));
            if (!entry) {
                MK_LOG(log, logging::error) << "libcordlink entry point missing: " << name;
                // Binding goes on after a miss, so a single run logs every missing entry point.
                complete = false;
            }
        };
        bind(initialize_, "ZelInitializeLibCordlink");
        bind(manager_construct_, "ZelDeviceManagerConstruct");
        bind(manager_deconstruct_, "ZelDeviceManagerDeconstruct");
        bind(advise_, "ZelDeviceManagerAdvise");
        bind(unadvise_, "ZelDeviceManagerUnadvise");
        bind(get_devices_, "ZelGetDevices");
        bind(devices_count_, "ZelDevicesGetCount");
        bind(devices_item_, "ZelDevicesGetItem");
        bind(devices_deconstruct_, "ZelDevicesDeconstruct");
        bind(device_deconstruct_, "ZelDeviceDeconstruct");
        bind(device_equals_, "ZelDeviceEquals");
        bind(get_properties_, "ZelGetDeviceProperties");
        bind(properties_count_, "ZelDevicePropertiesGetCount");
        bind(properties_item_, "ZelDevicePropertiesGetItem");
        bind(properties_deconstruct_, "ZelDevicePropertiesDeconstruct");
        bind(property_name_, "ZelDevicePropertyGetName");
        bind(property_string_, "ZelDevicePropertyGetValueAsString");
        bind(property_unsigned_, "ZelDevicePropertyGetValueAsUnsignedInteger");
        bind(property_deconstruct_, "ZelDevicePropertyDeconstruct");
        if (!complete) {
            // Pointers bound before the miss refer into the library being unloaded, so the object
            // must be discarded after a false result.
            dlclose(handle_);
            handle_ = nullptr;
        }
        // A bound library stays loaded for the process: its threads may outlive any user.
        return complete;
    }

    // From here on, arguments and results pass through unchanged. A new library function needs
    // four matching parts: the interface method, the forwarder, the pointer member and its bind()
    // line.
    int ZelInitializeLibCordlink() override { return initialize_(); }
    int ZelDeviceManagerConstruct(ZelDeviceManager **manager) override
    {
        return manager_construct_(manager);
    }
    void ZelDeviceManagerDeconstruct(ZelDeviceManager *manager) override
    {
        manager_deconstruct_(manager);
    }
    // The cookie written here is the value ZelDeviceManagerUnadvise() takes to name the
    // registration.
    int ZelDeviceManagerAdvise(ZelDeviceManager *manager, ZelDeviceCallback arrived,
                               ZelDeviceCallback removed, std::uint32_t *cookie) override
    {
        return advise_(manager, arrived, removed, cookie);
    }
    int ZelDeviceManagerUnadvise(ZelDeviceManager *manager, std::uint32_t cookie) override
    {
        return unadvise_(manager, cookie);
    }
    int ZelGetDevices(ZelDevices **devices, ZelDeviceManager *manager) override
    {
        return get_devices_(devices, manager);
    }
    int ZelDevicesGetCount(ZelDevices *devices) override { return devices_count_(devices); }
    int ZelDevicesGetItem(ZelDevice **device, ZelDevices *devices, int index) override
    {
        return devices_item_(device, devices, index);
    }
    void ZelDevicesDeconstruct(ZelDevices *devices) override { devices_deconstruct_(devices); }
    void ZelDeviceDeconstruct(ZelDevice *device) override { device_deconstruct_(device); }
    bool ZelDeviceEquals(ZelDevice *device, ZelDevice *other) override
    {
        return device_equals_(device, other);
    }
    int ZelGetDeviceProperties(ZelDeviceProperties **properties, ZelDevice *device) override
    {
        return get_properties_(properties, device);
    }
    int ZelDevicePropertiesGetCount(ZelDeviceProperties *properties) override
    {
        return properties_count_(properties);
    }
    int ZelDevicePropertiesGetItem(ZelDeviceProperty **property, ZelDeviceProperties *properties,
                                   int index) override
    {
        return properties_item_(property, properties, index);
    }
    void ZelDevicePropertiesDeconstruct(ZelDeviceProperties *properties) override
    {
        properties_deconstruct_(properties);
    }
    int ZelDevicePropertyGetName(char **name, ZelDeviceProperty *property) override
    {
        return property_name_(name, property);
    }
    int ZelDevicePropertyGetValueAsString(char **text, ZelDeviceProperty *property) override
    {
        return property_string_(text, property);
    }
    int ZelDevicePropertyGetValueAsUnsignedInteger(std::uint32_t *value,
                                                   ZelDeviceProperty *property) override
    {
        return property_unsigned_(value, property);
    }
    void ZelDevicePropertyDeconstruct(ZelDeviceProperty *property) override
    {
        property_deconstruct_(property);
    }

private:
    // Stays null until a library is loaded and is reset to null when binding is incomplete.
    void *handle_ = nullptr;
    // The leading :: is needed because the class has a method of the same name, which would
    // otherwise be found first. decltype takes the signature from the global declaration without
    // evaluating it, so the program gets no link-time dependency on the library, and a changed
    // declaration changes the pointer type with it.
    decltype(&::ZelInitializeLibCordlink) initialize_ = nullptr;
    decltype(&::ZelDeviceManagerConstruct) manager_construct_ = nullptr;
    decltype(&::ZelDeviceManagerDeconstruct) manager_deconstruct_ = nullptr;
    decltype(&::ZelDeviceManagerAdvise) advise_ = nullptr;
    decltype(&::ZelDeviceManagerUnadvise) unadvise_ = nullptr;
    decltype(&::ZelGetDevices) get_devices_ = nullptr;
    decltype(&::ZelDevicesGetCount) devices_count_ = nullptr;
    decltype(&::ZelDevicesGetItem) devices_item_ = nullptr;
    decltype(&::ZelDevicesDeconstruct) devices_deconstruct_ = nullptr;
    decltype(&::ZelDeviceDeconstruct) device_deconstruct_ = nullptr;
    decltype(&::ZelDeviceEquals) device_equals_ = nullptr;
    decltype(&::ZelGetDeviceProperties) get_properties_ = nullptr;
    decltype(&::ZelDevicePropertiesGetCount) properties_count_ = nullptr;
    decltype(&::ZelDevicePropertiesGetItem) properties_item_ = nullptr;
    decltype(&::ZelDevicePropertiesDeconstruct) properties_deconstruct_ = nullptr;
    decltype(&::ZelDevicePropertyGetName) property_name_ = nullptr;
    decltype(&::ZelDevicePropertyGetValueAsString) property_string_ = nullptr;
    decltype(&::ZelDevicePropertyGetValueAsUnsignedInteger) property_unsigned_ = nullptr;
    decltype(&::ZelDevicePropertyDeconstruct) property_deconstruct_ = nullptr;
};

} // namespace

// Returns the one shared instance, or null when the library cannot be loaded or bound.
std::shared_ptr<cordlink_api> create_cordlink_api()
{
    static std::mutex lock;
    static std::shared_ptr<cordlink_api> library;
    // Held across the whole load, so simultaneous first callers wait for one attempt and then
    // share its result.
    std::lock_guard<std::mutex> hold(lock);
    if (!library) {
        auto loaded = std::make_shared<cordlink_library>();
        // Only a success is stored. After a failure the object is dropped and the next call tries
        // again, so a library installed later can be picked up without a restart.
        if (loaded->load())
            library = loaded;
    }
    return library;
}

#include "account/openid/openid_transport.h"

#include <mutex>

namespace vexid {
namespace openid {

namespace {

std::mutex settings_lock;
openid_transport_settings current_settings;

} // namespace

void set_openid_transport_settings(const openid_transport_settings &settings)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    current_settings = settings;
}

openid_transport_settings get_openid_transport_settings()
{
    std::lock_guard<std::mutex> guard(settings_lock);
    return current_settings;
}

} // namespace openid
} // namespace vexid

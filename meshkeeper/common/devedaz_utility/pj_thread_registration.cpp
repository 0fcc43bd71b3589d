/*
 * Registers threads with a SIP library through a replaceable sip_thread_library, and keeps the
 * memory each registration needs. set_thread_library must come first, since without a library
 * initialising and registering both fail. Threads then call validate_calling_thread, and
 * clean_up_thread_registration releases the descriptors and shuts the library down if it was
 * initialised. All of them share one state object, whose mutex guards the library pointer and the
 * descriptor list.
 */
#include "devedaz_utility/pj_thread_registration.h"

#include "logging/logging.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

struct registration_state
{
    std::mutex mutex;
    std::vector<char *> descriptors;
    std::shared_ptr<sip_thread_library> library;
    std::atomic<bool> pj_initialised{false};
    logging::logger_type log = logging::make_logger("pj_thread_registration");
};

// Built on first use, so it does not depend on the order in which static objects are set up.
registration_state &state()
{
    static registration_state instance;
    return instance;
}

// Returns a copy, so the library stays alive during a call even if another thread replaces it, and
// the call itself runs without the mutex held.
std::shared_ptr<sip_thread_library> library()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().library;
}

std::string calling_thread_id()
{
    std::ostringstream out;
    out << boost::this_thread::get_id(); // hexadecimal, "{Not-any-thread}" for none
    return out.str();
}

} // namespace

void pj_thread_registration::set_thread_library(std::shared_ptr<sip_thread_library> lib)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().library = std::move(lib);
}

void pj_thread_registration::init_thread_registration()
{
    auto &s = state();
    MK_LOG(s.log, 4) << "[pj_thread_registration::init_thread_registration] Initialize PJ";
    const auto lib = library();
    // A missing library counts as status -1 and takes the same failure path as an error from init.
    const int status = lib ? lib->init() : -1;
    if (status == 0) {
        s.pj_initialised = true;
        return;
    }
    MK_LOG(s.log, 4)
        << "[pj_thread_registration::init_thread_registration] pj_init failed. Status: " << status;
}

// Can be called repeatedly on a thread: once the library reports it as registered, nothing more is
// allocated.
bool pj_thread_registration::validate_calling_thread()
{
    auto &s = state();
    const auto lib = library();
    if (lib && lib->is_registered())
        return true;
    char *descriptor = new char[sip_thread_library::descriptor_size]();
    const int status = lib ? lib->register_thread("PJ Client", descriptor) : -1;
    if (status != 0) {
        MK_LOG(s.log, 1)
            << "[pj_thread_registration::validate_calling_thread] Failed to register PJ thread: "
            << calling_thread_id();
        // Only a successful registration passes the descriptor to the shared list; here it is
        // still owned by this call.
        delete[] descriptor;
        return false;
    }
    MK_LOG(s.log, 4)
        << "[pj_thread_registration::validate_calling_thread] Registered thread with PJ: "
        << calling_thread_id();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.descriptors.push_back(descriptor);
    return true;
}

void pj_thread_registration::clean_up_thread_registration()
{
    auto &s = state();
    MK_LOG(s.log, 4) << "[pj_thread_registration::clean_up_thread_registration] Clean up PJ thread "
                        "registration data";
    std::shared_ptr<sip_thread_library> lib;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (char *descriptor : s.descriptors)
            delete[] descriptor;
        s.descriptors.clear();
        // Read directly, because library() would lock the same non-recursive mutex again. The copy
        // lets shutdown run after the lock is released.
        lib = s.library;
    }
    if (s.pj_initialised) {
        MK_LOG(s.log, 4) << "[pj_thread_registration::clean_up_thread_registration] Shutdown PJ";
        if (lib)
            lib->shutdown();
    }
}

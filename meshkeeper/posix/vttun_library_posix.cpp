/*
 * Puts the tunnel client library behind a C++ interface guarded by one reader-writer lock. Service
 * calls go through when_up, which holds the lock shared and gives a fallback answer unless the
 * library is up; initialize and uninitialize hold it exclusively, so neither can run in the middle
 * of such a call. In the other direction the library calls free functions that convert the address
 * and pass the event to the table given to initialize. Those take no lock and find their targets
 * through atomics. Until initialize has succeeded, service calls and callback registration have no
 * effect.
 */
#include "vttun_library_posix.h"

#include "logging/logging.h"

#include <vttun/vttun.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

// Guards the two converters below, which copy between the records: a change in the size of either
// one or in the place of scope_id stops the build.
static_assert(sizeof(vttun_address) == sizeof(ZelAddress) &&
                  offsetof(vttun_address, scope_id) == offsetof(ZelAddress, scope_id),
              "the library's address record and ours must agree");

vttun_address from_library(const ZelAddress *where)
{
    vttun_address address;
    std::memcpy(address.bytes, where->address, sizeof address.bytes);
    address.scope_id = where->scope_id;
    return address;
}

ZelAddress to_library(const vttun_address &address)
{
    // Zeroed first, so that no field of the record reaches the library with an indeterminate
    // value.
    ZelAddress where{};
    std::memcpy(where.address, address.bytes, sizeof where.address);
    where.scope_id = address.scope_id;
    return where;
}

// The peer manager's callbacks, reached from the library's thread.
std::atomic<const vttun_callback_table *> callbacks{nullptr};
// Kept apart from the table because it is set by its own registration call, at a different time
// from initialize.
std::atomic<vttun_progress_callback> progress{nullptr};

void on_found(const ZelAddress *where, const char *service)
{
    // Loaded once, so the test and the call see the same table even if initialize stores another
    // meanwhile. The address passed on is a local copy: a receiver that needs it after returning
    // must copy it.
    const vttun_callback_table *table = callbacks.load();
    if (table && table->service_found) {
        const vttun_address address = from_library(where);
        table->service_found(&address, service);
    }
}

void on_lost(const ZelAddress *where, const char *service)
{
    const vttun_callback_table *table = callbacks.load();
    if (table && table->service_lost) {
        const vttun_address address = from_library(where);
        table->service_lost(&address, service);
    }
}

void on_transport(const ZelAddress *where)
{
    const vttun_callback_table *table = callbacks.load();
    if (table && table->transport_changed) {
        const vttun_address address = from_library(where);
        table->transport_changed(&address);
    }
}

void on_progress(const ZelAddress *where, std::int32_t path, std::int32_t state,
                 std::int32_t value1, std::int32_t value2)
{
    const vttun_progress_callback callback = progress.load();
    if (callback) {
        const vttun_address address = from_library(where);
        callback(&address, path, state, value1, value2);
    }
}

// Has static storage, so the pointer handed to ZelInitialize stays valid after initialize returns.
const ZelCallbacks library_callbacks{1, on_found, on_lost, on_transport};

// The library's log lines, on their own channel, for the whole life of the process.
void vttun_log_callback(std::int32_t level, const char *text)
{
    if (!text)
        return;
    // Made on the first line logged rather than at namespace scope, because the callback is
    // registered during static initialisation, when another file's objects may not exist yet.
    static logging::logger_type log = logging::make_logger("vttun_logger");
    // Maps the library's level to ours: 1 stays 1, 2 becomes 3, and any other value becomes 5.
    MK_LOG(log, level == 1 ? 1 : level == 2 ? 3 : 5) << text;
}

struct vttun_logger
{
    vttun_logger() { ZelRegisterLogCallback(vttun_log_callback); }
    virtual ~vttun_logger() { ZelClearLogCallback(); }
};
// Exists for its constructor and destructor alone: they register the log callback at start-up and
// clear it at exit, whether or not the library is ever initialised.
const vttun_logger logger_registration;

} // namespace

// Takes no lock itself, so the caller must hold api_lock_. Testing initialized_ first avoids
// asking the library before a successful initialize.
bool vttun_library::up() const
{
    return initialized_ && ZelIsInitialized() != 0;
}

// The lock is held until call returns, so uninitialize waits for calls in progress, while several
// of them may run side by side. Result is taken from the fallback, and what call returns must
// convert to it.
template <typename Call, typename Result> Result vttun_library::when_up(Result fallback, Call call)
{
    std::shared_lock<std::shared_mutex> hold(api_lock_);
    return up() ? call() : fallback;
}

bool vttun_library::is_initialized()
{
    std::shared_lock<std::shared_mutex> hold(api_lock_);
    return up();
}

std::int32_t vttun_library::initialize(std::uint32_t version, const vttun_callback_table *table)
{
    std::unique_lock<std::shared_mutex> hold(api_lock_);
    // Already up counts as success, and the new table is then ignored. When the link has broken,
    // up() is false although initialized_ is still true, so this goes on to initialise again.
    if (up())
        return 0;
    // Stored before ZelInitialize so that an event arriving during that call finds its table. Only
    // the pointer is kept: the table must outlive every callback.
    callbacks = table;
    const std::int32_t result = ZelInitialize(version, &library_callbacks);
    initialized_ = result == 0;
    return result;
}

void vttun_library::uninitialize()
{
    std::unique_lock<std::shared_mutex> hold(api_lock_);
    // Tests initialized_ and not up(), so a library whose link has broken is still shut down.
    if (!initialized_)
        return;
    // Returns without waiting for a callback that is still running: that callback may be
    // waiting for this very lock.
    ZelUninitialize();
    initialized_ = false;
}

std::int32_t vttun_library::set_device_info(const std::string &text)
{
    return when_up(not_initialized, [&] { return ZelSetDeviceInfo(text.c_str()); });
}

std::int32_t vttun_library::get_service_port(const vttun_address &address,
                                             const std::string &service, std::uint16_t &port)
{
    const ZelAddress where = to_library(address);
    // While the library is down, port is not written, so the result has to be checked before port
    // is used. The same holds for the output arguments of the other queries.
    return when_up(not_initialized,
                   [&] { return ZelGetServicePort(&where, service.c_str(), &port); });
}

std::int32_t vttun_library::get_service_protocol(const vttun_address &address,
                                                 const std::string &service, std::int32_t &protocol)
{
    const ZelAddress where = to_library(address);
    return when_up(not_initialized,
                   [&] { return ZelGetServiceProtocol(&where, service.c_str(), &protocol); });
}

std::int32_t vttun_library::get_service_txt_record(const vttun_address &address,
                                                   const std::string &service, std::uint8_t *buffer,
                                                   std::uint32_t &length)
{
    const ZelAddress where = to_library(address);
    return when_up(not_initialized, [&] {
        return ZelGetServiceTxtRecord(&where, service.c_str(), buffer, &length);
    });
}

void vttun_library::browse_for_service(const std::string &service)
{
    // The zeros only satisfy when_up, which needs a value to return. A request made while the
    // library is down is dropped and the caller is not told.
    when_up(0, [&] {
        ZelBrowseForService(service.c_str());
        return 0;
    });
}

void vttun_library::stop_browse_for_service(const std::string &service)
{
    when_up(0, [&] {
        ZelStopBrowseForService(service.c_str());
        return 0;
    });
}

std::int32_t vttun_library::get_current_transport(const vttun_address &address)
{
    const ZelAddress where = to_library(address);
    // The fallback here is 1 and not not_initialized as in the other queries.
    return when_up(1, [&] { return ZelGetCurrentTransport(&where); });
}

std::int32_t vttun_library::register_service_passthrough_with_txt(const std::string &instance_key,
                                                                  const std::string &service,
                                                                  bool udp, std::uint16_t port,
                                                                  const std::uint8_t *txt,
                                                                  std::uint16_t txt_length)
{
    return when_up(not_initialized, [&] {
        return ZelRegisterServicePassthroughWithTxt(instance_key.c_str(), service.c_str(),
                                                    udp ? 1 : 0, port, txt, txt_length);
    });
}

std::int32_t vttun_library::unregister_service(const std::string &service)
{
    return when_up(not_initialized, [&] { return ZelUnregisterService(service.c_str()); });
}

std::int32_t vttun_library::query_vpn_status(std::int32_t &state)
{
    return when_up(not_initialized, [&] { return ZelQueryVpnStatus(&state); });
}

std::int32_t vttun_library::query_packet_counter(std::uint32_t &count)
{
    return when_up(not_initialized, [&] { return ZelQueryPacketCounter(&count); });
}

void vttun_library::register_connection_progress_callback(vttun_progress_callback callback)
{
    when_up(0, [&] {
        // Stored before registering, so the first report finds its target. With a null callback
        // the target is cleared first, and a late report is dropped in on_progress.
        progress = callback;
        ZelRegisterConnectionProgressCallback(callback ? on_progress : nullptr);
        return 0;
    });
}

std::string vttun_library::text_error(std::int32_t code)
{
    // Needs neither the lock nor an initialised library, so the code from a failed initialize can
    // be turned into text too.
    return ZelTextError(code, 0);
}

std::shared_ptr<vttun_api> create_vttun_api()
{
    // One object for the whole process, because the callback atomics are process-wide too and all
    // callers must share one lock and one initialized_ flag. Dropping the pointer does not shut
    // the library down; uninitialize has to be called.
    static const auto library = std::make_shared<vttun_library>();
    return library;
}

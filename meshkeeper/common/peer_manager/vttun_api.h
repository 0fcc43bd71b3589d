// The tunnel service's client library ("vttun") behind the calls Meshkeeper
// makes of it. Every call may come from any thread. While the library is not
// initialised the calls do not reach it and answer not_initialized (or what
// the comment says).
#pragma once

#include "devedaz_utility/devedaz_utility.h"

#include <cstdint>
#include <memory>
#include <string>

// The library identifies a phone by its tunnel address.
using vttun_address = zel::devedaz_utility::ipv6_address;

// Called on the library's own threads.
using vttun_service_callback = void (*)(const vttun_address *address, const char *service);
using vttun_transport_callback = void (*)(const vttun_address *address);
using vttun_progress_callback = void (*)(const vttun_address *address, std::int32_t type,
                                         std::int32_t state, std::int32_t error,
                                         std::int32_t error_code);

struct vttun_callback_table
{
    std::uint32_t version = 1;
    vttun_service_callback service_found = nullptr;
    vttun_service_callback service_lost = nullptr;
    vttun_transport_callback transport_changed = nullptr;
};

class vttun_api
{
public:
    static constexpr std::int32_t not_initialized = -32768;
    // A buffer too small for the answer; the length says what it needs.
    static constexpr std::int32_t buffer_too_small = -32765;

    virtual ~vttun_api() = default;

    virtual bool is_initialized() = 0;
    // 0 when initialised (also when it already was), else the library's error.
    virtual std::int32_t initialize(std::uint32_t version,
                                    const vttun_callback_table *callbacks) = 0;
    // After it returns the library calls none of the callbacks again.
    virtual void uninitialize() = 0;
    virtual std::int32_t set_device_info(const std::string &text) = 0;
    // port in network byte order.
    virtual std::int32_t get_service_port(const vttun_address &address, const std::string &service,
                                          std::uint16_t &port) = 0;
    // protocol 1 TCP, 2 UDP.
    virtual std::int32_t get_service_protocol(const vttun_address &address,
                                              const std::string &service,
                                              std::int32_t &protocol) = 0;
    // length: the buffer's size in, the bytes written (or needed) out.
    virtual std::int32_t get_service_txt_record(const vttun_address &address,
                                                const std::string &service, std::uint8_t *buffer,
                                                std::uint32_t &length) = 0;
    virtual void browse_for_service(const std::string &service) = 0;
    virtual void stop_browse_for_service(const std::string &service) = 0;
    // The packed transport state (see tunnel_transport.h); 1 while not initialised.
    virtual std::int32_t get_current_transport(const vttun_address &address) = 0;
    virtual std::int32_t register_service_passthrough_with_txt(const std::string &instance_key,
                                                               const std::string &service, bool udp,
                                                               std::uint16_t port,
                                                               const std::uint8_t *txt,
                                                               std::uint16_t txt_length) = 0;
    virtual std::int32_t unregister_service(const std::string &service) = 0;
    // state 0 unblocked, 1 blocked.
    virtual std::int32_t query_vpn_status(std::int32_t &state) = 0;
    virtual std::int32_t query_packet_counter(std::uint32_t &count) = 0;
    virtual void register_connection_progress_callback(vttun_progress_callback callback) = 0;
    // A text for an error code, for log lines.
    virtual std::string text_error(std::int32_t code) = 0;
};

// This platform's tunnel service library. The library is one per process, and
// so is what this returns.
std::shared_ptr<vttun_api> create_vttun_api();

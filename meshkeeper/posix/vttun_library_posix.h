// The vttun_api over the tunnel service's client library (libvttun).
#pragma once

#include "peer_manager/vttun_api.h"

#include <memory>
#include <shared_mutex>

class vttun_library : public vttun_api
{
public:
    bool is_initialized() override;
    std::int32_t initialize(std::uint32_t version, const vttun_callback_table *callbacks) override;
    void uninitialize() override;
    std::int32_t set_device_info(const std::string &text) override;
    std::int32_t get_service_port(const vttun_address &address, const std::string &service,
                                  std::uint16_t &port) override;
    std::int32_t get_service_protocol(const vttun_address &address, const std::string &service,
                                      std::int32_t &protocol) override;
    std::int32_t get_service_txt_record(const vttun_address &address, const std::string &service,
                                        std::uint8_t *buffer, std::uint32_t &length) override;
    void browse_for_service(const std::string &service) override;
    void stop_browse_for_service(const std::string &service) override;
    std::int32_t get_current_transport(const vttun_address &address) override;
    std::int32_t register_service_passthrough_with_txt(const std::string &instance_key,
                                                       const std::string &service, bool udp,
                                                       std::uint16_t port, const std::uint8_t *txt,
                                                       std::uint16_t txt_length) override;
    std::int32_t unregister_service(const std::string &service) override;
    std::int32_t query_vpn_status(std::int32_t &state) override;
    std::int32_t query_packet_counter(std::uint32_t &count) override;
    void register_connection_progress_callback(vttun_progress_callback callback) override;
    std::string text_error(std::int32_t code) override;

private:
    // True while initialised and the library's link to the tunnel service holds; a link
    // that broke reads as not initialised, so that the status check initialises again.
    bool up() const;
    // Runs call under the shared lock when up, else answers fallback.
    template <typename Call, typename Result> Result when_up(Result fallback, Call call);

    std::shared_mutex api_lock_;
    bool initialized_ = false;
};

// The NAT traversal agent of the SIP calls: each operation is one call of the
// tunnel manager link, its text copied into the call's fixed buffer.
#pragma once

#include "logging/logging.h"
#include "tunnel_manager/nat_traversal_agent.h"

class tunnel_manager_plugin;

class nat_traversal_proxy final : public nat_traversal_agent
{
public:
    // The link is not owned and must outlive the proxy.
    explicit nat_traversal_proxy(tunnel_manager_plugin *link);

    void create_offer(std::int32_t call_id, char *buffer) override;
    void receive_offer(const char *pin, const char *address, const char *offer,
                       std::int32_t *call_id, char *buffer) override;
    void receive_answer(std::int32_t call_id, const char *answer) override;
    void disconnect(std::int32_t call_id, std::int32_t reason, std::int32_t sip_status,
                    const char *text) override;

private:
    logging::logger_type channel_;
    tunnel_manager_plugin *const link_;
};

// The peer manager's links on this platform.
#include "peer_manager/peer_manager.h"

#include "account/vexid_principal.h"
#include "registration/registration_client.h"

namespace {

std::shared_ptr<vexid_peer_to_peer_client>
create_p2p_client(const std::shared_ptr<vexid_principal> &principal,
                  const workstation_information &workstation)
{
    // The client needs the account's concrete type. A null principal or one of another type gives
    // null here, which is passed on to the caller in place of a client.
    auto account = std::dynamic_pointer_cast<zel::vexidex::vexid_principal>(principal);
    if (!account)
        return nullptr;
    zel::vexidex::client_information information;
    information.device_id = workstation.ecoid;
    information.certificate = workstation.root_certificate;
    information.device_type = workstation.type;
    information.os_version = workstation.os_version;
    information.app_version = workstation.application_version;
    information.push_address = workstation.push_address;
    information.ipv6_address = workstation.ipv6_address;
    return std::make_shared<zel::vexidex::registration_client>(information, std::move(account));
}

} // namespace

peer_manager_links create_platform_peer_manager_links()
{
    peer_manager_links links;
    links.vttun = create_vttun_api();
    links.cordlink = create_cordlink_api();
    // This and the next link are handed over as functions, for the peer manager to call when it
    // needs an object; the other links are created right here. The signature of create_p2p_client
    // therefore has to fit the link's type.
    links.create_tunnel_manager_plugin = create_tunnel_manager_plugin;
    links.create_p2p_client = create_p2p_client;
    links.system_checks = p2p_diagnostic::create_system_checks();
    return links;
}

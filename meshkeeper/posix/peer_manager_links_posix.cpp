// The peer manager's links on this platform.
#include "peer_manager/peer_manager.h"

peer_manager_links create_platform_peer_manager_links()
{
    peer_manager_links links;
    links.vttun = create_vttun_api();
    links.cordlink = create_cordlink_api();
    links.create_tunnel_manager_plugin = create_tunnel_manager_plugin;
    links.system_checks = p2p_diagnostic::create_system_checks();
    return links;
}

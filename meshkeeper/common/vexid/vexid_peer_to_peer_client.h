// One account's peer-to-peer link with the registration service, as the peer
// manager uses it.
#pragma once

#include "peer_manager/p2p_service.h"
#include "peer_manager/workstation_information.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <memory>
#include <string>

class vexid_principal;

class vexid_peer_to_peer_client
{
public:
    virtual ~vexid_peer_to_peer_client() = default;

    // The principal the link was made for; never empty.
    virtual std::shared_ptr<vexid_principal> get_principal() = 0;
    // False once the link has stopped.
    virtual bool is_running() = 0;
    // Queues the re-registration of the workstation's address and certificate.
    virtual void update_client_information(const workstation_information &information) = 0;
    // Queues the WAN advertisement of a service under its instance name.
    virtual void register_p2p_service(const std::string &instance_key,
                                      const p2p_service_info &service) = 0;
    // Queues the withdrawal of that advertisement.
    virtual void unregister_p2p_service(const p2p_service_info &service) = 0;
    // Withdraws every WAN service of the workstation in one request and marks the
    // client as having withdrawn them all.
    virtual void unregister_immediate_all_p2p_services() = 0;
    // Clears that mark, before the services are registered again.
    virtual void clear_all_services_withdrawn() = 0;
    // When the link last completed an update with the registration service; a
    // value that holds no time before the first.
    virtual boost::posix_time::ptime last_korv_update()
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
};

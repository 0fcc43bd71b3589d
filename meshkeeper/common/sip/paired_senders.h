// Who may call an account: the peer manager's devices paired through the
// account's principal, not blacklisted, calling from the address their
// account certificate derives.
#pragma once

#include "sip/sip_manager.h"

#include <memory>

class peer_manager;

sip_manager::sender_check paired_device_senders(std::weak_ptr<peer_manager> peers);

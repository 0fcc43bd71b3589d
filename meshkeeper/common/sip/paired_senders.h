// Who may call an account: the peer manager's devices paired through the
// account's principal, not blacklisted, calling from the address their
// account certificate derives. The peer manager must outlive the check: its
// owner sets another (or none, which refuses every caller) before it goes.
#pragma once

#include "sip/sip_manager.h"

class peer_manager;

sip_manager::sender_check paired_device_senders(peer_manager &peers);

/*
 * Passes the SIP side's offers, answers and disconnects to the tunnel manager link and brings the
 * link's texts back through fixed character buffers. The operations return nothing, so a failure
 * shows only as a log line and, once the parameters have passed, an empty buffer. The proxy keeps
 * no state per call; the call id ties an offer, its answer and the disconnect together.
 */
#include "tunnel_manager/nat_traversal_proxy.h"

#include "tunnel_manager/tunnel_manager_plugin.h"

#include <cstring>
#include <string>

namespace {

// Copies text with its terminator when it fits the call's buffer.
bool copy_into(const std::string &text, char *buffer)
{
    // The terminator needs a place too: 1023 characters fit in the 1024, while 1024 are refused.
    // Nothing is written on refusal, so a text is never cut short.
    if (text.size() >= nat_traversal_agent::buffer_size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

nat_traversal_proxy::nat_traversal_proxy(tunnel_manager_plugin *link)
    : channel_(logging::make_logger("nat_traversal_proxy")), link_(link)
{
}

void nat_traversal_proxy::create_offer(std::int32_t call_id, char *buffer)
{
    if (call_id == 0 || !buffer) {
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::create_offer] Invalid parameters";
        return;
    }
    // Emptied before the link is asked, so that every later failure leaves the empty text that
    // callers read as "no offer".
    buffer[0] = '\0';
    std::string offer;
    if (!link_ || !link_->get_local_wan_info(call_id, offer)) {
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::create_offer] get_local_wan_info failed";
        return;
    }
    // On refusal the buffer still holds the empty text set above.
    if (!copy_into(offer, buffer))
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::create_offer] Insufficient buffer size";
}

void nat_traversal_proxy::receive_offer(const char *pin, const char *address, const char *offer,
                                        std::int32_t *call_id, char *buffer)
{
    if (!pin || !address || !offer || !call_id || !buffer) {
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::receive_offer] Invalid parameters";
        return;
    }
    buffer[0] = '\0';
    // The link writes to a local id, and the caller's id is set only after the answer has been
    // copied. A caller therefore never gets a new id without its answer.
    std::int32_t assigned = 0;
    std::string answer;
    if (!link_ || !link_->notify_incoming_wan_invite(pin, address, offer, assigned, answer)) {
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::receive_offer] notify_incoming_wan_invite failed";
        return;
    }
    if (!copy_into(answer, buffer)) {
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::receive_offer] Insufficient buffer size";
        return;
    }
    *call_id = assigned;
}

void nat_traversal_proxy::receive_answer(std::int32_t call_id, const char *answer)
{
    // An id of 0 stands for no call and is refused before the link sees it.
    if (call_id == 0 || !answer) {
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::receive_answer] Invalid parameters";
        return;
    }
    if (!link_ || !link_->set_remote_wan_info(call_id, answer))
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::receive_answer] set_remote_wan_info failed";
}

void nat_traversal_proxy::disconnect(std::int32_t call_id, std::int32_t reason,
                                     std::int32_t sip_status, const char *text)
{
    if (call_id == 0) {
        MK_LOG(channel_, logging::error) << "[nat_traversal_proxy::disconnect] Invalid parameter";
        return;
    }
    // A null text is replaced because the link takes a std::string, which must not be built from a
    // null pointer. A missing link is logged like a failed call.
    if (!link_ ||
        !link_->notify_wan_session_closed(call_id, reason, sip_status, text ? text : "unspecified"))
        MK_LOG(channel_, logging::error)
            << "[nat_traversal_proxy::disconnect] notify_wan_session_closed failed";
}

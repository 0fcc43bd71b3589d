// What a SIP call asks of the WAN transport: its offer and answer are the
// tunnel manager's connectivity descriptions of one WAN connection.
#pragma once

#include <cstddef>
#include <cstdint>

class nat_traversal_agent
{
public:
    // The offer and answer buffers the calls provide hold this many
    // characters, terminator included.
    static constexpr std::size_t buffer_size = 1024;

    // buffer: the offer, or an empty text on failure.
    virtual void create_offer(std::int32_t call_id, char *buffer) = 0;
    // buffer: the answer, or an empty text on failure; call_id is written only
    // with an answer.
    virtual void receive_offer(const char *pin, const char *address, const char *offer,
                               std::int32_t *call_id, char *buffer) = 0;
    virtual void receive_answer(std::int32_t call_id, const char *answer) = 0;
    // text may be null.
    virtual void disconnect(std::int32_t call_id, std::int32_t reason, std::int32_t sip_status,
                            const char *text) = 0;
    virtual ~nat_traversal_agent() = default;
};

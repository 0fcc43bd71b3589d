// The NAT traversal agent over a tunnel manager link that records its calls:
// what reaches the link, what lands in the call's buffers, and the limits of
// those buffers.
#include "tunnel_manager/nat_traversal_proxy.h"
#include "tunnel_manager/tunnel_manager_plugin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Four of the overrides append one line to calls before returning succeeds, so a test can compare
// the whole exchange in order. The rest return fixed values and leave no trace.
class recording_link : public tunnel_manager_plugin
{
public:
    bool succeeds = true;
    std::string text;           // the offer or answer the link gives
    std::int32_t assigned = 42; // the call id of an incoming invite
    std::vector<std::string> calls;

    std::int32_t get_tunnel_manager_configuration(zel::devedaz_utility::ipv6_address &,
                                                  certificate_ptr &) override
    {
        return 1;
    }
    std::int32_t update_peer_information(const std::vector<std::shared_ptr<peer_device>> &) override
    {
        return 1;
    }
    bool get_local_wan_info(std::int32_t call_id, std::string &info) override
    {
        calls.push_back("local " + std::to_string(call_id));
        // The text is handed over even when succeeds is false, so the "link fails" row shows that
        // the proxy goes by the return value and not by what the string holds.
        info = text;
        return succeeds;
    }
    bool set_remote_wan_info(std::int32_t call_id, const std::string &info) override
    {
        calls.push_back("remote " + std::to_string(call_id) + " " + info);
        return succeeds;
    }
    bool notify_wan_session_closed(std::int32_t call_id, std::int32_t reason,
                                   std::int32_t sip_status, const std::string &said) override
    {
        calls.push_back("closed " + std::to_string(call_id) + " " + std::to_string(reason) + " " +
                        std::to_string(sip_status) + " " + said);
        return succeeds;
    }
    bool notify_incoming_wan_invite(const std::string &pin, const std::string &address,
                                    const std::string &offer, std::int32_t &call_id,
                                    std::string &answer) override
    {
        calls.push_back("invite " + pin + " " + address + " " + offer);
        // Assigned on failure too: a proxy that passed the caller's variable straight through
        // would show 42 where the test expects 5.
        call_id = assigned;
        answer = text;
        return succeeds;
    }
    bool generate_p2p_certificate(const std::string &, std::string &, std::string &) override
    {
        return false;
    }
    bool reset_wan_throttles(const std::vector<std::string> &) override { return false; }
    void stop() override {}
};

} // namespace

TEST(NatTraversalProxy, OffersAndAnswersFitTheCallsBuffers)
{
    // The limit is tried from both sides: 1023 characters land whole, while 1024 leave an empty
    // string, not a shortened text.
    const struct
    {
        const char *name;
        std::size_t length;
        bool succeeds;
        bool lands;
    } cases[] = {
        {"short", 5, true, true},
        {"longest that fits", 1023, true, true},
        {"one too long", 1024, true, false},
        {"link fails", 5, false, false},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        recording_link link;
        link.text = std::string(each.length, 'o');
        link.succeeds = each.succeeds;
        nat_traversal_proxy proxy(&link);

        char offer[nat_traversal_agent::buffer_size];
        // Old text in the buffer means that an empty result must have been written by the proxy.
        std::strcpy(offer, "stale");
        proxy.create_offer(7, offer);
        // The conditional yields a std::string, so the char array is compared by content and not
        // by address.
        EXPECT_EQ(each.lands ? link.text : "", offer);

        char answer[nat_traversal_agent::buffer_size];
        std::strcpy(answer, "stale");
        std::int32_t call_id = 5;
        proxy.receive_offer("pin", "fd00::1", "their offer", &call_id, answer);
        EXPECT_EQ(each.lands ? link.text : "", answer);
        EXPECT_EQ(each.lands ? 42 : 5, call_id); // untouched without an answer
        // Both calls reach the link in all four rows, because a text that is too long can be
        // noticed only after the link has given it.
        EXPECT_EQ((std::vector<std::string>{"local 7", "invite pin fd00::1 their offer"}),
                  link.calls);
    }
}

// A zero call id or a null pointer stops at the proxy. The valid calls at the end show that the
// same link does record when the arguments are good.
TEST(NatTraversalProxy, InvalidArgumentsReachNothing)
{
    recording_link link;
    nat_traversal_proxy proxy(&link);
    char buffer[nat_traversal_agent::buffer_size] = "stale";
    std::int32_t call_id = 5;
    proxy.create_offer(0, buffer);
    proxy.create_offer(7, nullptr);
    proxy.receive_offer(nullptr, "fd00::1", "offer", &call_id, buffer);
    proxy.receive_offer("pin", "fd00::1", "offer", nullptr, buffer);
    proxy.receive_answer(0, "answer");
    proxy.receive_answer(7, nullptr);
    proxy.disconnect(0, 4, 0, "Unable to make a call");
    EXPECT_TRUE(link.calls.empty());
    // A refused call leaves the buffer as it was, unlike a failed one in the test above, which
    // empties it.
    EXPECT_STREQ("stale", buffer);

    proxy.receive_answer(7, "their answer");
    // A null text is no invalid argument here: the call goes through and the link gets
    // "unspecified" in its place.
    proxy.disconnect(7, 4, 0, nullptr);
    proxy.disconnect(7, 5, 486, "Sip Error");
    EXPECT_EQ((std::vector<std::string>{"remote 7 their answer", "closed 7 4 0 unspecified",
                                        "closed 7 5 486 Sip Error"}),
              link.calls);

    // A link that fails is only logged.
    link.succeeds = false;
    proxy.receive_answer(7, "again");
    proxy.disconnect(7, 0, 0, "Call disconnected");
    // Three entries from before and two from the failing calls: a false result neither throws nor
    // keeps the next call from being passed on.
    EXPECT_EQ(5u, link.calls.size());
}

// The SIP account's Contact forms and outbound parameters.
#include "sip/sip_contact.h"

#include <gtest/gtest.h>

using namespace zel::sip;

// Compares Contact headers, their outbound parameters and the route list with literal text, so a
// change in order, quoting or escaping shows at once. Contact parts become a request or an answer
// form, while the instance and reg-id parameters are built apart and joined to a finished Contact
// for registration. The service route test carries one route vector through its calls, so their
// order matters there.
TEST(sip_contact, request_and_answer_forms)
{
    // The user is already escaped and is written as given: %2540 is neither decoded nor escaped
    // again.
    contact_parts tls;
    tls.user = "ann%2540example.com";
    tls.host = "10.0.0.1";
    tls.port = 5061;
    tls.transport = "tls";
    tls.uri_parameters = ";pin=WS1";
    EXPECT_EQ("<sip:ann%2540example.com@10.0.0.1:5061;transport=tls;pin=WS1;ob>",
              make_request_contact(tls, true));
    EXPECT_EQ("<sip:ann%2540example.com@10.0.0.1:5061;transport=tls;pin=WS1>",
              make_answer_contact(tls));

    // With no user there is no "@", the IPv6 host gains brackets and the udp transport is left
    // unsaid. Header parameters go after the ">", unlike uri_parameters.
    contact_parts udp;
    udp.display_name = "Ann";
    udp.host = "fe80::1";
    udp.port = 5060;
    udp.transport = "udp";
    udp.parameters = ";expires=60";
    EXPECT_EQ("\"Ann\" <sip:[fe80::1]:5060>;expires=60", make_request_contact(udp, false));
}

TEST(sip_contact, instance_and_registration_id)
{
    // "a" hashes to 0x61 and "ab" to 0x0ce3; the bytes are written lowest first.
    EXPECT_EQ(";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-000061000000>\"",
              instance_parameter("", "a"));
    // 0x0ce3 equals 0x61 * 33 + 0x62. Its four bytes e3 0c 00 00 follow two zero bytes in the last
    // group.
    EXPECT_EQ(";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000e30c0000>\"",
              instance_parameter("", "ab"));
    EXPECT_EQ(";+sip.instance=\"<urn:x>\"", instance_parameter("<urn:x>", "ab"));
    EXPECT_EQ(";reg-id=1", registration_id_parameter(""));
    EXPECT_EQ(";reg-id=7", registration_id_parameter("7"));
}

TEST(sip_contact, registration_contact_adds_outbound_only_over_connections)
{
    const std::string id = ";reg-id=1", instance = ";+sip.instance=\"<urn:x>\"";
    const struct
    {
        const char *contact;
        bool use_outbound;
        bool active;
    } cases[] = {
        {"<sip:a@h:1;transport=TLS;ob>", true, true},
        {"<sip:a@h:1;transport=tcp;ob>", true, true},
        {"<sip:a@h:1;ob>", true, false},
        {"<sip:a@h:1;transport=tls>", false, false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unset
        // fails.
        bool active = !c.active;
        const std::string out =
            make_registration_contact(c.contact, c.use_outbound, id, instance, active);
        EXPECT_EQ(c.active, active) << c.contact;
        EXPECT_EQ(c.active ? std::string(c.contact) + id + instance : std::string(c.contact), out);
    }
}

TEST(sip_contact, service_routes_replace_only_their_own_part)
{
    const std::vector<std::string> proxies = {"<sip:proxy.test:5061;transport=tls;lr>"};
    std::vector<std::string> routes = proxies;
    std::string error;
    ASSERT_TRUE(apply_service_routes(routes, 1, {"<sip:a.test;lr>", "<sips:b.test;lr>"}, error));
    // The 1 keeps the configured proxy; the routes behind it, a.test and b.test from the call
    // before, give way to c.test.
    ASSERT_TRUE(apply_service_routes(routes, 1, {"<sip:c.test;lr>"}, error));
    EXPECT_EQ((std::vector<std::string>{proxies[0], "<sip:c.test;lr>"}), routes);

    const std::vector<std::string> eight(8, "<sip:e.test;lr>");
    ASSERT_TRUE(apply_service_routes(routes, 1, eight, error));
    EXPECT_EQ(9u, routes.size());
    const auto kept = routes;
    EXPECT_FALSE(
        apply_service_routes(routes, 1, std::vector<std::string>(9, "<sip:n.test>"), error));
    EXPECT_EQ("Error: too many Service-Route headers", error);
    // One bad URI refuses the whole list, the good one before it included.
    EXPECT_FALSE(apply_service_routes(routes, 1, {"<sip:ok.test>", "<tel:+123>"}, error));
    EXPECT_EQ("Error: non SIP URI in Service-Route: <tel:+123>", error);
    // An empty list succeeds without clearing the learned routes.
    EXPECT_TRUE(apply_service_routes(routes, 1, {}, error));
    EXPECT_EQ(kept, routes);
}

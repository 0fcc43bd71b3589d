/*
 * Answers requests with status 200 and a fixed XML page, in which only the platform version can
 * vary.
 */
#include "DiscoveryEndpoint.h"
#include "Exchange.h"

namespace phonesim {

// The version goes in as it is, so it must hold no XML markup such as '<' or '&'.
std::string DiscoveryEndpoint::page(const std::string &platformVersion)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Discovery>\n"
           "  <PlatformVersion>" +
           platformVersion +
           "</PlatformVersion>\n"
           "  <Kp2pTunnelStatus>1</Kp2pTunnelStatus>\n"
           "  <TesselPolicy>1</TesselPolicy>\n"
           "  <LoomEnabled>1</LoomEnabled>\n"
           "</Discovery>\n";
}

void DiscoveryEndpoint::handle(Exchange &exchange)
{
    exchange.respond(http::status::ok, page("10.3.2.100"), "text/xml", exchange.commonHeaders());
}

} // namespace phonesim

#pragma once

#include "AccountStore.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <vector>

namespace cloudsim {

// The "p2pService" entries a seeded phone publishes, as a phone keeps them at the
// bridge: under the bridge domain, the four DNS-SD records (type PTR, subtype
// PTR, SRV, TXT) of its "friendly" service (TXT "fname", "os", "hwid") and of one
// service of its own, and an AAAA record under its certificate's DNS name (the
// certificate's SHA-1 fingerprint as 20 upper-case hexadecimal labels, "cert."
// and the domain). The address is the tunnel address the certificate gives
// (fd, 12 34 56 78 9a, then bytes 10..19 of SHA-1 over those five bytes and the
// fingerprint) unless the seed names another. Entry ids are "ID-r0", "ID-r1"...
//
// phone: {"fname", "os", "hwid", "address", "domain",
//         "service": {"name", "protocol" ("tcp"), "port", "txt": {key: value}}}
bool phoneEntries(const std::string &id, const std::string &certificatePem,
                  const boost::property_tree::ptree &phone, std::vector<BridgeEntry> &out,
                  std::string &error);

} // namespace cloudsim

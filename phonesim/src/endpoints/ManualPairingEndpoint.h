#pragma once

#include "Router.h"

#include <mutex>
#include <string>

namespace phonesim {

// Manual peer-to-peer pairing ("/pairing/sbroker/p2p"): the desktop posts its
// workstation id ("deviceId") and its peer-to-peer certificate ("cert", PEM,
// percent-encoded) as a multipart form; the phone answers with its own
// peer-to-peer certificate in PEM. Statuses and pages other than that answer
// are scripted as faults of the path.
class ManualPairingEndpoint : public Endpoint
{
public:
    explicit ManualPairingEndpoint(std::string phoneCertificatePem);
    void handle(Exchange &exchange) override;

private:
    std::string m_phoneCertificatePem;
};

} // namespace phonesim

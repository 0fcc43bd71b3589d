#pragma once

#include "Router.h"

namespace phonesim {

// Answers what it received, as JSON: the method, path, query items, headers
// and the body's size. Lets a test see the wire from the phone's side. With a
// "set-cookie" query item it also sets that cookie.
class EchoEndpoint : public Endpoint
{
public:
    void handle(Exchange &exchange) override;
};

} // namespace phonesim

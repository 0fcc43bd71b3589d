#pragma once

#include "../Router.h"

namespace phonesim {

// Answers what it received, as JSON: the method, path, query items, headers
// and the body's size. Lets a test see the wire from the phone's side. With a
// "set-cookie" query item it also sets that cookie.
class EchoEndpoint : public Endpoint
{
public:
    void handle(Exchange &exchange) override;
};

// The fault script at run time: GET tells how many rules are held, POST or PUT
// adds a script's rules, DELETE removes them all.
class FaultsEndpoint : public Endpoint
{
public:
    explicit FaultsEndpoint(FaultPlan &plan) : m_plan(plan) {}
    void handle(Exchange &exchange) override;

private:
    FaultPlan &m_plan;
};

} // namespace phonesim

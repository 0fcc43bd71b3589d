#pragma once

#include "Faults.h"
#include "Router.h"

namespace phonesim {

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

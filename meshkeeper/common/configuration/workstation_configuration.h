// The workstation's ecoid.
#pragma once

#include <memory>
#include <string>

class workstation_configuration
{
public:
    virtual ~workstation_configuration() = default;

    // True when written.
    virtual bool set_ecoid(const std::string &ecoid) = 0;
    // Empty when unset.
    virtual std::string get_ecoid() = 0;
};

std::shared_ptr<workstation_configuration> create_workstation_configuration();

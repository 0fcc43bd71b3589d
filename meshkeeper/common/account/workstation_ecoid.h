// The workstation id (ecoid) that the component server makes at start-up when
// none is configured.
#pragma once

#include <string>

// "01" and the first 16 bytes of SHA-256("ZEL Devedaz Software" "GUID" input) as
// lower-case hexadecimal: 34 characters.
std::string make_workstation_ecoid(const std::string &input);

#pragma once

#include <string>

namespace phonesim {

// One line to standard error per event, unless quiet.
void setQuiet(bool quiet);
void logLine(const std::string &text);

} // namespace phonesim

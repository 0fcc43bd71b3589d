#pragma once

#include <string>

namespace phonesim {

// One line to standard error per event, unless quiet, after the program's name
// ("phonesim" unless set).
void setProgramName(const std::string &name);
void setQuiet(bool quiet);
void logLine(const std::string &text);

} // namespace phonesim

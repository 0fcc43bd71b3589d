// The log sink of the account library. The library never owns a sink; a null sink
// means that nothing is logged.
#pragma once

#include <string>

namespace vexid {

class OpenIDLogger
{
public:
    virtual ~OpenIDLogger() = default;
    // One line; the program's sink writes it at severity 1.
    virtual void logError(const std::string &text) = 0;
    // One line; the program's sink writes it at severity 4.
    virtual void logInfo(const std::string &text) = 0;
    // Whether the HTTP trace also dumps bodies (headers are always dumped).
    virtual bool dumpData() = 0;
    virtual void setDumpData(bool dump) = 0;
};

} // namespace vexid

// Marks a long operation in the log: "[Enter] name" when made, "[Exit] name" when
// it goes out of scope.
#pragma once

#include "logging/logging.h"

#include <string>

class scoped_trace
{
public:
    scoped_trace(logging::logger_type &logger, int severity, std::string name)
        : logger_(logger), severity_(severity), name_(std::move(name))
    {
        MK_LOG(logger_, severity_) << "[Enter] " << name_;
    }
    ~scoped_trace() { MK_LOG(logger_, severity_) << "[Exit] " << name_; }

    scoped_trace(const scoped_trace &) = delete;
    scoped_trace &operator=(const scoped_trace &) = delete;

private:
    logging::logger_type &logger_;
    int severity_;
    std::string name_;
};

// The single file sink of the process: rotation, history collection, the line
// format and the level filter.
#pragma once

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

class boost_logger
{
public:
    boost_logger();
    virtual ~boost_logger();

    // Sets up logging to folder/prefix_YYYYMMDD_NNNNN.log at the given level.
    // Failures go to the standard error stream only.
    static void init(const std::string &prefix, const std::string &folder, unsigned level);

    // Removes the file sink; later records are discarded.
    static void shutdown();

private:
    using sink_type = boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>;
    boost::shared_ptr<sink_type> sink_;

    static boost_logger instance_;
};

// The stored level of the Meshkeeper key: "logging_level" clamped to 3..7, 4 when
// the key or the value is missing or not a REG_DWORD.
unsigned get_logging_level();

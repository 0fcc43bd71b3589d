// Meshkeeper's logging vocabulary: severity numbers, channel loggers and the
// process-wide "global" logger. Smaller severities are more important; a record
// is written when its severity is at most the configured level.
#pragma once

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#include <ostream>
#include <string>

namespace logging {

enum severity_levels
{
    critical = 0,
    error = 1,
    warning = 2,
    info = 3,
    debug = 4,
    trace = 5,
    trace_detail = 6,
    trace_all = 7
};

inline std::ostream &operator<<(std::ostream &out, severity_levels level)
{
    return out << static_cast<int>(level);
}

using logger_type = boost::log::sources::severity_channel_logger_mt<severity_levels, std::string>;

// A logger whose records carry the given channel name.
logger_type make_logger(const std::string &channel);

// The logger of channel "global" for free code, made on first use.
logger_type &global_logger();

// A record's message as the log writes it: line breaks, other control
// characters (but the tab) and Unicode's line and paragraph separators as
// escapes ("\n", "\x1b", "\u2028"), so that text from a peer cannot end a
// line and forge the next. Line breaks at its end go: the sink ends the line.
std::string one_line(const std::string &message);

} // namespace logging

// Writes one record: MK_LOG(log_, logging::info) << "text";
#define MK_LOG(logger, severity)                                                                   \
    BOOST_LOG_SEV(logger, static_cast<logging::severity_levels>(severity))

/*
 * Registers a synchronous Boost.Log sink with the process-wide core and lets it write formatted
 * records into a string in memory. The constructor adds the sink, the destructor removes it, and
 * the readers work on that string in between. Captures that live at the same time each have their
 * own sink and string, so clearing one leaves the others alone.
 */
#include "meshkeeper/log_capture.h"

#include "logging/logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <sstream>

struct log_capture::sink
{
    using frontend_type =
        boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::ostringstream out;
    boost::shared_ptr<frontend_type> frontend = boost::make_shared<frontend_type>();
};

log_capture::log_capture(format shape) : sink_(std::make_unique<sink>())
{
    namespace expr = boost::log::expressions;
    auto &frontend = sink_->frontend;
    // The stream is a member of sink, so the shared pointer the backend wants must not delete it.
    frontend->locked_backend()->add_stream(
        boost::shared_ptr<std::ostream>(&sink_->out, boost::null_deleter()));
    if (shape == with_channel)
        frontend->set_formatter(expr::stream << expr::attr<logging::severity_levels>("Severity")
                                             << " " << expr::attr<std::string>("Channel") << ": "
                                             << expr::smessage);
    else
        frontend->set_formatter(expr::stream << expr::attr<logging::severity_levels>("Severity")
                                             << " " << expr::smessage);
    boost::log::core::get()->add_sink(frontend);
    boost::log::core::get()->set_logging_enabled(true);
}

log_capture::~log_capture()
{
    // The core shares ownership of the frontend; left registered, it would go on writing into a
    // stream that dies with sink_.
    boost::log::core::get()->remove_sink(sink_->frontend);
}

std::string log_capture::text()
{
    sink_->frontend->flush();
    return sink_->out.str();
}

std::vector<std::string> log_capture::lines()
{
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void log_capture::clear()
{
    sink_->frontend->flush();
    sink_->out.str(std::string());
}

// Captures the log records of the process while it lives, one line per record:
// "<severity> <message>", or "<severity> <channel>: <message>" with channels.
#pragma once

#include "logging/logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

// Adds its own sink to the process-wide Boost.Log core and collects the formatted records in a
// string stream. The constructor attaches the sink and the destructor detaches it, so the object's
// lifetime bounds what is captured. The sink is synchronous: a record is formatted and written on
// the logging thread, before the logging call returns. text, lines and clear all work on that one
// stream.
class log_capture
{
public:
    enum format
    {
        severity_and_message,
        with_channel
    };

    explicit log_capture(format shape = severity_and_message)
    {
        namespace expr = boost::log::expressions;
        sink_ = boost::make_shared<sink_type>();
        // out_ is a member, so the shared pointer gets a deleter that does nothing; the default
        // one would try to delete it.
        sink_->locked_backend()->add_stream(
            boost::shared_ptr<std::ostream>(&out_, boost::null_deleter()));
        if (shape == with_channel)
            sink_->set_formatter(expr::stream << expr::attr<logging::severity_levels>("Severity")
                                              << " " << expr::attr<std::string>("Channel") << ": "
                                              << expr::smessage);
        else
            sink_->set_formatter(expr::stream << expr::attr<logging::severity_levels>("Severity")
                                              << " " << expr::smessage);
        // Added only after the stream and formatter are set, so no record reaches a
        // half-configured sink.
        boost::log::core::get()->add_sink(sink_);
        boost::log::core::get()->set_logging_enabled(true);
    }
    ~log_capture() { boost::log::core::get()->remove_sink(sink_); }

    // A copied sink pointer would still write to the first object's out_, leaving the copy's own
    // stream empty.
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::string text()
    {
        sink_->flush();
        return out_.str();
    }

    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // Forgets what was captured so far.
    void clear()
    {
        sink_->flush();
        out_.str(std::string());
    }

private:
    using sink_type = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    // Declared before sink_ and so destroyed after it, because the sink's backend points to this
    // stream.
    std::ostringstream out_;
    boost::shared_ptr<sink_type> sink_;
};

// How often what occurs in text.
inline std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    // Advancing by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

/*
 * Sets up the process's log file and turns each record into one line of text. Logging is off from
 * the construction of the static instance until init has moved older files away, built the file
 * sink and handed it to the Boost.Log core. From then on the core filters records by severity, and
 * the sink formats, writes and rotates them. shutdown, also run by the destructor at exit, turns
 * logging off again and releases the sink.
 */
#include "logging/boost_logger.h"

#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "registry/reg_key.h"

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/regex.hpp>

#include <cstdio>
#include <exception>

namespace fs = boost::filesystem;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
namespace attrs = boost::log::attributes;

// The names and value types must match what severity_channel_logger attaches to its records, or
// the filter and the formatter find no value.
BOOST_LOG_ATTRIBUTE_KEYWORD(severity_attr, "Severity", logging::severity_levels)
BOOST_LOG_ATTRIBUTE_KEYWORD(channel_attr, "Channel", std::string)

namespace logging {

logger_type make_logger(const std::string &channel)
{
    return logger_type(keywords::channel = channel);
}

logger_type &global_logger()
{
    // A function-local static is initialised once even with several threads calling, and is ready
    // for code that logs during static initialisation.
    static logger_type logger(keywords::channel = "global");
    return logger;
}

// Works on bytes and knows just the UTF-8 sequences it has to escape; other bytes are copied
// unchanged. A message of a, line feed, b, carriage return, line feed becomes the four characters
// a\nb.
std::string one_line(const std::string &message)
{
    std::size_t end = message.size();
    while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r'))
        --end;
    std::string line;
    line.reserve(end);
    for (std::size_t at = 0; at < end;) {
        const auto byte = [&message, at, end](std::size_t k) -> unsigned {
            // Reading past the end gives 0, which fits no continuation byte, so a sequence cut off
            // at the end is copied as it is.
            return at + k < end ? static_cast<unsigned char>(message[at + k]) : 0u;
        };
        const unsigned c = byte(0);
        char escape[8] = "";
        std::size_t length = 1;
        if (c == '\n' || c == '\r')
            std::snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : 'r');
        else if ((c < 0x20 && c != '\t') || c == 0x7f)
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
        else if (c == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) { // C1 controls
            length = 2;
            // After the lead byte 0xc2 the second byte equals the code point: c2 85 is U+0085.
            std::snprintf(escape, sizeof escape, "\\u%04x", byte(1));
        } else if (c == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) {
            length = 3;
            // 0x1f80 + 0xa8 is 0x2028, the line separator, and 0xa9 gives 0x2029, the paragraph
            // separator.
            std::snprintf(escape, sizeof escape, "\\u%04x", 0x1f80 + byte(2));
        }
        if (escape[0])
            line += escape;
        else
            line += message[at];
        at += length;
    }
    return line;
}

} // namespace logging

boost_logger boost_logger::instance_;

boost_logger::boost_logger()
{
    // Without a file sink records are discarded, not sent to the console.
    boost::log::core::get()->set_logging_enabled(false);
}

boost_logger::~boost_logger()
{
    // shutdown works on instance_, so destroying any boost_logger object ends file logging for the
    // process. After an explicit shutdown this does nothing.
    shutdown();
}

namespace {

// Moves log files of an earlier run (prefix_*.log) from folder into folder/history,
// adding "_0", "_1", ... to a name that is already taken there.
void move_older_log_files(const std::string &folder, const std::string &name_prefix)
{
    const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
    // Names are collected first and moved afterwards, so the directory does not change while it is
    // being iterated.
    std::vector<std::string> names;
    try {
        const boost::regex pattern(name_prefix + ".*\\.log");
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            if (!fs::is_regular_file(it->status()))
                continue;
            const std::string name = it->path().filename().string();
            if (boost::regex_match(name, pattern))
                names.push_back(name);
        }
    } catch (const fs::filesystem_error &e) {
        std::fprintf(stderr, "Meshkeeper: filesystem error: %s\n", e.what());
        return;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Meshkeeper: error moving older log files: %s\n", e.what());
        return;
    }

    // folder must be empty or end in a slash, as init ensures, because names are appended to it
    // directly.
    const std::string history = folder + "history/";
    for (const std::string &name : names) {
        const std::string source = folder + name;
        std::string target = history + name;
        // The try block sits inside the loop so that one file that cannot be moved does not hold
        // up the rest.
        try {
            fs::create_directories(history);
            for (char suffix = '0'; fs::exists(target); ++suffix)
                target = history + name + "_" + suffix;
            fs::rename(source, target);
        } catch (const fs::filesystem_error &e) {
            std::fprintf(stderr, "Meshkeeper: filesystem error when trying to copy %s to %s: %s\n",
                         source.c_str(), target.c_str(), e.what());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Meshkeeper: error copying %s to %s: %s\n", source.c_str(),
                         target.c_str(), e.what());
        }
    }
}

} // namespace

void boost_logger::init(const std::string &prefix, const std::string &folder, unsigned level)
{
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    const std::string name_prefix = prefix + "_";

    // Runs before the new sink exists, so the file this sink will open is not among those moved.
    move_older_log_files(dir, name_prefix);

    try {
        // A file is rotated at 10 MiB. auto_flush writes each record through at once, so the last
        // lines before a crash are not left in a buffer.
        auto backend = boost::make_shared<boost::log::sinks::text_file_backend>(
            keywords::file_name = dir + name_prefix + "%Y%m%d_%5N.log",
            keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
            keywords::rotation_size = 10485760u, keywords::auto_flush = true);
        // The sink's stream says nothing of its descriptor: every file it opens
        // is found by its name and made close-on-exec, so no child inherits it.
        boost::log::sinks::text_file_backend *opened = backend.get();
        // The raw pointer is valid because the backend owns the handler; a shared_ptr captured
        // here would make the backend keep itself alive.
        backend->set_open_handler([opened](std::ostream &) {
            zel::devedaz_utility::set_close_on_exec_for(opened->get_current_file_name().string());
        });
        // Rotated files go to history, where the oldest are deleted to keep the total within 16
        // MiB and at least 100 MiB of the disk free.
        backend->set_file_collector(boost::log::sinks::file::make_collector(
            keywords::target = dir + "history", keywords::max_size = 16777216u,
            keywords::min_free_space = 104857600u));
        // Needs the collector set above. It makes files already in history whose names fit the
        // pattern count towards these limits, including matching ones moved there a moment ago.
        backend->scan_for_files(boost::log::sinks::file::scan_matching);

        auto sink = boost::make_shared<sink_type>(backend);
        const boost::log::formatter fields =
            expr::format("%1%: [%2%][%3%][%4%][%5%] - ") % expr::attr<unsigned int>("RecordID") %
            expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y.%m.%dT%H:%M:%S.%f") %
            expr::attr<attrs::current_thread_id::value_type>("ThreadID") % severity_attr %
            channel_attr;
        // One record, one line, whatever text from outside its message holds.
        sink->set_formatter(
            [fields](const boost::log::record_view &record, boost::log::formatting_ostream &out) {
                fields(record, out);
                if (const auto message = record[expr::smessage])
                    out << logging::one_line(*message);
                // The file backend adds the line feed itself, so lines end in CR LF.
                out << '\r';
            });

        auto core = boost::log::core::get();
        // On a repeated init the former sink has to go, or each record would be written twice.
        if (instance_.sink_)
            core->remove_sink(instance_.sink_);
        instance_.sink_ = sink;
        core->add_sink(sink);
        core->set_logging_enabled(true);
        // Smaller numbers are more important: level 4 lets severities 0 to 4 through and drops 5
        // to 7.
        core->set_filter(severity_attr <= static_cast<logging::severity_levels>(level));
        // The names must match those in the formatter. Adding a name that is already present
        // changes nothing, so RecordID counts on after a second init.
        core->add_global_attribute("TimeStamp", attrs::local_clock());
        core->add_global_attribute("RecordID", attrs::counter<unsigned int>(0, 1));
        core->add_global_attribute("ThreadID", attrs::current_thread_id());
    } catch (const fs::filesystem_error &e) {
        std::fprintf(stderr, "Meshkeeper: filesystem error: %s\n", e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Meshkeeper: error setting up the log: %s\n", e.what());
    }
}

void boost_logger::shutdown()
{
    if (!instance_.sink_)
        return;
    // Logging is switched off before the sink is removed, because a core without sinks would send
    // records to the console. The flush comes before the reference is dropped.
    boost::log::core::get()->set_logging_enabled(false);
    boost::log::core::get()->remove_sink(instance_.sink_);
    instance_.sink_->flush();
    instance_.sink_.reset();
}

// The result is meant for init's level: a stored 0 becomes 3, so informational records cannot be
// switched off here, and a stored 9 becomes 7.
unsigned get_logging_level()
{
    RegKey key(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\Meshkeeper", false, KEY_READ);
    DWORD level = 0;
    if (!key.ReadDword("logging_level", level))
        return 4;
    if (level < 3)
        return 3;
    if (level > 7)
        return 7;
    return level;
}

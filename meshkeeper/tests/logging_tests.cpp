/*
 * Drives the file logger from init to shutdown and checks what ends up on disk. The logger is
 * process-wide, so each test that writes files brackets its records with its own init and shutdown
 * and uses its own folder name. While the logger runs, its open file is in the log folder; once
 * closed it is found in the history subfolder, where the tests read it back. Record numbers are
 * checked only in the first test, which relies on starting at 0.
 */
#include "devedaz_utility/devedaz_utility.h"
#include "logging/boost_logger.h"
#include "logging/logging.h"
#include "test_folders.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;

namespace {

// The temporary stream is closed at the end of the statement, so the content is on file before the
// caller goes on.
void touch(const std::string &path, const std::string &content)
{
    std::ofstream(path) << content;
}

// Log files in folder, in name order.
std::vector<std::string> log_files(const std::string &folder)
{
    std::vector<std::string> names;
    // The whole name must match, so a renamed file such as Meshkeeper_20140101_00003.log_0 is not
    // listed.
    const std::regex pattern(R"(Meshkeeper_\d{8}_\d{5}\.log)");
    if (!fs::is_directory(folder))
        return names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (std::regex_match(name, pattern))
            names.push_back(name);
    }
    // Directory iteration has no defined order. The digits have fixed width, so name order is date
    // first, then counter.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The first test writes the first record of the process.
TEST(BoostLogger, LineFormatLevelAndOlderFiles)
{
    // File names are appended to this string directly, so it has to end with a slash.
    const std::string folder = fresh_folder("logs-format");
    touch(folder + "Meshkeeper_20140101_00003.log", "old run");
    touch(folder + "other.log", "x");
    touch(folder + "Meshkeeper.txt", "x");
    fs::create_directories(folder + "history");
    touch(folder + "history/Meshkeeper_20140101_00003.log", "older");
    touch(folder + "history/Meshkeeper_20140101_00003.log_0", "older still");

    // The files planted above must exist before this call, as moving older logs to history is part
    // of what is tested.
    boost_logger::init("Meshkeeper", folder, 4);
    auto log = logging::make_logger("application");
    MK_LOG(log, 3) << "log level: " << 4;
    MK_LOG(log, 4) << "written at 4";
    MK_LOG(log, 5) << "not written at 4";
    MK_LOG(logging::global_logger(), 1) << "from free code";
    boost_logger::shutdown();
    // Must not reach a file: the count of three records below covers this one as well as the one
    // filtered at level 5.
    MK_LOG(log, 1) << "after shutdown";

    // Files of the earlier run went to history without replacing anything there.
    EXPECT_FALSE(fs::exists(folder + "Meshkeeper_20140101_00003.log"));
    EXPECT_EQ("older", du::read_file(folder + "history/Meshkeeper_20140101_00003.log"));
    EXPECT_EQ("older still", du::read_file(folder + "history/Meshkeeper_20140101_00003.log_0"));
    // The plain name and the suffix _0 are both taken in history, so the moved file gets _1.
    EXPECT_EQ("old run", du::read_file(folder + "history/Meshkeeper_20140101_00003.log_1"));
    EXPECT_TRUE(fs::exists(folder + "other.log"));
    EXPECT_TRUE(fs::exists(folder + "Meshkeeper.txt"));

    // The closed file was collected into history.
    std::string text;
    // The planted file matches the name pattern too and is skipped, leaving only text written by
    // this test.
    for (const auto &name : log_files(folder + "history")) {
        if (name != "Meshkeeper_20140101_00003.log")
            text += du::read_file(folder + "history/" + name);
    }
    for (const auto &name : log_files(folder))
        text += du::read_file(folder + name);
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    ASSERT_EQ(3u, all.size()) << text;
    // The groups are record number, level, channel and message. getline removes only the \n, so
    // the \r of the CRLF ending is still there to be matched.
    const std::regex record(
        R"((\d+): \[\d{4}\.\d{2}\.\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\]\[[^\]]+\]\[(\d)\]\[([a-z]+)\] - (.*)\r)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[0], m, record)) << all[0];
    EXPECT_EQ("0", m[1].str());
    EXPECT_EQ("3", m[2].str());
    EXPECT_EQ("application", m[3].str());
    EXPECT_EQ("log level: 4", m[4].str());
    ASSERT_TRUE(std::regex_match(all[1], m, record)) << all[1];
    EXPECT_EQ("1", m[1].str());
    EXPECT_EQ("written at 4", m[4].str());
    ASSERT_TRUE(std::regex_match(all[2], m, record)) << all[2];
    EXPECT_EQ("2", m[1].str()); // the filtered record took no number
    EXPECT_EQ("global", m[3].str());
}

TEST(BoostLogger, OneLineEscapesWhatCouldEndTheLine)
{
    // Line breaks, control characters and Unicode line separators become visible escapes, while
    // tabs, backslashes and broken UTF-8 pass unchanged. One trailing line break is dropped
    // instead of escaped. The length 26 is given because the text contains a zero byte, where a
    // plain literal would be cut off.
    const struct
    {
        std::string message, written;
    } cases[] = {
        {"plain text, tab\tand \\ kept", "plain text, tab\tand \\ kept"},
        {"a\nb\rc", "a\\nb\\rc"},
        {std::string("escape \x1b[2K and \x7f, zero \x00.", 26),
         "escape \\x1b[2K and \\x7f, zero \\x00."},
        {"line\u2028sep\u2029par", "line\\u2028sep\\u2029par"},
        {"next\u0085line, \u00e9 stays", "next\\u0085line, \u00e9 stays"},
        {"broken \xe2\x80 and \xc2", "broken \xe2\x80 and \xc2"},
        {"ends with its line break\r\n", "ends with its line break"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.written, logging::one_line(c.message)) << c.message;
}

// Text from a peer (an account service's error_description) cannot forge a
// record; the open log file is close-on-exec, so no child inherits it.
TEST(BoostLogger, PeerTextStaysInItsRecordAndTheFileInThisProcess)
{
    const std::string folder = fresh_folder("logs-peer");
    boost_logger::init("Meshkeeper", folder, 4);
    auto log = logging::make_logger("account");
    // The second half imitates the start of a new record; written raw, it would stand on a line of
    // its own.
    MK_LOG(log, 1) << "error_description: "
                   << "denied\r\n2: [2026.01.01T00:00:00.000000][1][1][account] - forged";
    const auto files = log_files(folder);
    ASSERT_EQ(1u, files.size());
    const std::string path = folder + files[0];
    bool found = false;
    // On Linux each entry here is a link named after an open descriptor and pointing to its file,
    // which reveals the logger's descriptor without access to its internals.
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
        boost::system::error_code error;
        // With an error code, an unreadable link gives an empty path instead of throwing, and that
        // never equals the log's path.
        if (fs::read_symlink(it->path(), error) != fs::canonical(path))
            continue;
        found = true;
        const int fd = std::stoi(it->path().filename().string());
        EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Without this the test would pass even if no descriptor matched and the flag was never
    // checked.
    EXPECT_TRUE(found);
    boost_logger::shutdown();
    std::string text;
    for (const auto &name : log_files(folder + "history"))
        text += du::read_file(folder + "history/" + name);
    // The single \n is the record's own ending; an unescaped break in the message would make it
    // two.
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_NE(std::string::npos,
              text.find("error_description: denied\\r\\n2: [2026.01.01T00:00:00.000000]"));
}

TEST(BoostLogger, HigherLevelWritesMore)
{
    const std::string folder = fresh_folder("logs-level");
    boost_logger::init("Meshkeeper", folder, 5);
    auto log = logging::make_logger("application");
    MK_LOG(log, 5) << "written at 5";
    MK_LOG(log, 6) << "not written at 5";
    boost_logger::shutdown();
    std::string text;
    for (const auto &name : log_files(folder + "history"))
        text += du::read_file(folder + "history/" + name);
    EXPECT_NE(std::string::npos, text.find("[5][application] - written at 5\r\n"));
    EXPECT_EQ(std::string::npos, text.find("not written"));
}

TEST(BoostLogger, RotatesAtTenMebibytes)
{
    const std::string folder = fresh_folder("logs-rotate");
    boost_logger::init("Meshkeeper", folder, 4);
    auto log = logging::make_logger("rotation");
    const std::string payload(1000, 'r');
    // The payloads alone come to 10,700,000 bytes, past the 10,485,760 limit but far from twice
    // that, so the file rotates exactly once.
    for (int i = 0; i < 10700; ++i)
        MK_LOG(log, 3) << payload;
    // Still running: one full file collected, the next one open in the log folder.
    const auto active = log_files(folder);
    // Both lists are taken before shutdown, which moves the open file to history and would change
    // the two counts.
    const auto collected = log_files(folder + "history");
    boost_logger::shutdown();
    ASSERT_EQ(1u, active.size());
    ASSERT_EQ(1u, collected.size());
    const auto full = fs::file_size(folder + "history/" + collected[0]);
    EXPECT_LE(full, 10485760u);
    // A record is a little over 1000 bytes. The file closes when the next one would not fit, so
    // the unused space stays below 2000.
    EXPECT_GT(full, 10485760u - 2000);
    // "Meshkeeper_", eight date digits and "_" fill positions 0 to 19, so the five-digit counter
    // starts at 20; "00003" would give 3.
    const int first = std::stoi(collected[0].substr(20, 5));
    const int next = std::stoi(active[0].substr(20, 5));
    EXPECT_EQ(first + 1, next);
}

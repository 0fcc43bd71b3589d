// The rotation of nginx.log: at every start and every local midnight the file
// moves into "history" as nginx_YYYYMMDD_NNNNN.log, the nginx files there are
// trimmed to the history cap, and a running nginx reopens its log.
#include "devedaz_utility/devedaz_utility.h"
#include "remote_access/workstation_remote_access_service.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;

namespace {

constexpr std::time_t one_day = 86400;
constexpr std::time_t one_hour = 3600;
// The numbers run from 0 to 99999, the last one that fits the five digits of the name.
constexpr int most_history_files_a_day = 100000;

std::string history_folder()
{
    return du::join_path(du::get_log_folder(1), "history");
}

} // namespace

// rotate_log moves this path and nginx_arguments hands it to nginx with -e. The two must agree, or
// the rotation would move a file nginx does not write.
std::string workstation_remote_access_service::nginx_log_path()
{
    return du::join_path(du::get_log_folder(1), "nginx.log");
}

// Takes the local midnight that began today and adds 86400 seconds. On a 24-hour day, 15:00 gives
// tonight's midnight, 9 hours ahead. At 23:30 midnight is 1800 seconds away, under the hour, so
// another day is added and the result lies 24.5 hours ahead. A late start, which rotates by
// itself, is thus not followed by a second rotation minutes later.
std::time_t workstation_remote_access_service::next_log_rotation_time(std::time_t now)
{
    std::tm local{};
    ::localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // With -1 mktime works out whether summer time holds at that midnight; the flag from
    // localtime_r is the one for now, and on a day of change the two can differ.
    local.tm_isdst = -1;
    std::time_t next = std::mktime(&local) + one_day;
    if (next - now < one_hour)
        next += one_day;
    return next;
}

// Rotates at once, then arms the timer, whose handler calls this again and so keeps the chain
// going. A failed rotation is logged and the next is scheduled all the same, hence the constant
// true.
bool workstation_remote_access_service::schedule_log_rotation()
{
    log_rotation_timer_.cancel();
    if (!rotate_log())
        MK_LOG(log_, logging::error) << "Failed to rotate nginx log";
    const auto next = service_clock::from_time_t(
        next_log_rotation_time(service_clock::to_time_t(service_clock::now())));
    log_rotation_timer_.expires_at(next);
    log_rotation_timer_.async_wait(
        [this](const boost::system::error_code &error) { do_log_rotation_timer(error); });
    MK_LOG(log_, logging::debug) << "Schedule next nginx log rotation at "
                                 << service_clock::local_time_text(next);
    return true;
}

void workstation_remote_access_service::do_log_rotation_timer(
    const boost::system::error_code &error)
{
    // A cancelled wait must end here: scheduling again would keep a stopped service rotating.
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        MK_LOG(log_, logging::error)
            << "Failed to handle log rotation event. Error: " << error.category().name() << ":"
            << error.value();
        return;
    }
    schedule_log_rotation();
}

// The move comes before the reopen: nginx goes on writing to the file it holds open, under its new
// name, until the signal makes it open nginx.log afresh. With no current log nothing moves, but a
// running nginx is still told to reopen.
bool workstation_remote_access_service::rotate_log()
{
    MK_LOG(log_, logging::debug) << "Perform log rotation for remote access service";
    const std::string current = nginx_log_path();
    boost::system::error_code error;
    if (fs::is_regular_file(current, error)) {
        std::string target;
        try {
            target = make_log_history_path();
            fs::rename(current, target);
            remove_old_log_files();
        } catch (const std::exception &) {
            MK_LOG(log_, logging::error)
                << "Failed to move current nginx log. From: " << current << ". To: " << target;
            return false;
        }
    }
    if (running_) {
        MK_LOG(log_, logging::debug) << "Re-open nginx process for logging rotation";
        if (!launch_signal("reopen")) {
            MK_LOG(log_, logging::debug) << "Nginx signal process failed to launch";
            return false;
        }
    }
    return true;
}

// Finds the first free number of the day, such as nginx_20240305_00000.log, then 00001. The name
// must be free because a rename replaces an existing file silently. symlink_status does not follow
// links, so a link whose target is gone counts as taken too.
std::string workstation_remote_access_service::make_log_history_path()
{
    std::string folder = history_folder();
    if (!du::create_private_folders(folder)) {
        MK_LOG(log_, logging::error) << "Failed to create directory " << folder;
        folder = du::get_temp_folder();
    }
    const std::time_t now = service_clock::to_time_t(service_clock::now());
    std::tm today{};
    ::localtime_r(&now, &today);
    for (int n = 0; n < most_history_files_a_day; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%04d%02d%02d_%05d.%s", "nginx", today.tm_year + 1900,
                      today.tm_mon + 1, today.tm_mday, n, "log");
        const std::string path = du::join_path(folder, name);
        if (!fs::exists(fs::symlink_status(path)))
            return path;
    }
    throw std::runtime_error("no free history name");
}

void workstation_remote_access_service::remove_old_log_files()
{
    const std::string folder = history_folder();
    if (!fs::is_directory(folder))
        return;
    struct history_file
    {
        std::time_t written;
        fs::path path;
    };
    std::vector<history_file> files; // oldest first, equal times in scan order
    std::uint64_t total = 0;
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry) {
        const std::string name = entry->path().filename().string();
        if (!fs::is_regular_file(entry->symlink_status()) ||
            !boost::algorithm::istarts_with(name, "nginx"))
            continue;
        const history_file file{fs::last_write_time(entry->path()), entry->path()};
        auto at = files.begin();
        while (at != files.end() && at->written <= file.written)
            ++at;
        files.insert(at, file);
        total += fs::file_size(entry->path());
    }
    // A lone file stays whatever its size.
    if (files.size() < 2 || total < log_history_size_)
        return;
    // Sums from the newest back; the file that brings the sum to the cap goes, with everything
    // older. With a cap of 100 and sizes 40, 50, 30, 60 from old to new, the sums are 60, 90, 140:
    // the 50 and the 40 are removed and 90 remains.
    std::uint64_t kept = 0;
    for (auto newest = files.rbegin(); newest != files.rend(); ++newest) {
        kept += fs::file_size(newest->path);
        if (kept < log_history_size_)
            continue;
        for (auto old = newest; old != files.rend(); ++old) {
            MK_LOG(log_, logging::error) << "Remove old nginx log file: " << old->path.string();
            fs::remove(old->path);
        }
        return;
    }
}

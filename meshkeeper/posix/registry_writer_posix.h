// How the registry store's value files reach the disk.
//
// A value is staged on the writer's thread: its bytes go into a temporary
// file beside the value (mode 0600), and the process reads the staged bytes
// from then on. One thread then takes everything staged so far in one round:
// it syncs each temporary file, renames it over its value, and syncs each
// folder that changed once. A value replaced again before its round began
// is written only once, so a burst of changes costs one round. A file on the
// disk is therefore always a whole old value or a whole new one; a value the
// writer was told is written survives the program's end and a power loss.
//
// Writes wait for their round, unless their thread defers them
// (registry_deferral in reg_key.h): a caller that answers a client then
// answers once the round is over (registry_when_written). A round starts as
// soon as someone waits for it; writes nobody waits for are gathered for a
// tenth of a second first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace registry_writer {

// Stages content as the value file path in folder. 0 and ticket set, or the
// error of the temporary file (an errno value).
int stage(const std::string &folder, const std::string &path, const std::string &content,
          std::uint64_t &ticket);

// The bytes staged for path and not yet on the disk; false when none are.
bool staged(const std::string &path, std::string &content);

// Drops what is staged for path (tree: for every value below the folder
// path) so that no round writes it any more; true when something was.
bool cancel(const std::string &path, bool tree);

// Notes folders whose entries changed on the disk (a value removed, a folder
// made); the next round syncs them. The ticket of the change.
std::uint64_t changed(const std::vector<std::string> &folders);

// Waits until everything up to ticket is on the disk; 0, or the errno value
// of a failed round.
int wait(std::uint64_t ticket);

// Runs done once everything up to ticket is on the disk, with whether it
// got there: at once when it already is, otherwise on a thread that runs
// these callbacks one after another.
void when_written(std::uint64_t ticket, std::function<void(bool written)> done);

// Waits until everything staged so far is on the disk and every callback of
// when_written given so far has run.
void write_all();

} // namespace registry_writer

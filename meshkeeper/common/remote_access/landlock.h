// Landlock, the kernel's confinement of a process to file hierarchies: what the
// kernel offers, and the confinement of the calling process (kept across exec).
// The remote-access server runs inside it, so that whatever its WebDAV module
// does, a link inside a shared folder cannot lead it out.
#pragma once

#include <string>
#include <vector>

namespace landlock {

// The Landlock ABI version the kernel offers; 0 when it offers none (too old,
// or Landlock not enabled at boot).
int abi_version();

// What a process may do beneath a path.
enum class access
{
    read,   // read files, list folders
    run,    // read, and execute programs
    append, // read, write into files and create them (nothing removed or truncated)
    write,  // read and change anything: create, write, truncate, remove, rename
};

struct rule
{
    std::string path; // a folder (the rule holds beneath it) or one file
    access allowed = access::read;
};

// Confines the calling process and every program it executes from here on to
// the rules: every file access the kernel's Landlock knows is refused outside
// them. A path that does not exist is left out. False, with the reason in
// error, when the kernel offers no Landlock or a step fails; then nothing is
// confined.
bool confine(const std::vector<rule> &rules, std::string &error);

} // namespace landlock

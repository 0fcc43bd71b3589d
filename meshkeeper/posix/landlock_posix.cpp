// Landlock through its three system calls.
#include "remote_access/landlock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Rights of later ABI versions than the headers know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace landlock {

namespace {

using rights = std::uint64_t;

constexpr rights read_rights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr rights run_rights = read_rights | LANDLOCK_ACCESS_FS_EXECUTE;
// Lets files be created and written but not removed, nor truncated where the kernel knows that
// right.
constexpr rights append_rights =
    read_rights | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr rights write_rights = append_rights | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;
// The rights that may be given on a file rather than a folder.
constexpr rights file_rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                               LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                               LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file system right the kernel of that ABI version knows: what the
// ruleset handles, so that everything it does not grant is refused.
rights known_rights(int abi)
{
    // MAKE_SYM is the highest right of version 1, bit 12, so this sets bits 0 to 12, 0x1fff.
    // Version 3 adds bits 13 and 14, which gives 0x7fff.
    rights known = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // version 1
    if (abi >= 2)
        known |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        known |= LANDLOCK_ACCESS_FS_TRUNCATE;
    // No access kind includes this right, so handling it refuses ioctls on devices opened after
    // the restriction.
    if (abi >= 5)
        known |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return known;
}

rights rights_of(access allowed)
{
    switch (allowed) {
    case access::read:
        return read_rights;
    case access::run:
        return run_rights;
    case access::append:
        return append_rights;
    case access::write:
        return write_rights;
    }
    // Landlock rejects a rule without rights, so a value not listed above makes confine fail at
    // that rule.
    return 0;
}

std::string failure(const char *what, const std::string &path = std::string())
{
    std::string text = what;
    if (!path.empty())
        text += " " + path;
    return text + ": " + std::strerror(errno);
}

} // namespace

// With the version flag the call creates no ruleset and returns the version; an error, as on a
// kernel without Landlock, becomes 0.
int abi_version()
{
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

// The grants are collected in a ruleset first and take effect only at the last system call, which
// cannot be undone. They bind the calling thread and what it starts later, not threads already
// running, and files already open stay usable. On false, error holds the reason.
bool confine(const std::vector<rule> &rules, std::string &error)
{
    const int abi = abi_version();
    if (abi < 1) {
        error = "the kernel offers no Landlock";
        return false;
    }
    const rights known = known_rights(abi);
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = known;
    const int ruleset =
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) {
        error = failure("cannot create a Landlock ruleset");
        return false;
    }
    for (const rule &r : rules) {
        const int fd = ::open(r.path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            // A path that does not exist grants nothing and is passed over; other failures to open
            // end the call before any restriction applies.
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            error = failure("cannot open", r.path);
            ::close(ruleset);
            return false;
        }
        struct stat st;
        landlock_path_beneath_attr beneath{};
        beneath.parent_fd = fd;
        // The kernel refuses a rule with rights the ruleset does not handle, so on version 1 write
        // loses REFER and TRUNCATE here.
        beneath.allowed_access = rights_of(r.allowed) & known;
        // Folder rights on a file are refused too: read on a file keeps READ_FILE and drops
        // READ_DIR.
        if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
            beneath.allowed_access &= file_rights;
        const long added =
            ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        ::close(fd);
        if (added != 0) {
            error = failure("cannot add a Landlock rule for", r.path);
            ::close(ruleset);
            return false;
        }
    }
    // Needed without CAP_SYS_ADMIN; it also keeps set-user-id programs from
    // gaining rights inside.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = failure("cannot set no_new_privs");
        ::close(ruleset);
        return false;
    }
    // no_new_privs stays set even when this call fails.
    const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
    ::close(ruleset);
    if (restricted != 0) {
        error = failure("cannot enforce the Landlock ruleset");
        return false;
    }
    return true;
}

} // namespace landlock

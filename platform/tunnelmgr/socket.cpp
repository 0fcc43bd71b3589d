/*
 * Opens the two ends of the Unix socket, each after checking the folder that holds it. Both
 * functions open the folder once, check that descriptor and reach the socket through it by way of
 * address_in, closing it after bind or connect. listen_socket sets the folder's mode and replaces
 * an old socket; connect_socket changes nothing on disk and, once connected, also checks who
 * listens.
 */
#include "tunnelmgr/socket.h"

#include "tunnelmgr/protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tunnelmgr {

namespace {

// Reads errno, so it has to come before close() or another call that may change it.
std::string system_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The socket's address through the folder's descriptor, so that the folder
// checked is the folder used, whatever happens to its path meanwhile.
sockaddr_un address_in(int folder_fd)
{
    // With descriptor 7 the path is /proc/self/fd/7/ and the socket's name, short enough for
    // sun_path however long the folder's own path is. folder_fd must stay open until bind or
    // connect has used the address.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder_fd,
                  socket_name);
    return address;
}

int open_folder(const std::string &folder)
{
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

int listen_socket(const std::string &folder, std::string &error)
{
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = system_error("cannot make " + folder);
        return -1;
    }
    const int dir = open_folder(folder);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0) {
        error = system_error("cannot open " + folder);
        if (dir >= 0)
            close(dir);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        error = folder + " belongs to another user";
        close(dir);
        return -1;
    }
    // Meant for every user: their connection managers connect here.
    if ((st.st_mode & 0777) != 0755)
        fchmod(dir, 0755);
    // A name already there would make bind fail. A socket or a link is removed (the link itself,
    // not its target); anything else stops the start.
    struct stat old;
    if (fstatat(dir, socket_name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(old.st_mode) && !S_ISLNK(old.st_mode)) {
            error = folder + "/" + socket_name + " is in the way";
            close(dir);
            return -1;
        }
        unlinkat(dir, socket_name, 0);
    }
    // The steps below stop at the first failure. The mode is set after bind, where it would depend
    // on the umask, and before listen, so nobody connects until it is in place.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_in(dir);
    // The socket is meant for every user (mode 0666): peers are told apart by
    // their credentials, not by the socket's mode.
    const bool listening =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        fchmodat(dir, socket_name, 0666, 0) == 0 && listen(fd, 16) == 0;
    if (!listening) {
        error = system_error("cannot listen at " + folder + "/" + socket_name);
        if (fd >= 0)
            close(fd);
        close(dir);
        return -1;
    }
    close(dir);
    return fd;
}

connect_outcome connect_socket(const std::string &folder, int &fd, ucred &peer, std::string &error)
{
    fd = -1;
    const int dir = open_folder(folder);
    if (dir < 0) {
        error = system_error("cannot open " + folder);
        return errno == ENOENT ? connect_outcome::unreachable : connect_outcome::refused;
    }
    struct stat st;
    if (fstat(dir, &st) != 0) {
        error = system_error("cannot read " + folder);
        close(dir);
        return connect_outcome::refused;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        error = folder + " belongs to uid " + std::to_string(st.st_uid);
        close(dir);
        return connect_outcome::refused;
    }
    // 022 is the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
    if ((st.st_mode & 022) != 0) {
        error = folder + " can be written by others";
        close(dir);
        return connect_outcome::refused;
    }
    // Non-blocking, so a full queue fails at once instead of holding up the caller; the descriptor
    // handed out stays that way.
    const int made = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = address_in(dir);
    if (made < 0 ||
        connect(made, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Nothing listens, or its queue is full: try again later.
        error = system_error("cannot connect to " + folder + "/" + socket_name);
        if (made >= 0)
            close(made);
        close(dir);
        return connect_outcome::unreachable;
    }
    close(dir);
    socklen_t length = sizeof peer;
    // On the connecting side these are the credentials of the process that called listen, as of
    // that moment.
    if (getsockopt(made, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        error = system_error("cannot read the credentials of " + folder + "/" + socket_name);
        close(made);
        return connect_outcome::refused;
    }
    if (peer.uid != 0 && peer.uid != geteuid()) {
        error = folder + "/" + socket_name + " is served by uid " + std::to_string(peer.uid) +
                " (pid " + std::to_string(peer.pid) + ")";
        close(made);
        return connect_outcome::refused;
    }
    // Set after the last check, so fd stays -1 for the other outcomes.
    fd = made;
    return connect_outcome::connected;
}

} // namespace tunnelmgr

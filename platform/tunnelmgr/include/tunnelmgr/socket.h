// Opening the tunnel manager's socket, from either end. Peers are told apart
// by the kernel's credentials of the socket (SO_PEERCRED), never by a process
// name.
#pragma once

#include <string>
#include <sys/socket.h>

namespace tunnelmgr {

// Listens at folder/socket_name, open to every user (mode 0666). The folder
// is made when missing; it must belong to this process's user and loses any
// write access of others. A socket left by an earlier run is replaced. The
// listening descriptor (close-on-exec), or -1 and the reason.
int listen_socket(const std::string &folder, std::string &error);

enum class connect_outcome
{
    connected,
    unreachable, // nothing listens (yet)
    refused      // something listens, but it may not be trusted
};

// Connects to folder/socket_name. Trusted only when the folder is not a link,
// belongs to root or to this process's user and no one else can write to it,
// and the listening end runs as root or as this user. The connected
// descriptor (close-on-exec) and the listener's credentials, or the reason.
connect_outcome connect_socket(const std::string &folder, int &fd, ucred &peer, std::string &error);

} // namespace tunnelmgr

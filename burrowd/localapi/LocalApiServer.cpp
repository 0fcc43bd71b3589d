/*
 * Runs the server end of the local client API on the thread that calls Serve: it opens a listener,
 * publishes its socket address in a file that clients read, then polls the listener and the
 * clients together. PublishListener does the first part and ClientLoop the rest; each pass drops
 * overdue clients, reads and flushes the others, and accepts new connections last. In the socket
 * set an entry without an object is the listener, an entry with one a client. clientUids_ and
 * perUser_ mirror the clients in that set, so AcceptClients and Drop must change them along with
 * it.
 */
#include "LocalApiServer.h"

#include "DataFolder.h"
#include "LocalApiTraces.h"
#include "ServerSocket.h"
#include "SocketTraces.h"
#include "Tetherkit.h"
#include "UserContexts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace burrowd {

namespace {

constexpr const char *kRendezvousName = "_zel_vtlib";
// Out of descriptors, a waiting connection cannot be taken: the listener rests this
// long instead of waking the loop again at once.
constexpr std::chrono::milliseconds kAcceptPause{100};
// The uid of a client whose owner cannot be found: such clients share one count.
constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

// The uid owning the client's end of an accepted connection on [::1].
uid_t ClientUid(int fd)
{
    sockaddr_in6 local{};
    sockaddr_in6 remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    // The family is checked because the 16 address bytes below can be read only from an IPv6
    // socket address.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remoteLength) != 0 ||
        local.sin6_family != AF_INET6 || remote.sin6_family != AF_INET6)
        return kUnknownUid;
    Ipv6Address localAddress;
    Ipv6Address remoteAddress;
    std::memcpy(localAddress.data(), &local.sin6_addr, 16);
    std::memcpy(remoteAddress.data(), &remote.sin6_addr, 16);
    // The client's socket: its local end is our remote end.
    uid_t uid = kUnknownUid;
    int error = 0;
    // The ports are passed in network byte order, just as the socket calls filled them in.
    if (!TcpConnectionOwner(remoteAddress, remote.sin6_port, localAddress, local.sin6_port, uid,
                            error))
        return kUnknownUid;
    return uid;
}

} // namespace

LocalApiServer::LocalApiServer()
{
    // Made before anyone can call Wake or enter the loop, which both use the pair.
    CreateWakeupPair(wakeRead_, wakeWrite_);
}

LocalApiServer &LocalApiServer::Instance()
{
    // Allocated and never freed, so that RemoveAtExit still finds a live object while the process
    // exits.
    static LocalApiServer *server = new LocalApiServer;
    return *server;
}

// Touches nothing but the write end of the pair, so other threads may call it; ClientLoop polls
// the read end.
void LocalApiServer::Wake()
{
    WakeLoop(wakeWrite_);
}

// Writes the address to a temporary file in the folder and renames that over the published name,
// so a reader finds the old file or the new one, not a half-written one. After the folder is
// opened, the steps go through its descriptor and not its path. A failed step traces its number: 1
// for making the folder, 2 for opening it or finding it owned by another user, 3 for the file
// itself.
bool LocalApiServer::WriteRendezvous(const sockaddr_in6 &address)
{
    const std::string folder = TunnelServiceRuntimePath();
    // A folder that exists already is accepted here; whose it is gets checked on the opened
    // descriptor below.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        TraceWriteLarge(traces::kRendezvousFailed, TraceThreadId(), 1u, errno, folder);
        return false;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0 || st.st_uid != geteuid()) {
        // A folder someone else made (or a link in its place) is not ours to write.
        TraceWriteLarge(traces::kRendezvousFailed, TraceThreadId(), 2u, errno, folder);
        if (dir >= 0)
            close(dir);
        return false;
    }
    // Meant for every user: their clients read the rendezvous file here.
    if ((st.st_mode & 0777) != 0755)
        fchmod(dir, 0755);
    // The pid keeps two running processes from sharing a temporary name. A file left by an earlier
    // process with the same pid is unlinked first, since O_EXCL would fail on it.
    const std::string temporary = std::string(kRendezvousName) + "." + std::to_string(getpid());
    unlinkat(dir, temporary.c_str(), 0);
    // Meant for every user (mode 0644): the open local API's address.
    const int fd =
        openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The mode given to openat is cut by the umask, so fchmod sets 0644 again. A short write
    // counts as a failure.
    bool written =
        fd >= 0 && write(fd, &address, sizeof address) == sizeof address && fchmod(fd, 0644) == 0;
    // The file is closed even when the write failed, and an error from close also prevents the
    // rename.
    if (fd >= 0)
        written = close(fd) == 0 && written;
    written = written && renameat(dir, temporary.c_str(), dir, kRendezvousName) == 0;
    if (!written) {
        TraceWriteLarge(traces::kRendezvousFailed, TraceThreadId(), 3u, errno, folder);
        unlinkat(dir, temporary.c_str(), 0);
    }
    close(dir);
    return written;
}

// Compares the whole structure byte for byte with what WriteRendezvous stored. A file that is
// shorter or holds another port, say one published since by another process, stays.
void LocalApiServer::RemoveRendezvous(const sockaddr_in6 &address)
{
    const std::string path = LocalApiRendezvousPath();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    sockaddr_in6 stored{};
    const bool same = read(fd, &stored, sizeof stored) == sizeof stored &&
                      std::memcmp(&stored, &address, sizeof stored) == 0;
    close(fd);
    if (same)
        unlink(path.c_str());
}

// Called by Serve at the start and by ClientLoop when the listener has failed. A later success
// overwrites published_, so RemoveAtExit compares the file with the newest address; a failure
// closes the new socket and leaves published_ as it was.
int LocalApiServer::PublishListener()
{
    const int listener = OpenLocalApiListener();
    if (listener < 0)
        return -1;
    // Read back from the socket, so that what is published is the address and port the listener
    // really has.
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        length != sizeof address) {
        TraceWriteLarge(traces::kListenerFailed, TraceThreadId(), errno, FormatSystemError(errno));
        close(listener);
        return -1;
    }
    if (!WriteRendezvous(address)) {
        close(listener);
        return -1;
    }
    // The exit handler is registered once, at the first success; a replacement listener must not
    // register it again.
    const bool first = !havePublished_;
    published_ = address;
    havePublished_ = true;
    if (first)
        std::atexit(RemoveAtExit);
    TraceWrite(traces::kListenerPublished, TraceThreadId(), listener, ntohs(address.sin6_port));
    return listener;
}

void LocalApiServer::Serve(const Tetherkit &tetherkit)
{
    tetherkit_ = &tetherkit;
    const int listener = PublishListener();
    if (listener < 0) {
        TraceWriteValue(traces::kServeNoListener, TraceThreadId());
        return;
    }
    SocketSet set;
    // The null object is what marks this entry as the listener in ClientLoop and DropOverdue.
    if (!set.Add(listener, nullptr, kSocketWatchError)) {
        TraceWriteValue(traces::kServeNoListener, TraceThreadId());
        close(listener);
        return;
    }
    // Called once the address is published and the listener is in the set, so a client that reacts
    // to it can connect at once; its connection waits in the listener's queue until the loop
    // accepts it.
    if (tetherkit.VTTunReady)
        tetherkit.VTTunReady();
    ClientLoop(set, listener);
}

// Removes one client and its share of the counts. Another entry may stand at this index
// afterwards, so callers look at the same index again instead of moving on.
void LocalApiServer::Drop(SocketSet &set, size_t index)
{
    // A copy, because the handle and the object are still needed after Remove has given up the
    // slot.
    const SocketSetEntry entry = set.At(index);
    set.Remove(entry.handle);
    const auto owner = clientUids_.find(entry.handle);
    if (owner != clientUids_.end()) {
        const auto count = perUser_.find(owner->second);
        if (count != perUser_.end() && --count->second == 0)
            perUser_.erase(count);
        clientUids_.erase(owner);
    }
    delete entry.object; // leaves every list first, so nothing sends on it afterwards
    // Closed last: the session's destructor still uses the handle, and a closed number can be
    // given to a new connection at once.
    close(entry.handle);
}

// Only checks; AcceptClients raises the counts once the client is in the set. With 32 connections
// open, a user's next one is refused. Refusals in a row are traced twice in all: of five, the
// first is traced in full, and the next admitted client traces the count 5.
bool LocalApiServer::Admit(uid_t uid)
{
    const auto found = perUser_.find(uid);
    const size_t mine = found == perUser_.end() ? 0 : found->second;
    if (mine >= kMaxClientsPerUser || clientUids_.size() >= kMaxClients) {
        if (refusedInBurst_++ == 0)
            TraceWrite(traces::kClientRefused, TraceThreadId(), static_cast<uint32_t>(uid),
                       static_cast<uint32_t>(mine), static_cast<uint32_t>(clientUids_.size()));
        return false;
    }
    if (refusedInBurst_ != 0) {
        TraceWrite(traces::kClientRefusedBurst, TraceThreadId(), refusedInBurst_);
        refusedInBurst_ = 0;
    }
    return true;
}

int LocalApiServer::DropOverdue(SocketSet &set)
{
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (size_t i = 0; i < set.Count();) {
        Socket *client = set.At(i).object;
        // The listener and clients that are between two messages have no deadline.
        if (!client || !client->HasPartialMessage()) {
            ++i;
            continue;
        }
        const auto due = client->PartialSince() + kMessageDeadline;
        if (due <= now) {
            TraceWrite(traces::kClientFrameTimeout, TraceThreadId(), client->Handle(),
                       client->PartialBytes());
            Drop(set, i);
            continue;
        }
        next = std::min(next, due);
        ++i;
    }
    if (next == std::chrono::steady_clock::time_point::max())
        return -1;
    // The cast rounds down, so 1 is added: with 2.4 ms left, poll waits 3 ms instead of waking
    // after 2, just short of the deadline.
    return static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) +
           1;
}

// Accepts until the queue is empty, so one readable event serves the whole backlog.
void LocalApiServer::AcceptClients(SocketSet &set, int listener)
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // After an interruption a connection may still be waiting; the next poll reports it
            // again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            TraceWriteLarge(traces::kAcceptFailed, TraceThreadId(), errno,
                            FormatSystemError(errno));
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptResumes_ = std::chrono::steady_clock::now() + kAcceptPause;
            return;
        }
        const uid_t uid = ClientUid(fd);
        // Decided before a ServerSocket exists, so a refused client gets no greeting, only the
        // close.
        if (!Admit(uid)) {
            close(fd);
            continue;
        }
        auto *client = new ServerSocket(fd, this, *tetherkit_);
        if (!set.Add(fd, client, kSocketWatchWrite)) {
            TraceWrite(traces::kClientNotServed, TraceThreadId(), fd);
            delete client;
            close(fd);
            continue;
        }
        clientUids_[fd] = uid;
        ++perUser_[uid];
    }
}

// Waits on the pair, the listener and the clients, then walks the set by index. Poll results are
// looked up by handle and not by position, because entries move when one is removed. Returns when
// the set is empty or a failed listener cannot be replaced.
void LocalApiServer::ClientLoop(SocketSet &set, int listener)
{
    std::vector<pollfd> fds;
    std::unordered_map<int, short> ready;
    while (set.Count() > 0) {
        const int overdue = DropOverdue(set); // before the set is polled
        fds.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        const auto now = std::chrono::steady_clock::now();
        const bool resting = now < acceptResumes_;
        for (size_t i = 0; i < set.Count(); ++i) {
            const SocketSetEntry &entry = set.At(i);
            short events = POLLIN;
            if (!entry.object && resting)
                events = 0; // errors only
            if (entry.object && entry.object->WantsWrite()) {
                events |= POLLOUT;
                entry.object->ClearWritable(); // sends queue until this pass flushes them
            }
            fds.push_back({entry.handle, events, 0});
        }
        int timeout = resting
                          ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 acceptResumes_ - now)
                                                 .count()) +
                                1
                          : -1;
        // The shorter wait wins, and -1 means no limit, so it must not be compared as a number:
        // with 80 ms of rest and a deadline in 3000 ms, poll gets 80.
        if (overdue >= 0 && (timeout < 0 || overdue < timeout))
            timeout = overdue;
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            TraceWriteLarge(traces::kClientLoopPollFailed, TraceThreadId(), errno,
                            FormatSystemError(errno));
            // Keeps a poll that goes on failing from turning the loop into a busy one.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[0].revents & POLLIN)
            DrainWakeup(wakeRead_);
        ready.clear();
        int acceptOn = -1;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents)
                ready[fds[i].fd] = fds[i].revents;
        for (size_t i = 0; i < set.Count();) {
            // A copy, since Drop and Remove change the set while the entry is still in use.
            const SocketSetEntry entry = set.At(i);
            const auto found = ready.find(entry.handle);
            const short events = found == ready.end() ? 0 : found->second;
            if (found != ready.end())
                ready.erase(found); // an entry that moves here is visited with its own
            if (!entry.object) {
                if (events & (POLLERR | POLLNVAL)) {
                    // The listener failed: a new one takes its place.
                    TraceWrite(traces::kListenerLost, TraceThreadId(), entry.handle);
                    set.Remove(entry.handle);
                    close(entry.handle);
                    // Publishing again replaces the rendezvous file with the new address; clients
                    // already connected stay served.
                    listener = PublishListener();
                    if (listener < 0 || !set.Add(listener, nullptr, kSocketWatchError)) {
                        TraceWrite(traces::kClientLoopEnds, TraceThreadId(), listener);
                        if (listener >= 0)
                            close(listener);
                        return;
                    }
                    continue;
                }
                // Taken after the clients' own events, so that the connections a
                // client just closed no longer count against its user.
                if (events & POLLIN)
                    acceptOn = entry.handle;
                ++i;
                continue;
            }
            // Checked without regard to events: other threads queue output, so a client can
            // overflow while its socket reports nothing.
            if (entry.object->Overflowed()) {
                TraceWrite(traces::kClientDropped, TraceThreadId(), entry.handle);
                Drop(set, i);
                continue;
            }
            if ((events & (POLLIN | POLLHUP | POLLERR)) && !entry.object->Receive()) {
                Drop(set, i);
                continue;
            }
            if ((events & POLLOUT) && !entry.object->Flush()) {
                Drop(set, i);
                continue;
            }
            ++i;
        }
        if (acceptOn >= 0)
            AcceptClients(set, acceptOn);
    }
    TraceWriteValue(traces::kClientLoopEmpty, TraceThreadId());
}

void LocalApiServer::RemoveAtExit()
{
    const LocalApiServer &server = Instance();
    if (server.havePublished_)
        RemoveRendezvous(server.published_);
}

} // namespace burrowd

/*
 * Keeps the service registrations by owner and runs the poll loop that serves the DNS-SD
 * descriptors, leaving the DNS-SD calls themselves to the virtual methods of a derived class. A
 * registration enters the list as pending, is made by Register without the list lock, and is then
 * kept, dropped or undone depending on the result and on a removal that came meanwhile. The loop
 * rebuilds its poll list from the socket set on each pass under the manager lock, waits without
 * that lock, and hands the ready descriptors to ProcessReady. Where both are needed, addLock_ is
 * taken before listLock_.
 */
#include "DiscoveryManager.h"

#include "DiscoveryTraces.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace burrowd {

namespace {

constexpr int kLoopTimeoutMs = 1000;
constexpr int kDebugLoopTimeoutMs = 10000;
// Consecutive poll failures tolerated: the 601st ends the process, after roughly a minute at 100
// ms a failure.
constexpr int kMaxLoopErrors = 600;

} // namespace

// The variable only has to exist; an empty value switches the descriptor checks on too.
DiscoveryManager::DiscoveryManager()
    : debugDescriptors_(std::getenv("BURROWD_DEBUG_DISCOVERY_FDS") != nullptr)
{
}

DiscoveryManager::~DiscoveryManager()
{
    if (wakeRead_ >= 0)
        close(wakeRead_);
    if (wakeWrite_ >= 0)
        close(wakeWrite_);
}

// The pair is stored without a lock, so it has to be set before another thread can read it.
void DiscoveryManager::SetResultCallback(DiscoveryResultCallback callback, void *userData)
{
    callback_ = callback;
    userData_ = userData;
}

bool DiscoveryManager::AddRegistration(const void *owner, uint32_t interfaceIndex,
                                       const std::string &name, const std::string &type,
                                       const std::string &subtype, const std::string &protocol,
                                       const std::string &txt, uint16_t port)
{
    // Held across the whole call, including the blocking Register: a second caller waits here,
    // while removals need only listLock_ and go on.
    std::lock_guard<std::mutex> oneAtATime(addLock_);
    auto registration = std::make_shared<ServiceRegistration>();
    registration->name = name;
    registration->type = type;
    registration->subtype = subtype;
    registration->port = port;
    registration->protocol = protocol;
    registration->txt = txt;
    registration->owner = owner;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        // The name plays no part: an owner asking for the same type and subtype under another name
        // is refused, while a different owner may have the same pair. Entries still pending count
        // as well.
        for (const auto &existing : registrations_) {
            if (existing->owner == owner && existing->type == type &&
                existing->subtype == subtype) {
                TraceWriteLarge(traces::kRegistrationDuplicate, TraceThreadId(), type, subtype);
                return false;
            }
        }
        // Listed before it is made, so that a removal can find it and mark it withdrawn.
        registration->pending = true;
        registrations_.push_back(registration);
    }
    // Runs without listLock_; holding it would block removals and RegistrationCount until the
    // answer arrives.
    const bool registered = Register(*registration, true, interfaceIndex);
    std::lock_guard<std::mutex> guard(listLock_);
    registration->pending = false;
    if (registration->withdrawn) {
        // Its owner went while it was being made: nothing stays behind.
        TraceWriteLarge(traces::kRegistrationWithdrawnEarly, TraceThreadId(), name);
        // The remover already took the entry off the list, so only the DNS-SD side is left to
        // undo.
        if (registered)
            Register(*registration, false, 0);
        return false;
    }
    if (!registered)
        registrations_.remove(registration);
    return registered;
}

// The caller holds listLock_, which guards both flags and is not recursive: Register must not come
// back to the registration list while it removes.
void DiscoveryManager::Deregister(const std::shared_ptr<ServiceRegistration> &registration)
{
    // One still being made is ended by its maker once the DNS-SD answer is in.
    if (registration->pending)
        registration->withdrawn = true;
    else
        Register(*registration, false, 0);
}

bool DiscoveryManager::RemoveRegistration(const void *owner, const std::string &type,
                                          const std::string &subtype)
{
    std::lock_guard<std::mutex> guard(listLock_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if ((*it)->owner == owner && (*it)->type == type && (*it)->subtype == subtype) {
            // A copy of the shared pointer keeps the registration alive past the erase.
            const auto registration = *it;
            registrations_.erase(it);
            Deregister(registration);
            return true;
        }
    }
    return false;
}

void DiscoveryManager::RemoveRegistrationsOf(const void *owner)
{
    std::lock_guard<std::mutex> guard(listLock_);
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if ((*it)->owner != owner) {
            ++it;
            continue;
        }
        const auto registration = *it;
        it = registrations_.erase(it);
        Deregister(registration);
    }
}

size_t DiscoveryManager::RegistrationCount()
{
    std::lock_guard<std::mutex> guard(listLock_);
    return registrations_.size();
}

void DiscoveryManager::TraceEntries(const SocketSet &set)
{
    for (size_t i = 0; i < set.Count(); ++i) {
        const SocketSetEntry &entry = set.At(i);
        TraceWriteLarge(traces::kLoopEntry, TraceThreadId(), static_cast<uint32_t>(i), entry.handle,
                        entry.object, LabelOf(entry));
    }
}

// poll reported a descriptor that is not open: take it out of the set.
void DiscoveryManager::RemoveDeadSockets(SocketSet &set)
{
    // The index advances only past an open descriptor, so the loop ends only if RemoveDeadEntry
    // really shrinks the set. The zero timeout keeps the probe from blocking under the manager
    // lock.
    for (size_t i = 0; i < set.Count();) {
        pollfd probe{set.At(i).handle, POLLIN, 0};
        if (poll(&probe, 1, 0) >= 0 && !(probe.revents & POLLNVAL)) {
            ++i;
            continue;
        }
        TraceWrite(traces::kLoopDeadSocket, TraceThreadId(), set.At(i).handle);
        RemoveDeadEntry(set, i); // the last entry moves here and is tested next
    }
}

void DiscoveryManager::RunSocketLoop(SocketSet &set)
{
    int errors = 0;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        int timeout = kLoopTimeoutMs;
        {
            // Covers the building of the poll list but not the wait, so other threads can change
            // the set while poll sleeps.
            std::lock_guard<std::recursive_mutex> guard(managerLock_);
            OnLoopPass();
            timeout = PassTimeoutMs(timeout);
            if (debugDescriptors_ && !CheckConsistency(set)) {
                TraceEntries(set);
                TraceWriteValue(traces::kLoopGivesUp, TraceThreadId());
                std::exit(1);
            }
            // The extra one is the wake descriptor, polled beside the set. The pass goes on
            // regardless.
            if (set.Count() > SocketSet::kCapacity - 1)
                TraceWrite(traces::kLoopSetFull, TraceThreadId(), set.Count() + 1);
            if (wakeRead_ < 0)
                TraceWriteValue(traces::kLoopNoWakeup, TraceThreadId());
            else
                fds.push_back({wakeRead_, POLLIN, 0});
            for (size_t i = 0; i < set.Count(); ++i) {
                SocketSetEntry &entry = set.At(i);
                short events = POLLIN;
                if ((entry.kind & kSocketWatchWrite) ||
                    (entry.object && entry.object->WantsWrite())) {
                    events |= POLLOUT;
                    if (entry.object)
                        entry.object->ClearWritable();
                }
                fds.push_back({entry.handle, events, 0});
            }
            if (debugDescriptors_) {
                timeout = kDebugLoopTimeoutMs;
                TraceEntries(set);
            }
        }
        // Reached only with no wake descriptor and an empty set.
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready > 0) {
            errors = 0;
            ReadySets sets;
            bool dead = false;
            for (const pollfd &fd : fds) {
                if (fd.revents & POLLNVAL)
                    dead = true;
                // A hang-up is reported as readable, and the wake descriptor lands in the read set
                // like any other handle.
                if (fd.revents & (POLLIN | POLLHUP))
                    sets.read.insert(fd.fd);
                if (fd.revents & POLLOUT)
                    sets.write.insert(fd.fd);
                if (fd.revents & POLLERR)
                    sets.error.insert(fd.fd);
            }
            // Done before ProcessReady, so that the closed descriptors are out of the set it works
            // on.
            if (dead) {
                std::lock_guard<std::recursive_mutex> guard(managerLock_);
                RemoveDeadSockets(set);
            }
            ProcessReady(set, sets);
            continue;
        }
        if (ready == 0 || errno == EINTR) {
            errors = 0;
            continue;
        }
        // Saved before tracing, which may overwrite errno.
        const int error = errno;
        TraceWriteLarge(traces::kLoopPollFailed, TraceThreadId(), error, FormatSystemError(error));
        if (++errors > kMaxLoopErrors) {
            TraceWrite(traces::kLoopTooManyErrors, TraceThreadId(), kMaxLoopErrors);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace burrowd

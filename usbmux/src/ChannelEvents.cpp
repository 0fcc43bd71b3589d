/*
 * Receives the events of device channels, passes them to the program's callbacks and lets threads
 * wait for new data. A notice sets one shared flag under m_dataMutex, and the first waiter to see
 * the flag clears it. Waiters poll the sockets that channels lend them, plus an eventfd that
 * DataAvailable writes to, and hand each socket back with word of whether it was ready. A separate
 * mutex and condition pair lets ToolAuthentication block until the tool client calls Answer or
 * Finished. Callbacks run with neither mutex held, so they may call back into the object.
 */
#include "ChannelEvents.h"

#include "DeviceManagerClient.h"

#include <openssl/evp.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace usbmux {

// The eventfd is non-blocking because several waiters can wake for one notice: the first read
// empties the counter, and a second read must return instead of hanging.
libcordlinkChannelEvents::libcordlinkChannelEvents(ZelToolAuthCallback toolAuth,
                                                   ZelExtendedEventCallback extendedEvent,
                                                   ZelPasswordCallback password,
                                                   ZelDataAvailableCallback dataAvailable,
                                                   ZelChannelEventCallback fourthEvent)
    : m_toolAuth(toolAuth), m_extendedEvent(extendedEvent), m_password(password),
      m_dataAvailable(dataAvailable), m_fourthEvent(fourthEvent),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

libcordlinkChannelEvents::~libcordlinkChannelEvents()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

HResult libcordlinkChannelEvents::QueryInterface(InterfaceId id, void **object)
{
    // Each interface is a different base with its own address, so every case needs its own cast
    // before the pointer becomes a void pointer.
    if (!object)
        return kPointer;
    switch (id) {
    case InterfaceId::Unknown:
    case InterfaceId::ChannelEvents:
        *object = static_cast<IChannelEventsEx2 *>(this);
        break;
    case InterfaceId::ChannelAuthEvents:
        *object = static_cast<IChannelAuthEvents *>(this);
        break;
    case InterfaceId::ToolAuthClientEvents:
        *object = static_cast<IToolAuthClientEvents *>(this);
        break;
    case InterfaceId::ChannelWaiters:
        *object = static_cast<IChannelWaiters *>(this);
        break;
    default:
        *object = nullptr;
        return kNoInterface;
    }
    // The caller gets a reference of its own and must release it.
    AddRef();
    return kOk;
}

uint32_t libcordlinkChannelEvents::AddRef()
{
    return m_refs.add();
}

uint32_t libcordlinkChannelEvents::Release()
{
    // The count is kept in a local because no member may be touched once the object has deleted
    // itself.
    const uint32_t left = m_refs.drop();
    if (left == 0)
        delete this;
    return left;
}

HResult libcordlinkChannelEvents::Event1()
{
    return kOk;
}

HResult libcordlinkChannelEvents::PasswordRequest(uint32_t value, uint8_t digest[20])
{
    return PasswordRequestEx(10, value, digest);
}

HResult libcordlinkChannelEvents::DataAvailable()
{
    {
        // Setting the flag and checking m_polling under one lock closes the gap between a waiter's
        // last look at the flag and its poll: either the waiter sees the flag, or this call sees
        // the waiter and wakes it. Several notices before a wait count as one.
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_dataSet = true;
        if (m_polling > 0) {
            const uint64_t one = 1;
            static_cast<void>(::write(m_wakeFd, &one, sizeof one));
        }
    }
    // Runs after the lock is gone, since the callback may itself wait for data or remove a
    // channel. kFalse is 1, which failed() does not treat as an error.
    return m_dataAvailable ? m_dataAvailable() : kFalse;
}

HResult libcordlinkChannelEvents::Event4()
{
    return m_fourthEvent ? m_fourthEvent() : kFalse;
}

HResult libcordlinkChannelEvents::PasswordRequestEx(uint32_t value1, uint32_t value2,
                                                    uint8_t digest[20])
{
    if (!m_password)
        return kFalse;
    // The callback isn't told the size, so it has to stay within these 100 bytes. The last one is
    // forced to zero, which leaves 99 for the text and keeps strlen inside the array.
    char password[100] = {};
    const HResult result = m_password(value1, value2, password);
    password[sizeof password - 1] = '\0';
    // Only the digest leaves this process; the text is wiped.
    unsigned int length = 20;
    uint8_t computed[EVP_MAX_MD_SIZE];
    if (EVP_Digest(password, std::strlen(password), computed, &length, EVP_sha1(), nullptr) == 1 &&
        digest)
        std::memcpy(digest, computed, 20);
    OPENSSL_cleanse(password, sizeof password);
    // The callback's own result is returned, whatever became of the digest.
    return result;
}

HResult libcordlinkChannelEvents::ExtendedEvent(uint32_t value)
{
    return m_extendedEvent ? m_extendedEvent(value) : kFalse;
}

HResult libcordlinkChannelEvents::PlainPasswordRequest(uint32_t value1, uint32_t value2,
                                                       char *buffer)
{
    return m_password ? m_password(value1, value2, buffer) : kFalse;
}

HResult libcordlinkChannelEvents::ToolAuthentication(uint32_t a1, uint32_t a2, uint32_t a3,
                                                     uint32_t a4, uint8_t *a5, uint32_t a6,
                                                     uint32_t *a7)
{
    // A program callback replaces the built-in tool completely and is the only one to see a1 and
    // a2.
    if (m_toolAuth)
        return m_toolAuth(a1, a2, a3, a4, a5, a6, a7);

    IToolAuthClient *tool = nullptr;
    const HResult created = createInstance(ClassId::ToolAuthClient, InterfaceId::ToolAuthClient,
                                           reinterpret_cast<void **>(&tool));
    if (failed(created))
        return created;
    {
        // The state is reset before Start because the answer may arrive before Start returns; a
        // later reset would erase it and the wait would never end. The lock is released first, as
        // Answer needs it too.
        std::lock_guard<std::mutex> lock(m_toolMutex);
        m_toolQuit = false;
        m_answerLength = 0;
    }
    const HResult started = tool->Start(a3, a4, static_cast<IToolAuthClientEvents *>(this));
    if (failed(started)) {
        tool->Release();
        return started;
    }
    uint32_t length = 0;
    {
        std::unique_lock<std::mutex> lock(m_toolMutex);
        // There is no time limit: only Answer or Finished ends this wait. The predicate covers a
        // signal that came before the wait began.
        m_toolSignal.wait(lock, [this] { return m_toolQuit; });
        length = m_answerLength;
        if (length <= a6 && (a5 || length == 0)) {
            if (length)
                std::memcpy(a5, m_answer, length);
            if (a7)
                *a7 = length;
        }
    }
    tool->Release();
    if (length > a6 || (!a5 && length))
        return started;
    // An empty answer counts as a failure. This is also how a Finished without an Answer ends,
    // with *a7 set to 0.
    return length > 0 ? kOk : kFail;
}

HResult libcordlinkChannelEvents::Answer(const uint8_t *bytes, uint32_t count)
{
    {
        std::lock_guard<std::mutex> lock(m_toolMutex);
        // An answer that does not fit the buffer is dropped.
        if (count < sizeof m_answer && (bytes || count == 0)) {
            if (count)
                std::memcpy(m_answer, bytes, count);
            m_answerLength = count;
        }
    }
    quitToolWait();
    return kOk;
}

HResult libcordlinkChannelEvents::Finished(int32_t)
{
    // Harmless after an Answer, because the stored bytes and length are left untouched.
    quitToolWait();
    return kOk;
}

void libcordlinkChannelEvents::quitToolWait()
{
    {
        std::lock_guard<std::mutex> lock(m_toolMutex);
        m_toolQuit = true;
    }
    m_toolSignal.notify_all();
}

void libcordlinkChannelEvents::addChannel(WatchedChannel *channel)
{
    std::lock_guard<std::mutex> lock(m_dataMutex);
    m_channels.push_back(Watched{channel, {}});
}

void libcordlinkChannelEvents::removeChannel(WatchedChannel *channel)
{
    std::unique_lock<std::mutex> lock(m_dataMutex);
    const auto entry = std::find_if(m_channels.begin(), m_channels.end(),
                                    [channel](const Watched &w) { return w.channel == channel; });
    if (entry == m_channels.end())
        return;
    const std::thread::id self = std::this_thread::get_id();
    // Blocks until no other thread holds this channel's watch, so the caller may destroy the
    // channel afterwards. The thread's own holds are excepted, since waiting for itself would
    // never end.
    m_watchReturned.wait(lock, [&] {
        return std::all_of(entry->waiters.begin(), entry->waiters.end(),
                           [self](std::thread::id waiter) { return waiter == self; });
    });
    // Going inside one of this thread's waits (a callback let the channel
    // go): that wait drops the entry.
    if (entry->waiters.empty())
        m_channels.erase(entry);
    else
        entry->channel = nullptr;
}

unsigned int libcordlinkChannelEvents::waitForData(unsigned long long milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_dataMutex);
    for (;;) {
        // Checked at the top of each round, so a notice given earlier returns at once, even with a
        // timeout of 0.
        if (m_dataSet) {
            m_dataSet = false;
            return ZEL_WAIT_OBJECT_0;
        }
        // Rounding up keeps a remainder of 0.3 ms as 1 ms; rounding down would give 0 and end the
        // wait early.
        const long long left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const bool last = left <= 0;
        // The sockets of the channels that owe a notice, and the wake-up of a
        // notice given elsewhere.
        std::vector<pollfd> sockets{{m_wakeFd, POLLIN, 0}};
        std::vector<std::list<Watched>::iterator> lent;
        for (auto watched = m_channels.begin(); watched != m_channels.end(); ++watched) {
            // lendWatch runs with m_dataMutex held, so it must not lead back into DataAvailable. A
            // negative result means there is no socket to watch in this round.
            const int fd = watched->channel ? watched->channel->lendWatch() : -1;
            if (fd < 0)
                continue;
            watched->waiters.push_back(self);
            // List iterators stay valid while other entries come and go, which matters because the
            // lock is released during the poll.
            lent.push_back(watched);
            sockets.push_back({fd, POLLIN, 0});
        }
        ++m_polling;
        lock.unlock();
        const int ready = ::poll(sockets.data(), sockets.size(),
                                 last ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX)));
        // Saved at once, as later calls may overwrite errno.
        const int pollError = errno;
        lock.lock();
        --m_polling;
        if (sockets[0].revents & POLLIN) {
            uint64_t count = 0;
            static_cast<void>(::read(m_wakeFd, &count, sizeof count));
        }
        // Returning a watch may run callbacks that lock m_dataMutex again, which would deadlock if
        // it were still held.
        lock.unlock();
        for (size_t i = 0; i < lent.size(); ++i) {
            // Only this thread clears the channel of an entry it holds.
            if (WatchedChannel *channel = lent[i]->channel)
                channel->returnWatch(ready > 0 && sockets[i + 1].revents != 0);
        }
        lock.lock();
        for (const auto &watched : lent) {
            // Removes a single entry only: a wait nested in a callback of this thread adds and
            // removes its own.
            watched->waiters.erase(
                std::find(watched->waiters.begin(), watched->waiters.end(), self));
            if (!watched->channel && watched->waiters.empty())
                m_channels.erase(watched);
        }
        if (!lent.empty())
            m_watchReturned.notify_all();
        if (ready < 0 && pollError != EINTR)
            return ZEL_WAIT_FAILED;
        // Even the last round polls once with timeout 0, so data already on a socket can still
        // turn into a notice before the timeout is reported.
        if (last && !m_dataSet)
            return ZEL_WAIT_TIMEOUT;
    }
}

} // namespace usbmux

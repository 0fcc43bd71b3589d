#include "DeviceManagerClient.h"

#include "BusLoopThread.h"
#include "ChannelProtocol.h"
#include "DeviceManagerNames.h"
#include "usbdevmgr-manager-proxy.h"

#include <libcordlink.h>

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace usbmux {

namespace {

constexpr uint64_t kCallTimeoutUs = 10 * 1000 * 1000;

std::mutex g_factoryMutex;
ToolAuthClientFactory g_toolAuthFactory;

HResult fromBusError(const sdbus::Error &error)
{
    const std::string &name = error.getName();
    if (name == usbdevmgr::kErrorNoSuchDevice)
        return kDisconnected;
    if (name == usbdevmgr::kErrorInvalidArgs)
        return kInvalidArg;
    if (name.rfind("org.freedesktop.DBus.Error.", 0) == 0)
        return kServerUnavailable;
    return kFail;
}

// Which manager object receives a device event.
using DeviceEventHandler = std::function<void(bool arrived, uint64_t device)>;
// Told, with the devices it knew, when the device manager left the bus.
using ServiceLostHandler = std::function<void(std::vector<uint64_t> devices)>;

// One session-bus connection with its event thread and the proxy of the
// device manager, for one run of the service. Every object made through one
// manager shares it. It knows which devices are attached (listed at start,
// then followed through the signals), and tells when the service leaves the
// bus; a later run of the service needs a new link.
class BusLink final : public sdbus::ProxyInterfaces<org::vantor::VantorDeviceManager_proxy>
{
public:
    static std::shared_ptr<BusLink> open(HResult &result)
    {
        try {
            auto connection = sdbus::createSessionBusConnection();
            connection->setMethodCallTimeout(kCallTimeoutUs);
            auto link = std::shared_ptr<BusLink>(new BusLink(std::move(connection)), deleter);
            // Starts the service when it is not running yet.
            const std::vector<uint64_t> devices = link->GetDevices();
            link->learn(devices);
            result = kOk;
            return link;
        } catch (const sdbus::Error &error) {
            result = fromBusError(error);
            return {};
        }
    }

    // Returns the devices attached until now: later ones reach the handler.
    // Handlers being replaced may still run on the event thread: unless called
    // there, this waits until they have returned, so that their owner may go.
    std::vector<uint64_t> setHandlers(DeviceEventHandler handler, ServiceLostHandler lost)
    {
        std::unique_lock<std::mutex> lock(m_handlerMutex);
        m_handler = std::move(handler);
        m_lostHandler = std::move(lost);
        if (std::this_thread::get_id() != m_eventThread)
            m_handlersIdle.wait(lock, [this] { return m_handlersRunning == 0; });
        return std::vector<uint64_t>(m_known.begin(), m_known.end());
    }

private:
    explicit BusLink(std::unique_ptr<sdbus::IConnection> connection)
        : ProxyInterfaces(*connection, usbdevmgr::kServiceName, usbdevmgr::kManagerPath),
          m_connection(std::move(connection))
    {
        registerProxy();
        m_ownerWatch = m_connection->addMatch(
            std::string("type='signal',sender='org.freedesktop.DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                usbdevmgr::kServiceName + "'",
            [this](sdbus::Message &message) { onOwnerChanged(message); });
        m_loop.start(*m_connection, [this](const sdbus::Error &) { reportLost(); });
    }

    void learn(const std::vector<uint64_t> &devices)
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        m_known.insert(devices.begin(), devices.end());
    }

    void onOwnerChanged(sdbus::Message &message)
    {
        std::string name, oldOwner, newOwner;
        try {
            message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error &) {
            return;
        }
        if (name != usbdevmgr::kServiceName || oldOwner.empty() || !newOwner.empty())
            return;
        reportLost();
    }

    // The device manager went, or the bus with it: its devices are gone.
    void reportLost()
    {
        ServiceLostHandler lost;
        std::vector<uint64_t> devices;
        {
            std::lock_guard<std::mutex> lock(m_handlerMutex);
            m_eventThread = std::this_thread::get_id();
            if (m_lostReported)
                return;
            m_lostReported = true;
            lost = m_lostHandler;
            devices.assign(m_known.begin(), m_known.end());
            m_known.clear();
            if (lost)
                ++m_handlersRunning;
        }
        if (lost) {
            lost(std::move(devices));
            handlerDone();
        }
    }

    void handlerDone()
    {
        {
            std::lock_guard<std::mutex> lock(m_handlerMutex);
            --m_handlersRunning;
        }
        m_handlersIdle.notify_all();
    }

    ~BusLink()
    {
        m_loop.stop();
        m_ownerWatch.reset();
        unregisterProxy();
    }

    // The last reference may go inside an event, on the connection's own
    // thread, which cannot wait for itself to end.
    static void deleter(BusLink *link)
    {
        if (std::this_thread::get_id() == link->eventThread())
            std::thread([link] { delete link; }).detach();
        else
            delete link;
    }

    std::thread::id eventThread()
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        return m_eventThread;
    }

    void dispatch(bool arrived, uint64_t device)
    {
        DeviceEventHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_handlerMutex);
            m_eventThread = std::this_thread::get_id();
            // A device listed and announced as well is one arrival.
            const bool changed =
                arrived ? m_known.insert(device).second : m_known.erase(device) > 0;
            if (!changed)
                return;
            handler = m_handler;
            if (handler)
                ++m_handlersRunning;
        }
        if (handler) {
            handler(arrived, device);
            handlerDone();
        }
    }

    void onDeviceArrived(const uint64_t &device) override { dispatch(true, device); }
    void onDeviceRemoved(const uint64_t &device) override { dispatch(false, device); }

    std::unique_ptr<sdbus::IConnection> m_connection;
    sdbus::Slot m_ownerWatch;
    std::mutex m_handlerMutex;
    DeviceEventHandler m_handler;
    ServiceLostHandler m_lostHandler;
    std::set<uint64_t> m_known;
    bool m_lostReported = false;
    std::thread::id m_eventThread;
    int m_handlersRunning = 0;
    std::condition_variable m_handlersIdle;
    // Last: its thread ends before anything it may use goes.
    busloop::BusLoopThread m_loop;
};

// ---------------------------------------------------------------------------
// Channels

// A channel: packets are read straight from the socket into the caller's
// buffer. A watcher thread waits for the socket while nobody reads, answers
// the phone's requests (passwords, tool authentication, events) and tells the
// event receiver when data waits; after that notice it waits until a read
// has found the socket empty. A thread waiting on the event receiver borrows
// that watch (WatchedChannel), and the watcher sleeps on: its socket is a
// one-shot entry of an epoll set, armed and disarmed without waking it.
class ChannelImpl final
    : public Object<IChannelWriteQueue, InterfaceId::Channel, InterfaceId::ChannelWriteQueue>,
      public WatchedChannel
{
public:
    ChannelImpl(int fd, IChannelEvents *sink) : m_fd(fd), m_sink(sink)
    {
        if (m_sink)
            m_sink->AddRef();
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_stopFd = ::eventfd(0, EFD_CLOEXEC);
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.fd = m_stopFd;
        epoll_event socket{};
        socket.events = EPOLLIN | EPOLLONESHOT; // the first notice is owed from the start
        socket.data.fd = m_fd;
        if (m_epoll < 0 || m_stopFd < 0 ||
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stopFd, &stop) != 0 ||
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &socket) != 0)
            return; // not usable(): never handed out
        void *waiters = nullptr;
        if (m_sink && !failed(m_sink->QueryInterface(InterfaceId::ChannelWaiters, &waiters))) {
            m_waiters = static_cast<IChannelWaiters *>(waiters);
            m_waiters->addChannel(this);
        }
        m_watcher = std::thread([this] { watch(); });
    }

    bool usable() const { return m_watcher.joinable(); }

    HResult GetParams(void *params) override
    {
        auto *out = static_cast<ZelChannelParams *>(params);
        if (!out)
            return kPointer;
        if (out->size < sizeof(ZelChannelParams))
            return kInvalidArg;
        out->maxPacketSize = static_cast<unsigned>(usbdevmgr::channel::kMaxPayload);
        out->queueLimit = static_cast<unsigned>(queueLimit());
        return kOk;
    }
    HResult Reserved() override { return kNotImplemented; }
    // 1 when a data packet waits, else 0.
    HResult PacketsAvailable(uint32_t *count) override
    {
        if (!count)
            return kPointer;
        std::unique_lock<std::mutex> lock(m_mutex);
        const Head head = next(lock);
        *count = head.state == Head::Data ? 1 : 0;
        return kOk;
    }
    HResult ReadPacket(void *buffer, uint32_t capacity, uint32_t *length) override
    {
        if (!length || (!buffer && capacity))
            return kPointer;
        std::unique_lock<std::mutex> lock(m_mutex);
        *length = 0;
        if (capacity >= usbdevmgr::channel::kMaxPayload && !m_closed) {
            // Any packet fits: straight in, without looking first.
            const HResult direct = readDirect(lock, buffer, capacity, length);
            if (direct != kUnexpected)
                return direct;
        }
        const Head head = next(lock);
        if (head.state != Head::Data)
            return head.state == Head::Closed ? kDisconnected : kFalse;
        *length = static_cast<uint32_t>(head.size);
        if (head.size > capacity)
            return static_cast<HResult>(0x8007007A); // the buffer is too small; the packet stays
        uint8_t kind = 0;
        const long got = usbdevmgr::channel::receivePacket(m_fd, kind, buffer, capacity);
        if (got < 0) {
            *length = 0;
            return kDisconnected;
        }
        *length = static_cast<uint32_t>(got);
        return kOk;
    }
    HResult WritePacket(const void *buffer, uint32_t length) override
    {
        if (!buffer && length)
            return kPointer;
        if (length > usbdevmgr::channel::kMaxPayload)
            return kInvalidArg;
        std::lock_guard<std::mutex> lock(m_writeMutex);
        return usbdevmgr::channel::sendPacket(m_fd, usbdevmgr::channel::kData, buffer, length)
                   ? kOk
                   : kDisconnected;
    }
    HResult GetWriteQueueInfo(uint32_t *queued, uint32_t *capacity) override
    {
        if (!queued || !capacity)
            return kPointer;
        int waiting = 0;
        int size = 0;
        socklen_t sizeLength = sizeof size;
        if (::ioctl(m_fd, SIOCOUTQ, &waiting) != 0 ||
            ::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) != 0)
            return kFail;
        *queued = static_cast<uint32_t>(waiting);
        *capacity = static_cast<uint32_t>(size);
        return kOk;
    }

private:
    ~ChannelImpl() override
    {
        // Ends the polls of waiters holding the watch, and reads.
        ::shutdown(m_fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        if (m_watcher.joinable()) {
            const uint64_t one = 1;
            static_cast<void>(::write(m_stopFd, &one, sizeof one));
            if (m_watcher.get_id() == std::this_thread::get_id())
                m_watcher.detach();
            else
                m_watcher.join();
        }
        if (m_waiters) {
            m_waiters->removeChannel(this);
            m_waiters->Release();
        }
        ::close(m_fd);
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_stopFd >= 0)
            ::close(m_stopFd);
        if (m_sink)
            m_sink->Release();
    }

    // The packets of the largest size the socket holds for its reader.
    size_t queueLimit() const
    {
        int size = 0;
        socklen_t sizeLength = sizeof size;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, &sizeLength) != 0 || size <= 0)
            return 1;
        return std::max<size_t>(1, static_cast<size_t>(size) / usbdevmgr::channel::kMaxPayload);
    }

    // Reads the next data packet into a buffer that holds the largest one,
    // answering the phone's requests on the way; kFalse when the socket holds
    // nothing more, kUnexpected at its end (the caller then looks the slow
    // way).
    HResult readDirect(std::unique_lock<std::mutex> &lock, void *buffer, uint32_t capacity,
                       uint32_t *length)
    {
        using namespace usbdevmgr::channel;
        for (;;) {
            uint8_t head[kHeadSize];
            iovec parts[2] = {{head, kHeadSize}, {buffer, capacity}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            const ssize_t got = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm();
                return kFalse;
            }
            if (got < 0)
                return kUnexpected;
            uint8_t kind = kData;
            const long payload = receivedPayload(m_fd, got, message.msg_flags, head, kind);
            if (payload == -1)
                return kUnexpected; // the end, which the slow way reports
            if (message.msg_flags & MSG_TRUNC)
                return kFail; // larger than any packet of the channel: dropped
            if (payload < 0)
                continue; // no head: dropped
            if (kind == kData) {
                *length = static_cast<uint32_t>(payload);
                return kOk;
            }
            const std::vector<uint8_t> request(static_cast<const uint8_t *>(buffer),
                                               static_cast<const uint8_t *>(buffer) + payload);
            lock.unlock();
            handleControl(kind, request.data(), request.size());
            lock.lock();
        }
    }

    struct Head
    {
        enum State
        {
            None,
            Data,
            Closed
        } state = None;
        size_t size = 0;
    };

    // What waits at the head of the socket, after answering the phone's
    // requests that come first. Called with the lock held; unlocks it while
    // a request is answered. No data waiting re-arms the watcher.
    Head next(std::unique_lock<std::mutex> &lock)
    {
        using namespace usbdevmgr::channel;
        for (;;) {
            Head head;
            if (m_closed) {
                head.state = Head::Closed;
                return head;
            }
            uint8_t kind = 0;
            const ssize_t got = ::recv(m_fd, &kind, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm();
                return head;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0 && !peerClosed(m_fd)) {
                head.state = Head::Data; // a packet of no bytes
                return head;
            }
            if (got <= 0) {
                m_closed = true;
                head.state = Head::Closed;
                return head;
            }
            if (static_cast<size_t>(got) < kHeadSize) {
                uint8_t scratch[kHeadSize];
                if (::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT) < 0 && errno != EINTR)
                    m_closed = true;
                continue; // no head: dropped
            }
            if (kind == kData) {
                head.state = Head::Data;
                head.size = static_cast<size_t>(got) - kHeadSize;
                return head;
            }
            std::vector<uint8_t> request(static_cast<size_t>(got));
            const long length = receivePacket(m_fd, kind, request.data(), request.size());
            if (length < 0) {
                m_closed = true;
                continue;
            }
            lock.unlock();
            handleControl(kind, request.data(), static_cast<size_t>(length));
            lock.lock();
        }
    }

    // The next read owes the data notice: the watcher watches for it unless a
    // waiter has borrowed the watch.
    void arm()
    {
        m_armed = true;
        if (m_lent == 0)
            watchSocket(true);
    }

    // Arms or disarms the watcher's one-shot entry of the socket; neither
    // wakes it.
    void watchSocket(bool on)
    {
        if (m_watching == on)
            return;
        epoll_event socket{};
        socket.events = on ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
        socket.data.fd = m_fd;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_fd, &socket) == 0)
            m_watching = on;
    }

    // After a notice: tells the receiver, outside the lock.
    void announce(std::unique_lock<std::mutex> &lock)
    {
        m_armed = false; // announced once; a read that finds nothing more re-arms
        lock.unlock();
        if (m_sink)
            m_sink->DataAvailable();
    }

    int lendWatch() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_closed || !m_armed)
            return -1;
        ++m_lent;
        watchSocket(false);
        return m_fd;
    }

    void returnWatch(bool readable) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        --m_lent;
        if (m_stopping || m_closed || !m_armed)
            return;
        if (!readable) {
            if (m_lent == 0)
                watchSocket(true);
            return;
        }
        if (next(lock).state == Head::Data)
            announce(lock);
    }

    void watch()
    {
        for (;;) {
            epoll_event ready[2];
            const int count = ::epoll_wait(m_epoll, ready, 2, -1);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return;
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            m_watching = false; // the one-shot entry fired
            // A read or a waiter may have taken over since.
            if (!m_armed || m_lent > 0 || m_closed)
                continue;
            const Head head = next(lock);
            if (head.state == Head::Closed)
                return;
            if (head.state == Head::Data)
                announce(lock);
        }
    }

    void answer(usbdevmgr::channel::Kind kind, const usbdevmgr::channel::Answer &reply)
    {
        const std::vector<uint8_t> payload = usbdevmgr::channel::encode(reply);
        std::lock_guard<std::mutex> lock(m_writeMutex);
        usbdevmgr::channel::sendPacket(m_fd, kind, payload.data(), payload.size());
    }

    void handleControl(uint8_t kind, const uint8_t *payload, size_t length)
    {
        using namespace usbdevmgr::channel;
        if (!m_sink)
            return;
        PasswordRequest password;
        Event event;
        ToolAuthRequest tool;
        if (kind == kPasswordRequest && decode(payload, length, password)) {
            Answer reply;
            if (password.form == kPasswordPlain) {
                char text[100] = {};
                auto *ex2 = dynamic_cast<IChannelEventsEx2 *>(m_sink);
                reply.result =
                    ex2 ? ex2->PlainPasswordRequest(password.value1, password.value2, text)
                        : kNotImplemented;
                text[sizeof text - 1] = '\0';
                reply.bytes.assign(text, text + std::strlen(text));
            } else {
                uint8_t digest[kDigestSize] = {};
                if (password.form == kPasswordDigest) {
                    reply.result = m_sink->PasswordRequest(password.value2, digest);
                } else {
                    auto *ex = dynamic_cast<IChannelEventsEx *>(m_sink);
                    reply.result =
                        ex ? ex->PasswordRequestEx(password.value1, password.value2, digest)
                           : kNotImplemented;
                }
                reply.bytes.assign(digest, digest + kDigestSize);
            }
            answer(kPasswordAnswer, reply);
        } else if (kind == kEvent && decode(payload, length, event)) {
            if (event.kind == kEventFirst)
                m_sink->Event1();
            else if (event.kind == kEventFourth)
                m_sink->Event4();
            else if (auto *ex = dynamic_cast<IChannelEventsEx *>(m_sink))
                ex->ExtendedEvent(event.value);
        } else if (kind == kToolAuthRequest && decode(payload, length, tool)) {
            Answer reply;
            IChannelAuthEvents *auth = nullptr;
            if (failed(m_sink->QueryInterface(InterfaceId::ChannelAuthEvents,
                                              reinterpret_cast<void **>(&auth)))) {
                reply.result = kNoInterface;
            } else {
                const uint32_t capacity =
                    std::min<uint32_t>(tool.capacity, static_cast<uint32_t>(kMaxPayload - 4));
                std::vector<uint8_t> buffer(capacity);
                uint32_t written = 0;
                reply.result = auth->ToolAuthentication(tool.a1, tool.a2, tool.a3, tool.a4,
                                                        buffer.data(), capacity, &written);
                if (!failed(reply.result) && written <= capacity)
                    reply.bytes.assign(buffer.begin(), buffer.begin() + written);
                auth->Release();
            }
            answer(kToolAuthAnswer, reply);
        }
        // Anything else is not ours to answer; the phone's own protocol errors
        // end nothing here.
    }

    const int m_fd;
    IChannelEvents *m_sink;
    std::thread m_watcher;
    std::mutex m_mutex;                   // one reader of the socket at a time
    IChannelWaiters *m_waiters = nullptr; // the receiver's, when it has them
    int m_epoll = -1;                     // the watcher's: the socket and m_stopFd
    int m_stopFd = -1;                    // an eventfd that ends the watcher
    bool m_watching = true;               // the socket's entry is armed
    int m_lent = 0;                       // waiters that borrowed the watch
    bool m_armed = true;
    bool m_closed = false;
    bool m_stopping = false;
    std::mutex m_writeMutex;
};

// ---------------------------------------------------------------------------
// Devices and properties

class PropertyImpl final : public Object<IDeviceProperty, InterfaceId::DeviceProperty>
{
public:
    PropertyImpl(std::string name, usbmux::Value value)
        : m_name(std::move(name)), m_value(std::move(value))
    {
    }
    HResult Name(std::string *name) override
    {
        if (!name)
            return kPointer;
        *name = m_name;
        return kOk;
    }
    HResult Value(usbmux::Value *value) override
    {
        if (!value)
            return kPointer;
        *value = m_value;
        return kOk;
    }

private:
    ~PropertyImpl() override = default;
    const std::string m_name;
    const usbmux::Value m_value;
};

// The properties as the device had them when they were asked for.
class PropertiesImpl final : public Object<IDeviceProperties, InterfaceId::DeviceProperties>
{
public:
    explicit PropertiesImpl(usbdevmgr::PropertyList properties)
        : m_properties(std::move(properties))
    {
    }
    HResult Count(int32_t *count) override
    {
        if (!count)
            return kPointer;
        *count = static_cast<int32_t>(m_properties.size());
        return kOk;
    }
    HResult Item(const usbmux::Value &index, IDeviceProperty **property) override
    {
        if (!property)
            return kPointer;
        *property = nullptr;
        const auto *i = std::get_if<int32_t>(&index);
        if (!i)
            return kTypeMismatch;
        if (*i < 0 || static_cast<size_t>(*i) >= m_properties.size())
            return kBadIndex;
        const auto &entry = m_properties[static_cast<size_t>(*i)];
        *property = new (std::nothrow) PropertyImpl(entry.first, entry.second);
        return *property ? kOk : kOutOfMemory;
    }

private:
    ~PropertiesImpl() override = default;
    const usbdevmgr::PropertyList m_properties;
};

class DeviceImpl final : public Object<IDeviceRedirectPwd, InterfaceId::Device>
{
public:
    DeviceImpl(std::shared_ptr<BusLink> link, uint64_t id) : m_link(std::move(link)), m_id(id) {}
    uint64_t id() const { return m_id; }

    HResult QueryInterface(InterfaceId id, void **object) override
    {
        if (!object)
            return kPointer;
        *object = nullptr;
        if (id == InterfaceId::Unknown || id == InterfaceId::Device) {
            *object = static_cast<IDevice *>(this);
        } else if (id == InterfaceId::DeviceRedirectPwd) {
            bool supported = false;
            try {
                supported = m_link->HasRedirectPwd(m_id);
            } catch (const sdbus::Error &error) {
                return fromBusError(error);
            }
            if (!supported)
                return kNoInterface;
            *object = static_cast<IDeviceRedirectPwd *>(this);
        } else {
            return kNoInterface;
        }
        AddRef();
        return kOk;
    }

    HResult GetProperties(IDeviceProperties **properties) override
    {
        if (!properties)
            return kPointer;
        *properties = nullptr;
        usbdevmgr::PropertyList list;
        try {
            for (const auto &entry : m_link->GetProperties(m_id)) {
                usbmux::Value value;
                if (!usbdevmgr::fromBusValue(entry.get<1>(), value))
                    return kTypeMismatch;
                list.emplace_back(entry.get<0>(), std::move(value));
            }
        } catch (const sdbus::Error &error) {
            return fromBusError(error);
        }
        *properties = new (std::nothrow) PropertiesImpl(std::move(list));
        return *properties ? kOk : kOutOfMemory;
    }
    HResult OpenChannel(const std::string &name, IChannelEvents *sink, IChannel **channel) override
    {
        return open(name, sink, false, channel);
    }
    HResult OpenChannelRedirectPwd(const std::string &name, IChannelEvents *sink,
                                   IChannel **channel) override
    {
        return open(name, sink, true, channel);
    }
    HResult Reset() override
    {
        try {
            m_link->Reset(m_id);
            return kOk;
        } catch (const sdbus::Error &error) {
            return fromBusError(error);
        }
    }
    HResult Equals(IDevice *other, int32_t *same) override
    {
        if (!other || !same)
            return kPointer;
        auto *device = dynamic_cast<DeviceImpl *>(other);
        if (!device)
            return kInvalidArg;
        *same = device->m_id == m_id ? 1 : 0;
        return kOk;
    }

private:
    ~DeviceImpl() override = default;

    HResult open(const std::string &name, IChannelEvents *sink, bool redirectPwd,
                 IChannel **channel)
    {
        if (!channel)
            return kPointer;
        *channel = nullptr;
        int fd = -1;
        try {
            sdbus::UnixFd descriptor = m_link->OpenChannel(m_id, name, redirectPwd);
            fd = descriptor.release();
            // The bus library hands over a plain dup(), which does not keep close-on-exec.
            if (fd >= 0)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        } catch (const sdbus::Error &error) {
            return fromBusError(error);
        }
        if (fd < 0)
            return kFail;
        auto *made = new (std::nothrow) ChannelImpl(fd, sink);
        if (!made) {
            ::close(fd);
            return kOutOfMemory;
        }
        if (!made->usable()) {
            made->Release(); // closes the descriptor
            return kFail;
        }
        *channel = made;
        return kOk;
    }

    std::shared_ptr<BusLink> m_link;
    const uint64_t m_id;
};

// The devices attached when they were asked for.
class DevicesImpl final : public Object<IDevices, InterfaceId::Devices>
{
public:
    DevicesImpl(std::shared_ptr<BusLink> link, std::vector<uint64_t> ids)
        : m_link(std::move(link)), m_ids(std::move(ids))
    {
    }
    HResult Count(int32_t *count) override
    {
        if (!count)
            return kPointer;
        *count = static_cast<int32_t>(m_ids.size());
        return kOk;
    }
    HResult Item(int32_t index, IDevice **device) override
    {
        if (!device)
            return kPointer;
        *device = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= m_ids.size())
            return kBadIndex;
        *device = new (std::nothrow) DeviceImpl(m_link, m_ids[static_cast<size_t>(index)]);
        return *device ? kOk : kOutOfMemory;
    }

private:
    ~DevicesImpl() override = default;
    std::shared_ptr<BusLink> m_link;
    const std::vector<uint64_t> m_ids;
};

// ---------------------------------------------------------------------------
// The manager

// What putting an object into its running state does to it.
class Runnable
{
public:
    virtual HResult Run() = 0;

protected:
    ~Runnable() = default;
};

// When the device manager leaves the bus (it ended or crashed), its devices
// are reported removed, the service is started again on a new link, and the
// devices of its new run are reported as they arrive.
class DeviceManagerImpl final : public Object<IDeviceManager, InterfaceId::DeviceManager>,
                                public Runnable
{

public:
    // Tries to start the service again, a second apart.
    static constexpr int kReopenTries = 30;

    HResult Run() override
    {
        if (link())
            return kOk;
        HResult result = kFail;
        std::shared_ptr<BusLink> opened = BusLink::open(result);
        if (!opened)
            return result;
        attach(opened);
        return kOk;
    }

    HResult GetDevices(IDevices **devices) override
    {
        if (!devices)
            return kPointer;
        *devices = nullptr;
        const std::shared_ptr<BusLink> current = link();
        if (!current)
            return kUnexpected;
        std::vector<uint64_t> ids;
        try {
            ids = current->GetDevices();
        } catch (const sdbus::Error &error) {
            return fromBusError(error);
        }
        *devices = new (std::nothrow) DevicesImpl(current, std::move(ids));
        return *devices ? kOk : kOutOfMemory;
    }
    HResult Advise(IDeviceManagerEvents *sink, uint32_t *cookie) override
    {
        if (!sink || !cookie)
            return kPointer;
        if (!link())
            return kUnexpected;
        sink->AddRef();
        std::lock_guard<std::mutex> lock(m_sinksMutex);
        *cookie = m_nextCookie++;
        m_sinks[*cookie] = sink;
        return kOk;
    }
    HResult Unadvise(uint32_t cookie) override
    {
        IDeviceManagerEvents *sink = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_sinksMutex);
            auto it = m_sinks.find(cookie);
            if (it == m_sinks.end())
                return kNoConnection;
            sink = it->second;
            m_sinks.erase(it);
        }
        sink->Release();
        return kOk;
    }

private:
    ~DeviceManagerImpl() override
    {
        {
            std::lock_guard<std::mutex> lock(m_linkMutex);
            m_stopping = true;
        }
        m_stopped.notify_all();
        if (m_reopener.joinable()) {
            if (m_reopener.get_id() == std::this_thread::get_id())
                m_reopener.detach();
            else
                m_reopener.join();
        }
        if (const std::shared_ptr<BusLink> current = link())
            current->setHandlers(nullptr, nullptr);
        std::map<uint32_t, IDeviceManagerEvents *> sinks;
        {
            std::lock_guard<std::mutex> lock(m_sinksMutex);
            sinks.swap(m_sinks);
        }
        for (auto &entry : sinks)
            entry.second->Release();
    }

    std::shared_ptr<BusLink> link()
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        return m_link;
    }

    // The devices the link knew before it was attached.
    std::vector<uint64_t> attach(const std::shared_ptr<BusLink> &opened)
    {
        {
            std::lock_guard<std::mutex> lock(m_linkMutex);
            m_link = opened;
        }
        return opened->setHandlers([this](bool arrived, uint64_t id) { dispatch(arrived, id); },
                                   [this](std::vector<uint64_t> devices) { serviceLost(devices); });
    }

    // On the lost link's event thread.
    void serviceLost(const std::vector<uint64_t> &devices)
    {
        for (uint64_t id : devices)
            dispatch(false, id);
        std::lock_guard<std::mutex> lock(m_linkMutex);
        if (m_stopping || m_reopening)
            return;
        m_reopening = true;
        if (m_reopener.joinable())
            m_reopener.detach(); // a previous run, ended already
        m_reopener = std::thread([this] { reopen(); });
    }

    void reopen()
    {
        for (int attempt = 0; attempt < kReopenTries; ++attempt) {
            HResult result = kFail;
            std::shared_ptr<BusLink> opened = BusLink::open(result);
            if (opened) {
                {
                    std::lock_guard<std::mutex> lock(m_linkMutex);
                    if (m_stopping)
                        return;
                }
                for (uint64_t id : attach(opened))
                    dispatch(true, id);
                std::lock_guard<std::mutex> lock(m_linkMutex);
                m_reopening = false;
                return;
            }
            std::unique_lock<std::mutex> lock(m_linkMutex);
            if (m_stopped.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; }))
                return;
        }
        std::lock_guard<std::mutex> lock(m_linkMutex);
        m_reopening = false;
    }

    void dispatch(bool arrived, uint64_t id)
    {
        const std::shared_ptr<BusLink> current = link();
        std::vector<IDeviceManagerEvents *> sinks;
        {
            std::lock_guard<std::mutex> lock(m_sinksMutex);
            for (auto &entry : m_sinks) {
                entry.second->AddRef();
                sinks.push_back(entry.second);
            }
        }
        for (IDeviceManagerEvents *sink : sinks) {
            auto *device = new (std::nothrow) DeviceImpl(current, id);
            if (device) {
                if (arrived)
                    sink->DeviceArrived(device);
                else
                    sink->DeviceRemoved(device);
                device->Release();
            }
            sink->Release();
        }
    }

    std::mutex m_linkMutex;
    std::condition_variable m_stopped;
    std::shared_ptr<BusLink> m_link;
    std::thread m_reopener;
    bool m_reopening = false;
    bool m_stopping = false;
    std::mutex m_sinksMutex;
    std::map<uint32_t, IDeviceManagerEvents *> m_sinks;
    uint32_t m_nextCookie = 1;
};

} // namespace

HResult createInstance(ClassId classId, InterfaceId interfaceId, void **object)
{
    if (!object)
        return kPointer;
    *object = nullptr;
    IUnknown *created = nullptr;
    if (classId == ClassId::DeviceManager) {
        created = static_cast<IDeviceManager *>(new (std::nothrow) DeviceManagerImpl);
        if (!created)
            return kOutOfMemory;
    } else {
        ToolAuthClientFactory factory;
        {
            std::lock_guard<std::mutex> lock(g_factoryMutex);
            factory = g_toolAuthFactory;
        }
        if (!factory)
            return kClassNotRegistered;
        IToolAuthClient *client = nullptr;
        const HResult made = factory(&client);
        if (failed(made))
            return made;
        if (!client)
            return kFail;
        created = client;
    }
    const HResult result = created->QueryInterface(interfaceId, object);
    created->Release();
    return result;
}

HResult runObject(IUnknown *object)
{
    if (!object)
        return kPointer;
    auto *runnable = dynamic_cast<Runnable *>(object);
    return runnable ? runnable->Run() : kOk; // nothing else has a running state
}

void setToolAuthClientFactory(ToolAuthClientFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_toolAuthFactory = std::move(factory);
}

} // namespace usbmux

#pragma once

#include "Interfaces.h"

#include <libcordlink.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace usbmux {

// The event receiver of one or more channels: hands the channel's events to
// the program's callbacks, answers password requests with the SHA-1 digest of
// the password the callback gives, and runs a tool authentication when the
// program does not do it itself. A thread waiting for the data notice watches
// the sockets of the channels that owe one itself (IChannelWaiters).
class libcordlinkChannelEvents final : public IChannelEventsEx2,
                                       public IChannelAuthEvents,
                                       public IToolAuthClientEvents,
                                       public IChannelWaiters
{
public:
    libcordlinkChannelEvents(ZelToolAuthCallback toolAuth, ZelExtendedEventCallback extendedEvent,
                             ZelPasswordCallback password, ZelDataAvailableCallback dataAvailable,
                             ZelChannelEventCallback fourthEvent);

    HResult QueryInterface(InterfaceId id, void **object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // IChannelEvents
    HResult Event1() override;
    HResult PasswordRequest(uint32_t value, uint8_t digest[20]) override;
    HResult DataAvailable() override;
    HResult Event4() override;
    // IChannelEventsEx
    HResult PasswordRequestEx(uint32_t value1, uint32_t value2, uint8_t digest[20]) override;
    HResult ExtendedEvent(uint32_t value) override;
    // IChannelEventsEx2
    HResult PlainPasswordRequest(uint32_t value1, uint32_t value2, char *buffer) override;
    // IChannelAuthEvents
    HResult ToolAuthentication(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint8_t *a5,
                               uint32_t a6, uint32_t *a7) override;
    // IToolAuthClientEvents
    HResult Answer(const uint8_t *bytes, uint32_t count) override;
    HResult Finished(int32_t value) override;
    // IChannelWaiters
    void addChannel(WatchedChannel *channel) override;
    void removeChannel(WatchedChannel *channel) override;

    // False when the receiver could not be set up (no descriptor left).
    bool usable() const { return m_wakeFd >= 0; }
    // Waits for the data event (automatic reset): ZEL_WAIT_OBJECT_0,
    // ZEL_WAIT_TIMEOUT or ZEL_WAIT_FAILED.
    unsigned int waitForData(unsigned long long milliseconds);

private:
    ~libcordlinkChannelEvents();
    void quitToolWait();

    struct Watched
    {
        WatchedChannel *channel;
        std::vector<std::thread::id> waiters; // threads that hold its watch
    };

    RefCount m_refs;
    const ZelToolAuthCallback m_toolAuth;
    const ZelExtendedEventCallback m_extendedEvent;
    const ZelPasswordCallback m_password;
    const ZelDataAvailableCallback m_dataAvailable;
    const ZelChannelEventCallback m_fourthEvent;

    // The data event, and the channels whose sockets waiters watch.
    std::mutex m_dataMutex;
    bool m_dataSet = false;
    std::list<Watched> m_channels;
    int m_polling = 0; // threads inside poll()
    int m_wakeFd = -1; // an eventfd that ends their poll
    std::condition_variable m_watchReturned;

    // One tool authentication at a time.
    std::mutex m_toolMutex;
    std::condition_variable m_toolSignal;
    bool m_toolQuit = false;
    uint8_t m_answer[1024] = {};
    uint32_t m_answerLength = 0;
};

} // namespace usbmux

// A connection's event loop on a thread of its own.
//
// The connection's own enterEventLoopAsync() lets the loop's error escape its
// thread when the bus goes away (the daemon ends with the session), which ends
// the whole process. Here the error ends the loop only: it is handed to
// onError, once, on the loop's thread, and the program goes on until its owner
// lets the connection go.
#pragma once

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>

#include <functional>
#include <thread>
#include <utility>

namespace busloop {

class BusLoopThread
{
public:
    using ErrorHandler = std::function<void(const sdbus::Error &)>;

    BusLoopThread() = default;
    BusLoopThread(const BusLoopThread &) = delete;
    BusLoopThread &operator=(const BusLoopThread &) = delete;
    ~BusLoopThread() { stop(); }

    // Starts the loop of connection, which must outlive stop().
    void start(sdbus::IConnection &connection, ErrorHandler onError)
    {
        stop();
        m_connection = &connection;
        m_thread = std::thread([&connection, onError = std::move(onError)] {
            try {
                connection.enterEventLoop();
            } catch (const sdbus::Error &error) {
                if (onError)
                    onError(error);
            }
        });
    }

    // Ends the loop and waits for its thread; from the loop's own thread (an
    // owner let go inside a callback) it only asks the loop to end.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_connection->leaveEventLoop();
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
        m_connection = nullptr;
    }

private:
    sdbus::IConnection *m_connection = nullptr;
    std::thread m_thread;
};

} // namespace busloop

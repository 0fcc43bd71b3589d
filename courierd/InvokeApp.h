#pragma once

#include "QtSingleApplication.h"

class InvokeServer;
class QTimerEvent;
class TcpServer;
namespace Courierd {
class PlatformIntegration;
}

// Courierd's application: runs once per user and only while it has clients.
// It ends when no client connects within the start-up time (60 s), when its
// last client leaves, or when the event loop is told to quit (SIGTERM at the
// end of the session).
class InvokeApp : public QtSingleApplication
{
    Q_OBJECT
public:
    static constexpr char ApplicationId[] = "{3AF8D058-A16E-4E1D-B416-84CC2D487655}";
    static constexpr int DefaultStartupTimeout = 60000; // ms
    // What run() answers when the connection manager's library cannot start.
    static constexpr int LibraryUnavailable = 1;

    InvokeApp(int &argc, char **argv);
    ~InvokeApp() override;

    // Start-up and the event loop; the result is only logged.
    int run();
    void releaseServers();

    int startupTimeout() const { return m_startupTimeout; }
    void setStartupTimeout(int milliseconds) { m_startupTimeout = milliseconds; }

    InvokeServer *invokeServer() const { return m_invokeServer; }
    TcpServer *tcpServer() const { return m_tcpServer; }

public slots:
    void invokeServerClientRemoved(int clientId, int remaining);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    Courierd::PlatformIntegration *m_platformIntegration = nullptr;
    TcpServer *m_tcpServer = nullptr;
    InvokeServer *m_invokeServer = nullptr;
    int m_startupTimerId = 0;
    int m_startupTimeout = DefaultStartupTimeout;
};

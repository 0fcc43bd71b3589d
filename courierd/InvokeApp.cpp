/*
 * Runs the broker process from its single-instance check to the end of its event loop. run()
 * checks the TLS ciphers, then builds the platform integration, the TCP server and the invoke
 * server in that order, since each later object is handed the earlier ones, and enters the loop.
 * Two events end the loop from here: the start-up timer firing before a client has connected, and
 * the removal of the last client.
 */
#include "InvokeApp.h"

#include "InvokeServer.h"
#include "TcpServer.h"
#include "meshkeeper/PlatformIntegration.h"
#include "tls/RequiredSslCiphers.h"

#include <QDebug>
#include <QSslConfiguration>
#include <QTimerEvent>

#include <memory>

InvokeApp::InvokeApp(int &argc, char **argv)
    : QtSingleApplication(QLatin1String(ApplicationId), argc, argv)
{
}

InvokeApp::~InvokeApp()
{
    releaseServers();
}

void InvokeApp::releaseServers()
{
    // Deleted in the reverse of the order run() creates them, because the invoke server was handed
    // the other two. Clearing each pointer lets the destructor call this again after an earlier
    // call.
    delete m_invokeServer;
    m_invokeServer = nullptr;
    delete m_tcpServer;
    m_tcpServer = nullptr;
    delete m_platformIntegration;
    m_platformIntegration = nullptr;
}

int InvokeApp::run()
{
    if (isRunning()) {
        qCritical("The single application with id %s is already running.", ApplicationId);
        return 0;
    }

    qDebug("Checking ssl ciphers.");
    const QStringList missing = RequiredSslCiphers::validate(QSslConfiguration::supportedCiphers());
    qDebug().noquote() << "Missing ssl ciphers:" << missing.join(QLatin1String(", "));
    // Some missing ciphers are only logged: with three required, one or two missing let the start
    // go on, and three end it.
    if (missing.size() == RequiredSslCiphers::required().size()) {
        qCritical("None of the required ssl ciphers are present, terminating app.");
        return -1;
    }

    m_platformIntegration = new Courierd::PlatformIntegration(this);
    if (!m_platformIntegration->initialize())
        return LibraryUnavailable;
    m_tcpServer = new TcpServer(m_platformIntegration, this);
    if (!m_tcpServer->init()) {
        qCritical("Failed to start TcpServer");
        return -1;
    }
    m_invokeServer = new InvokeServer(m_tcpServer, m_platformIntegration, this);
    if (!m_invokeServer->start()) {
        qCritical("Failed to start InvokeServer");
        return -1;
    }

    // The first client ends the wait for good.
    auto firstClient = std::make_shared<QMetaObject::Connection>();
    *firstClient = connect(m_invokeServer, &InvokeServer::clientAdded, this, [this, firstClient] {
        if (m_startupTimerId != 0) {
            killTimer(m_startupTimerId);
            m_startupTimerId = 0;
            qDebug("[%s] first client connected, start-up timer stopped", "InvokeApp::run");
        }
        // The handle exists only once connect() has returned, after the lambda was built, so both
        // reach it through the shared pointer.
        disconnect(*firstClient);
    });
    connect(m_invokeServer, &InvokeServer::clientRemoved, this,
            &InvokeApp::invokeServerClientRemoved);

    m_startupTimerId = startTimer(m_startupTimeout, Qt::CoarseTimer);
    return exec();
}

void InvokeApp::timerEvent(QTimerEvent *event)
{
    // The application object runs timers of its own; only ours ends the wait.
    if (m_startupTimerId == 0 || event->timerId() != m_startupTimerId) {
        QtSingleApplication::timerEvent(event);
        return;
    }
    killTimer(m_startupTimerId);
    m_startupTimerId = 0;
    qWarning("No clients connected within allotted timeframe, exiting...");
    QCoreApplication::exit(0);
}

void InvokeApp::invokeServerClientRemoved(int, int remaining)
{
    if (remaining != 0)
        return;
    qDebug("No more clients, exiting...");
    QCoreApplication::exit(0);
}

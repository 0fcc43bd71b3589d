#pragma once

#include "TesselDevice.h"
#include "zel_p2p.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QSslCertificate>
#include <QString>

class QTimer;

// Tessel's process-wide wrapper over the connection manager's client library:
// initialises it off the GUI thread, re-initialises it when the connection
// manager goes away (every 10 seconds until that works), turns the library's
// log lines and events into Log4Qt lines and Qt signals, and reads its
// diagnostic information.
class VantorP2P : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRetryIntervalMs = 10000;

    static VantorP2P *instance();

    void initialize();
    void reinitialize();
    bool isInitialized();
    bool waitForInitialization();
    void lastStatus(int &connectionType, int &errorCode);

    bool hasPeerDiagnostics(const QString &pin);
    bool diagnosticTimestamp(qint64 &seconds);
    // The pin's last event time (seconds since the epoch) and its code; 0 when there is none.
    int peerLastEventTime(const QString &pin, qint64 &time);
    // The diagnostics XML with only the device of uid left in "PairedDevices",
    // written auto-formatted into buffer; returns a copy of the buffer.
    static QString pairedDevicesXml(const QString &xml, const QString &uid, QByteArray &buffer);

    // The paired phone's certificate as the connection manager keeps it:
    // false when it has none for the pin; a null certificate when its text is
    // no certificate.
    static bool deviceCertificate(const QString &pin, QSslCertificate &certificate);

    // Tests shorten the pause between re-initialisation attempts.
    void setRetryInterval(int milliseconds) { m_retryIntervalMs = milliseconds; }

signals:
    void signal_initialized(bool isInitialized);
    void signal_uninitialized();
    void signal_vexidLogin(const QString &ecoidHash);
    void signal_vexidLogout(const QString &ecoidHash, zel_vexid_logout_reason logoutReason);
    void signal_peerUpdate();
    void signal_workstationNameUpdate();
    void signal_statusUpdate(const ConnectionStatusArgs &args);

private:
    VantorP2P();

    bool doInitialize();
    bool doReinitialize();
    static void onLog(int level, const char *text);
    static void onEvent(int type, const void *data);
    void handleEvent(int type, const void *data);
    // Fetches the diagnostic information and hands it to reader; false when unavailable.
    template <typename F> bool withDiagnostics(F &&reader);

    QTimer *m_retryTimer;
    QFuture<bool> m_task;
    bool m_taskStarted = false;
    int m_connectionType = 0;
    int m_errorCode = 0;
    int m_retryIntervalMs = kRetryIntervalMs;
};

Q_DECLARE_METATYPE(zel_vexid_logout_reason)

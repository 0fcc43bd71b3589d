/*
 * Wraps the zel_p2p library for Qt code. Starting and restarting it run as background tasks whose
 * result stays in m_task, while library callbacks are turned into signals by handleEvent(). A lost
 * connection emits signal_uninitialized, which leads to reinitialize(); a failed restart arms
 * m_retryTimer, which leads there again. The remaining methods query diagnostics and certificates
 * or filter XML. g_mutex is not recursive, so instance() and the other methods that lock it must
 * not be called while it is held.
 */
#include "VantorP2P.h"

#include "log4qt/Logger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtConcurrent>

#include <ctime>

namespace {

QMutex g_mutex; // the singleton's creation, the task and the status
VantorP2P *g_instance = nullptr;

Log4Qt::Logger *p2pLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("VantorP2P"));
}

// The diagnostic time stamps are UTC.
qint64 secondsOf(const zel_p2p_time &t)
{
    // The fields are passed on as they are, so mon must count from 0 and year from 1900: year 70,
    // mon 0, mday 2 at 00:00:00 gives 86400.
    struct tm tm = {};
    tm.tm_sec = t.sec;
    tm.tm_min = t.min;
    tm.tm_hour = t.hour;
    tm.tm_mday = t.mday;
    tm.tm_mon = t.mon;
    tm.tm_year = t.year;
    return qint64(timegm(&tm));
}

// The result points into info and must not be used after info is freed.
const zel_p2p_peer_diagnostic *findPeer(const zel_p2p_diagnostic_info &info, const QString &pin)
{
    for (int i = 0; i < info.peer_count; ++i)
        if (QString::fromUtf8(info.peers[i].pin).compare(pin, Qt::CaseInsensitive) == 0)
            return &info.peers[i];
    return nullptr;
}

} // namespace

VantorP2P *VantorP2P::instance()
{
    QMutexLocker lock(&g_mutex);
    if (!g_instance)
        g_instance = new VantorP2P;
    return g_instance;
}

VantorP2P::VantorP2P() : m_retryTimer(new QTimer(this))
{
    // Needed for signals delivered through a queue, when sender and receiver are in different
    // threads.
    qRegisterMetaType<zel_vexid_logout_reason>("zel_vexid_logout_reason");
    qRegisterMetaType<ConnectionStatusArgs>("ConnectionStatusArgs");
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &VantorP2P::reinitialize);
    connect(this, &VantorP2P::signal_uninitialized, this, &VantorP2P::reinitialize);
}

void VantorP2P::initialize()
{
    QMutexLocker lock(&g_mutex);
    // A running or successful task is kept; one that ended with false may be started again.
    if (m_taskStarted && (m_task.isRunning() || (m_task.isFinished() && m_task.result())))
        return;
    m_taskStarted = true;
    m_task = QtConcurrent::run([this] { return doInitialize(); });
}

void VantorP2P::reinitialize()
{
    QMutexLocker lock(&g_mutex);
    // Unlike in initialize(), an earlier success is no obstacle, since a lost connection calls for
    // a restart.
    if (m_taskStarted && m_task.isRunning())
        return;
    m_taskStarted = true;
    m_task = QtConcurrent::run([this] { return doReinitialize(); });
}

bool VantorP2P::isInitialized()
{
    QMutexLocker lock(&g_mutex);
    // The result is read only once it exists, as result() would otherwise block.
    return m_taskStarted && m_task.isStarted() && m_task.isFinished() && m_task.resultCount() > 0 &&
           m_task.result();
}

bool VantorP2P::waitForInitialization()
{
    QFuture<bool> task;
    {
        QMutexLocker lock(&g_mutex);
        if (!m_taskStarted)
            return false;
        // The copy refers to the same task. The wait happens without the lock, because library
        // callbacks arriving during the start call instance() and would block on g_mutex.
        task = m_task;
    }
    task.waitForFinished();
    return task.resultCount() > 0 && task.result();
}

void VantorP2P::lastStatus(int &connectionType, int &errorCode)
{
    // Both values are read under one lock, so they belong to the same status event.
    QMutexLocker lock(&g_mutex);
    connectionType = m_connectionType;
    errorCode = m_errorCode;
}

bool VantorP2P::doInitialize()
{
    // Set before the start, so that log lines and events of the start itself come through.
    zel_p2p_set_log_callback(&VantorP2P::onLog);
    zel_p2p_set_event_callback(&VantorP2P::onEvent);
    const int result = zel_p2p_initialize();
    if (result != 0)
        p2pLogger()->error(QStringLiteral("zel_p2p_initialize failed. Error: %1").arg(result));
    emit signal_initialized(result == 0);
    return result == 0;
}

bool VantorP2P::doReinitialize()
{
    zel_p2p_uninitialize();
    const int result = zel_p2p_initialize();
    if (result != 0) {
        // No signal_initialized(false) here: a failed restart leads to another attempt after
        // m_retryIntervalMs.
        p2pLogger()->error(QStringLiteral("zel_p2p_initialize failed.  Error: %1").arg(result));
        // Started on the timer's own thread.
        QMetaObject::invokeMethod(m_retryTimer, "start", Qt::QueuedConnection,
                                  Q_ARG(int, m_retryIntervalMs));
        return false;
    }
    p2pLogger()->info(QStringLiteral("zel_p2p_initialize succeeded."));
    emit signal_initialized(true);
    return true;
}

void VantorP2P::onLog(int level, const char *text)
{
    Log4Qt::Logger *logger = Log4Qt::Logger::logger(QStringLiteral("P2PAPI"));
    const QString line = QString::fromUtf8(text ? text : "");
    switch (level) {
    case 0:
        logger->debug(line);
        break;
    case 1:
        logger->info(line);
        break;
    case 2:
        logger->warn(line);
        break;
    case 3:
        logger->error(line);
        break;
    default:
        break;
    }
}

void VantorP2P::onEvent(int type, const void *data)
{
    instance()->handleEvent(type, data);
}

void VantorP2P::handleEvent(int type, const void *data)
{
    Log4Qt::Logger *logger = p2pLogger();
    // Meaningful for the login and logout events only; the other cases do not read it.
    const auto *account = static_cast<const zel_p2p_vexid_event *>(data);
    switch (type) {
    case ZEL_P2P_EVENT_PEER_UPDATE:
        logger->info(QStringLiteral("P2P_Event PeerUpdate"));
        emit signal_peerUpdate();
        break;
    case ZEL_P2P_EVENT_VEXID_LOGIN: {
        const QString hash = account ? QString::fromUtf8(account->ecoidhash) : QString();
        logger->info(QStringLiteral("P2P_Event VexidLogin. User: %1 ").arg(hash));
        emit signal_vexidLogin(hash);
        break;
    }
    case ZEL_P2P_EVENT_VEXID_LOGOUT: {
        const QString hash = account ? QString::fromUtf8(account->ecoidhash) : QString();
        const int reason = account ? account->reason : 0;
        logger->info(
            QStringLiteral("P2P_Event VexidLogout. User: %1 Reason: %2").arg(hash).arg(reason));
        emit signal_vexidLogout(hash, zel_vexid_logout_reason(reason));
        break;
    }
    case ZEL_P2P_EVENT_WORKSTATION_NAME:
        logger->info(QStringLiteral("P2P_Event DevedazName Changed"));
        emit signal_workstationNameUpdate();
        break;
    case ZEL_P2P_EVENT_CONNECTION_LOST:
        logger->info(QStringLiteral("P2P_Event Meshkeeper connection lost"));
        emit signal_uninitialized();
        break;
    case ZEL_P2P_EVENT_CONNECTION_STATUS: {
        const auto *status = static_cast<const zel_p2p_connection_status *>(data);
        if (!status)
            break;
        const ConnectionStatusArgs args(QString::fromUtf8(status->device.pin), 0,
                                        status->connection_type, status->state);
        {
            // Released before the signal, since a directly connected slot may call lastStatus(),
            // which takes the same lock.
            QMutexLocker lock(&g_mutex);
            m_connectionType = status->connection_type;
            m_errorCode = status->error;
        }
        emit signal_statusUpdate(args);
        break;
    }
    default:
        logger->error("Unknown p2p event: %d", type);
        break;
    }
}

// Lends the library's snapshot to reader and frees it afterwards. Pointers into it must not
// outlive the call, so readers copy out what they need. When the query fails, reader is not run
// and the caller's variables keep their values.
template <typename F> bool VantorP2P::withDiagnostics(F &&reader)
{
    zel_p2p_diagnostic_info *info = nullptr;
    if (zel_p2p_get_diagnostic_info(&info) != 0 || !info) {
        zel_p2p_free_diagnostic_info(info);
        return false;
    }
    reader(*info);
    zel_p2p_free_diagnostic_info(info);
    return true;
}

bool VantorP2P::hasPeerDiagnostics(const QString &pin)
{
    bool found = false;
    withDiagnostics([&](const zel_p2p_diagnostic_info &info) {
        const zel_p2p_peer_diagnostic *peer = findPeer(info, pin);
        found = peer && peer->counter > 0;
    });
    return found;
}

bool VantorP2P::diagnosticTimestamp(qint64 &seconds)
{
    return withDiagnostics(
        [&](const zel_p2p_diagnostic_info &info) { seconds = secondsOf(info.time); });
}

int VantorP2P::peerLastEventTime(const QString &pin, qint64 &time)
{
    // 0 is also returned when the query fails or the peer is unknown or has no event; time is then
    // unchanged.
    int code = 0;
    withDiagnostics([&](const zel_p2p_diagnostic_info &info) {
        const zel_p2p_peer_diagnostic *peer = findPeer(info, pin);
        if (peer && peer->last_event) {
            time = secondsOf(peer->last_event->time);
            code = peer->last_event->code;
        }
    });
    return code;
}

// Copies the document but keeps only paired devices whose Uid equals uid. Element names and
// non-blank text are written, attributes are not. With devices A and B and uid B, A's elements are
// skipped, B is copied up to its end, and what follows PairedDevices is copied again. Without a
// match PairedDevices stays empty; a parse error ends the loop with what was written so far.
QString VantorP2P::pairedDevicesXml(const QString &xml, const QString &uid, QByteArray &buffer)
{
    buffer.clear();
    QXmlStreamReader reader(xml);
    QXmlStreamWriter writer(&buffer);
    writer.setAutoFormatting(true);
    bool inDevices = false; // inside "PairedDevices"
    bool copying = false;   // inside the matching "PairedDevice"
    bool inUid = false;     // inside a "Uid" of a device not (yet) copied
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (reader.hasError())
            break;
        switch (token) {
        case QXmlStreamReader::StartElement: {
            const QString name = reader.name().toString();
            if (!inDevices) {
                writer.writeStartElement(name);
                inDevices = name == QLatin1String("PairedDevices");
            } else if (copying) {
                writer.writeStartElement(name);
            } else {
                inUid = name == QLatin1String("Uid");
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (!inDevices || copying) {
                if (!reader.isWhitespace())
                    writer.writeCharacters(reader.text().toString());
            } else if (inUid && reader.text() == uid) {
                // The opening elements are written only now, since a match is not known before the
                // Uid text. Children standing before the Uid are therefore not in the output.
                writer.writeStartElement(QStringLiteral("PairedDevice"));
                writer.writeStartElement(QStringLiteral("Uid"));
                writer.writeCharacters(reader.text().toString());
                copying = true;
            }
            break;
        case QXmlStreamReader::EndElement: {
            const QString name = reader.name().toString();
            if (!inDevices) {
                writer.writeEndElement();
            } else if (copying) {
                writer.writeEndElement();
                if (name == QLatin1String("PairedDevice"))
                    copying = false;
            } else if (name == QLatin1String("PairedDevices")) {
                writer.writeEndElement();
                inDevices = false;
            }
            inUid = false;
            break;
        }
        default:
            break;
        }
    }
    return QString::fromUtf8(buffer);
}

bool VantorP2P::deviceCertificate(const QString &pin, QSslCertificate &certificate)
{
    // Cleared first, so that a failed lookup leaves a null certificate.
    certificate = QSslCertificate();
    zel_p2p_certificate handle = nullptr;
    if (pin.isEmpty() || zel_p2p_get_device_certificate(pin.toUtf8().constData(), &handle) != 0)
        return false;
    QByteArray pem(4096, '\0');
    int length = pem.size();
    if (zel_p2p_certificate_pem(handle, pem.data(), &length) != 0)
        length = 0;
    zel_p2p_free_certificate(handle);
    // Keeps the reported length within the buffer: -1 becomes 0 and 5000 becomes 4096. With 0 the
    // certificate is null, so true only says that the lookup succeeded.
    pem.truncate(qBound(0, length, pem.size()));
    certificate = QSslCertificate(pem, QSsl::Pem);
    return true;
}

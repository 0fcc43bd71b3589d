/*
 * Fetches the update feed on a worker thread and keeps its entries for version queries. Emitting
 * getUpdates() queues doGetUpdates() on the worker; when the download ends, the reply goes back by
 * a queued signal to handleUpdateData(), which parses it and swaps in the new list. m_lock guards
 * that list against queries from other threads. signal_UpdatesReady() then tells listeners that
 * they can ask.
 */
#include "AutoUpdate.h"

#include "InternetNetworkAccessManager.h"
#include "debugconfig/TesselConfig.h"
#include "log4qt/Logger.h"

#include <QDomDocument>
#include <QNetworkReply>
#include <QNetworkRequest>

#ifndef TESSEL_AUTOUPDATE_FEED_URL
#error "TESSEL_AUTOUPDATE_FEED_URL must be defined by the build"
#endif

namespace {

Log4Qt::Logger *updateLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("Main"));
}

} // namespace

QString AutoUpdateWorker::feedUrl()
{
    const QString debugUrl = TesselConfig::debugAutoupdateUrl();
    if (!debugUrl.isEmpty())
        return debugUrl;
    return QStringLiteral(TESSEL_AUTOUPDATE_FEED_URL);
}

void AutoUpdateWorker::doGetUpdates()
{
    // One check at a time; every later one reads the feed again.
    if (m_reply)
        return;
    // Created here and not in a constructor, because this slot runs on the worker thread and the
    // manager must live there with its requests.
    if (!m_manager)
        m_manager = new InternetNetworkAccessManager(this);
    m_manager->clearProxyCache();
    m_reply = m_manager->get(QNetworkRequest(QUrl(feedUrl())));
    connect(m_reply, &QIODevice::readChannelFinished, this, &AutoUpdateWorker::onReadyRead);
}

// Runs once, at the end of the read channel, and not for each piece of data. Clearing m_reply lets
// the next check start.
void AutoUpdateWorker::onReadyRead()
{
    // The reader deletes the reply; the next check makes a new one.
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    emit signal_UpdateDataReady(reply);
}

AutoUpdate::AutoUpdate(QObject *parent) : QObject(parent)
{
    // Has no parent, since moveToThread() refuses an object with one; the finished signal deletes
    // it instead.
    auto *worker = new AutoUpdateWorker;
    worker->moveToThread(&m_workerThread);
    connect(&m_workerThread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &AutoUpdate::getUpdates, worker, &AutoUpdateWorker::doGetUpdates,
            Qt::QueuedConnection);
    connect(worker, &AutoUpdateWorker::signal_UpdateDataReady, this, &AutoUpdate::handleUpdateData,
            Qt::QueuedConnection);
    m_workerThread.start(QThread::InheritPriority);
}

AutoUpdate::~AutoUpdate()
{
    // quit() ends the event loop and wait() blocks until the thread is done, because a QThread
    // must not be destroyed while running.
    m_workerThread.quit();
    m_workerThread.wait();
}

void AutoUpdate::handleUpdateData(QNetworkReply *reply)
{
    // The reply lives on the worker thread; its whole body has arrived.
    const QByteArray body = reply->readAll();
    const int error = int(reply->error());
    reply->deleteLater();
    QDomDocument document;
    QString parseError;
    int line = 0;
    // Clearing a half-parsed document leaves no root element, so the test below catches broken XML
    // and a wrong root alike. Both return before m_updates is touched.
    if (!document.setContent(body, &parseError, &line))
        document.clear();
    const QDomElement root = document.firstChildElement();
    if (root.tagName() != QLatin1String(kRootElement)) {
        updateLogger()->info(
            QStringLiteral("AutoUpdate: the update feed was not read (error %1, %2): %3")
                .arg(error)
                .arg(parseError.isEmpty()
                         ? QStringLiteral("root element \"%1\"").arg(root.tagName())
                         : QStringLiteral("line %1").arg(line),
                     parseError));
        return;
    }

    // The feed as read now replaces what an earlier check read.
    std::vector<UpdateInfo> updates;
    {
        const QDomNodeList downloads = root.elementsByTagName(QStringLiteral("Download"));
        updates.reserve(size_t(downloads.size()));
        for (int i = 0; i < downloads.size(); ++i) {
            const QDomElement e = downloads.at(i).toElement();
            const auto version = [&](const char *name) {
                return Version(e.attribute(QLatin1String(name), QStringLiteral("0.0.0.0")));
            };
            UpdateInfo info;
            info.downloadUrl = e.attribute(QStringLiteral("DownloadURL"));
            info.displayUrl = e.attribute(QStringLiteral("DisplayURL"));
            info.platform = e.attribute(QStringLiteral("Platform"));
            info.installerVersion = version("InstallerVersion");
            info.tesselVersion = version("TesselVersion");
            info.driverVersion = version("DriverVersion");
            info.valid = true;
            updates.push_back(info);
        }
    }
    // Counted before the swap, after which updates holds the old list.
    const size_t count = updates.size();
    {
        // The lock must be released before availableUpdate(), which takes it again through
        // updateInfoFor(); holding it would deadlock.
        QMutexLocker lock(&m_lock);
        m_updates.swap(updates);
    }
    const UpdateInfo offered = availableUpdate();
    if (offered.valid)
        updateLogger()->info(QStringLiteral("AutoUpdate: version %1 is available")
                                 .arg(offered.tesselVersion.toString()));
    else
        updateLogger()->info(QStringLiteral("AutoUpdate: %1 entries, none newer than %2")
                                 .arg(count)
                                 .arg(Version::applicationVersion().toString()));
    // Sent for any non-empty feed, even with nothing newer in it, so receivers must check valid on
    // what they then ask for.
    if (count > 0)
        emit signal_UpdatesReady();
}

UpdateInfo AutoUpdate::updateInfoFor(const Version &version) const
{
    QMutexLocker lock(&m_lock);
    for (const UpdateInfo &info : m_updates)
        if (info.platform == QLatin1String(kPlatform) &&
            info.tesselVersion.sameMajorMinor(version) && version < info.tesselVersion)
            return info;
    return UpdateInfo();
}

UpdateInfo AutoUpdate::availableUpdate() const
{
    const Version own = Version::applicationVersion();
    UpdateInfo info = updateInfoFor(own);
    if (info.valid && own < info.tesselVersion)
        return info;
    return UpdateInfo();
}

#pragma once

#include "Version.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <vector>

class InternetNetworkAccessManager;
class QNetworkReply;

// One download of the update feed.
struct UpdateInfo
{
    QString downloadUrl;
    QString displayUrl;
    Version installerVersion;
    Version tesselVersion;
    Version driverVersion;
    QString platform;
    bool valid = false;
};

// Fetches the update feed on its own thread.
class AutoUpdateWorker : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The feed address: the "debug-autoupdate-url" switch when set, else the
    // address Tessel was built with.
    static QString feedUrl();

signals:
    void signal_UpdateDataReady(QNetworkReply *updateData);

public slots:
    void doGetUpdates();
    void onReadyRead();

private:
    InternetNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
};

// Reads the update feed at every check (getUpdates) and answers which newer
// installer there is for Tessel itself or for a given version. A feed that
// cannot be read leaves the list of the last one that could.
class AutoUpdate : public QObject
{
    Q_OBJECT
public:
    explicit AutoUpdate(QObject *parent = nullptr);
    ~AutoUpdate() override;

    UpdateInfo updateInfoFor(const Version &version) const;
    UpdateInfo availableUpdate() const;

    // The feed's root element and the one platform offered.
    static constexpr const char *kRootElement = "TesselUpgrader";
    static constexpr const char *kPlatform = "win";

signals:
    void signal_UpdatesReady();
    void getUpdates();

private slots:
    void handleUpdateData(QNetworkReply *reply);

private:
    std::vector<UpdateInfo> m_updates;
    mutable QMutex m_lock;
    QThread m_workerThread;
};

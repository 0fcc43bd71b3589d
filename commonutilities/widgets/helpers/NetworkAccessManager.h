#pragma once

#include "PexaCounters.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <memory>

class FileTransferEngine;
class QNetworkReply;

// The network access manager of the web pages and file transfers that reach
// the phone: adds the language and region headers, keeps the phone's private
// paths out of the disk cache, carries the client certificate for the phone's
// TLS connections, counts the latency of the phone's answers and can abort
// everything it started with one signal.
class NetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    // Set to true (a bool) on a file download (GET) or upload (PUT of an open
    // file): over a direct connection its body then moves on the manager's
    // transfer thread (FileTransferReply) instead of through Qt's HTTP thread.
    // A number of its own, far from the small ones other code picks.
    static constexpr QNetworkRequest::Attribute FileTransferAttribute =
        QNetworkRequest::Attribute(QNetworkRequest::User + 0x7622);

    explicit NetworkAccessManager(QObject *parent = nullptr);
    ~NetworkAccessManager() override;

    // Installs the desktop's client certificate and private key (PEM texts);
    // forgets the device certificates added before.
    void addDevedazCert(const QString &certificatePem, const QString &privateKeyPem);
    // Trusts a phone's certificate (PEM text) from now on.
    void addDeviceCert(const QString &certificatePem);

    void setLocale(const QString &locale) { m_locale = locale; }
    QString locale() const { return m_locale; }
    void setRegion(const QString &region) { m_region = region; }
    QString region() const { return m_region; }

    // The TLS configuration every request of every instance carries.
    static QSslConfiguration sharedSslConfiguration();
    static void setSharedSslConfiguration(const QSslConfiguration &configuration);

    static QString operationName(int operation);
    // The log form of a URL: one on the phone's port 2708 shrinks to its path and query.
    static QString shortUrl(const QString &url);
    // True when a reply for this (decoded) path must not be stored in the disk cache.
    static bool isNoStorePath(const QString &decodedPath);
    // The usage-counter groups of a reply: "OS_Win", the operation, the path's segments.
    static QStringList counterGroups(int operation, const QUrl &url);

    void dbgPrintReply(const QNetworkReply *reply);
    void dbgPrintNetworkHeader(const QVariant &value, QNetworkRequest::KnownHeaders header);

signals:
    // Aborts every reply of this manager that is still running.
    void cancel();

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;

private slots:
    void onReplyFinished();
    void handleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void onFinished(QNetworkReply *reply);

private:
    void dumpRequest(Operation op, const QNetworkReply *reply);
    void dumpHeaders(const QNetworkRequest &request);
    void dumpRawHeaders(const QList<QPair<QByteArray, QByteArray>> &headers);
    // The reply of a file transfer on the transfer thread; null when the
    // request cannot go that way.
    QNetworkReply *createFileTransfer(Operation op, const QNetworkRequest &request,
                                      QIODevice *outgoingData);
    bool reachesDirectly(const QUrl &url) const;

    QSslConfiguration m_requestConfiguration;
    QSslConfiguration m_defaultConfiguration;
    QList<QSslCertificate> m_certificates;
    QString m_locale;
    QString m_region;
    PexaCounters m_counters;
    std::shared_ptr<FileTransferEngine> m_transferEngine;
};

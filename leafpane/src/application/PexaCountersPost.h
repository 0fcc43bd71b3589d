#pragma once

#include "PexaCounters.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;

// Empties the process's usage counters every 30 seconds and uploads them to the
// phone ("/pexa/broker/counters" at the root of the base URL's host) as a
// multipart form with one field, "counters": the counters' JSON text in
// Base64. A tick without counters sends nothing; the answer is not read, so a
// failed upload loses its batch.
class PexaCountersPost : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 30000;

    PexaCountersPost(const QUrl &baseUrl, QNetworkAccessManager *manager,
                     QObject *parent = nullptr);

    void setBaseUrl(const QUrl &baseUrl);
    QUrl targetUrl() const { return m_targetUrl; }
    // Empties the store without sending.
    void flushCountersNow();

private slots:
    void onTimeout();

private:
    QUrl m_targetUrl;
    QNetworkAccessManager *m_manager;
    QTimer m_timer;
    PexaCounters m_counters;
};

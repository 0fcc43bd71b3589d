#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QUrl>

class PexaCountersPrivate;

// Process-wide usage counters: groups of latency buckets that the viewers take
// and upload. All PexaCounters objects of a process share one store; it goes
// away with the last of them.
class PexaCounters : public QObject
{
    Q_OBJECT
public:
    explicit PexaCounters(QObject *parent = nullptr);
    ~PexaCounters() override;

    void incrementCounter(const QStringList &groupParts, const QString &bucket);
    // Counts a request latency; true when it was acceptable (at most 150 ms).
    bool countLatency(const QStringList &groupParts, qint64 milliseconds);
    void countPageLoad(const QUrl &page, qint64 milliseconds);
    // All counts as indented JSON (empty when there are none); empties the store.
    QString takeCounters();

    static QString latencyBucket(qint64 milliseconds);
    static QString pageLoadBucket(qint64 milliseconds);

private:
    QSharedPointer<PexaCountersPrivate> d;
};

// Takes an object from its parent and has it deleted later, when this helper
// itself is destroyed.
class DeleteLaterHelper : public QObject
{
    Q_OBJECT
public:
    explicit DeleteLaterHelper(QObject *object);
    ~DeleteLaterHelper() override;

private:
    QObject *m_object;
};

/*
 * Counts events in a two-level JSON object, group and then bucket, which lives as long as some
 * PexaCounters object refers to it. A duration is first turned into a bucket label, then counted
 * under a group name joined from its parts; taking the counters turns the object into text and
 * empties it. gStoreMutex guards finding, making and releasing the shared store, while the store's
 * own mutex guards its contents.
 */
#include "PexaCounters.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QWeakPointer>

class PexaCountersPrivate
{
public:
    void increment_counter(const QString &group, const QString &bucket)
    {
        // Held over the whole read, change and write: two threads that both read 4 would otherwise
        // both store 5.
        QMutexLocker lock(&mutex);
        // A missing group reads as an empty object and a missing bucket as 0, so a first count
        // gives 1. The group is a copy and has to be inserted again to take effect.
        QJsonObject groupObject = store.value(group).toObject();
        groupObject.insert(bucket, groupObject.value(bucket).toInt() + 1);
        store.insert(group, groupObject);
    }

    QString take()
    {
        // One lock covers both reading and clearing, so a count from another thread lands in this
        // result or in the next, never in neither.
        QMutexLocker lock(&mutex);
        QString result;
        if (!store.isEmpty())
            result = QString::fromUtf8(QJsonDocument(store).toJson(QJsonDocument::Indented));
        store = QJsonObject();
        return result;
    }

private:
    QMutex mutex;
    QJsonObject store;
};

namespace {
QMutex gStoreMutex;
// Weak, so this global does not itself keep the store alive.
QWeakPointer<PexaCountersPrivate> gStore;
} // namespace

PexaCounters::PexaCounters(QObject *parent) : QObject(parent)
{
    // Without the lock two first objects could both find no store and each make its own.
    QMutexLocker lock(&gStoreMutex);
    d = gStore.toStrongRef();
    if (!d) {
        d = QSharedPointer<PexaCountersPrivate>::create();
        gStore = d;
    }
}

PexaCounters::~PexaCounters()
{
    // The last reference destroys the store and any counts not yet taken; the explicit reset makes
    // that happen while the lock is held.
    QMutexLocker lock(&gStoreMutex);
    d.reset();
}

void PexaCounters::incrementCounter(const QStringList &groupParts, const QString &bucket)
{
    d->increment_counter(groupParts.join(QLatin1Char('-')), bucket);
}

QString PexaCounters::latencyBucket(qint64 t)
{
    if (t <= 150)
        return QStringLiteral("Acceptable (0 <= t <= 150ms)");
    if (t <= 799)
        return QStringLiteral("Sluggish (151ms < t <= 799ms)");
    if (t <= 1500)
        return QStringLiteral("Stalled (800ms < t <= 1.5s)");
    return QStringLiteral("Unresponsive (>1.5s)");
}

QString PexaCounters::pageLoadBucket(qint64 t)
{
    // The bounds rise, so each test needs only its upper limit: 3000 is still Acceptable, 3001 is
    // Sluggish.
    if (t <= 3000)
        return QStringLiteral("Acceptable (t <= 3s)");
    if (t <= 5000)
        return QStringLiteral("Sluggish (3s < t <= 5s)");
    if (t <= 10000)
        return QStringLiteral("Slow (5s < t <= 10s)");
    if (t <= 20000)
        return QStringLiteral("Stalled (10s < t <= 20s)");
    if (t <= 60000)
        return QStringLiteral("Very Stalled (20s < t <= 60s)");
    return QStringLiteral("Unresponsive (>60s)");
}

bool PexaCounters::countLatency(const QStringList &groupParts, qint64 milliseconds)
{
    // Parts "a" and "b" with 200 ms count in group "a-b-Tessel_Lag", bucket Sluggish.
    incrementCounter(groupParts + QStringList{QStringLiteral("Tessel_Lag")},
                     latencyBucket(milliseconds));
    return milliseconds <= 150;
}

void PexaCounters::countPageLoad(const QUrl &page, qint64 milliseconds)
{
    static const QRegularExpression separators(QStringLiteral("\\/|\\?"));
    // The host and query are left out, so equal paths on different hosts share a group. Decoding
    // comes before the split, so an escaped separator splits too: "/shop/cart%3Fid" becomes
    // "shop-cart-id-Tessel_page_Lag".
    const QString path = page.adjusted(QUrl::RemoveFragment).path(QUrl::FullyDecoded);
    QStringList parts = path.split(separators, Qt::SkipEmptyParts);
    parts.append(QStringLiteral("Tessel_page_Lag"));
    incrementCounter(parts, pageLoadBucket(milliseconds));
}

QString PexaCounters::takeCounters()
{
    return d->take();
}

DeleteLaterHelper::DeleteLaterHelper(QObject *object) : QObject(nullptr), m_object(object)
{
    // Without a parent the object no longer dies with it; its deletion now falls to this helper's
    // destructor.
    if (m_object)
        m_object->setParent(nullptr);
}

DeleteLaterHelper::~DeleteLaterHelper()
{
    if (m_object)
        m_object->deleteLater();
}

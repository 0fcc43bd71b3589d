/*
 * Shares connection facts between threads behind one mutex. The setters store the desktop's
 * certificate and key once and signal their arrival. The getters go through waitFor(), which holds
 * the caller in a local event loop until the value is there or the wait runs out, so other event
 * handlers can run before a getter returns.
 */
#include "GlobalConnectionState.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QTimer>

GlobalConnectionState::GlobalConnectionState(QObject *parent) : QObject(parent) {}

bool GlobalConnectionState::signedInToVtId() const
{
    QMutexLocker lock(&m_mutex);
    return m_signedIn;
}

void GlobalConnectionState::setSignedInToVtId(bool signedIn)
{
    QMutexLocker lock(&m_mutex);
    m_signedIn = signedIn;
}

QString GlobalConnectionState::ecoidHash() const
{
    QMutexLocker lock(&m_mutex);
    return m_ecoidHash;
}

void GlobalConnectionState::setEcoidHash(const QString &hash)
{
    QMutexLocker lock(&m_mutex);
    if (hash == m_ecoidHash)
        return;
    m_ecoidHash = hash;
    // Its receiver is reached by queued delivery, so emitting under the lock is safe.
    emit signal_ecoidUpdated();
}

template <typename T>
bool GlobalConnectionState::storeFirst(bool &flag, QSharedPointer<T> &slot,
                                       const QSharedPointer<T> &value, const char *function,
                                       const char *what)
{
    QMutexLocker lock(&m_mutex);
    // The flag, not the pointer, says that a value was stored, so a null first value also closes
    // the slot.
    if (flag) {
        qDebug("[%s] warning: desktop %s ignorred", function, what);
        return false;
    }
    slot = value;
    flag = true;
    return true;
}

void GlobalConnectionState::setDevedazCert(const QSharedPointer<QSslCertificate> &certificate)
{
    // storeFirst() has released the mutex by the time the signal goes out. The mutex is not
    // recursive, so this is what lets a directly called receiver use the getters.
    if (storeFirst(m_certificateSet, m_certificate, certificate,
                   "GlobalConnectionState::setDevedazCert", "cert"))
        emit signal_certUpdated();
}

void GlobalConnectionState::setDevedazKey(const QSharedPointer<QSslKey> &key)
{
    if (storeFirst(m_keySet, m_key, key, "GlobalConnectionState::setDevedazKey", "key"))
        emit signal_keyUpdated();
}

template <typename T>
QSharedPointer<T> GlobalConnectionState::waitFor(const bool &flag, const QSharedPointer<T> &value,
                                                 void (GlobalConnectionState::*signal)(),
                                                 const char *function, const char *what)
{
    QEventLoop loop;
    // Connected before the flag is read: a value stored by another thread right after the check
    // still posts quit() to this loop, instead of leaving it to run the full ten seconds.
    connect(this, signal, &loop, &QEventLoop::quit);
    bool isSet;
    {
        QMutexLocker lock(&m_mutex);
        isSet = flag;
    }
    if (!isSet) {
        qDebug("[%s] waiting for the desktop %s", function, what);
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(kWaitMs);
        loop.exec(QEventLoop::AllEvents);
        QMutexLocker lock(&m_mutex);
        // Signal and timer both end the loop, so the flag is read again to tell them apart; a
        // timeout yields a null pointer.
        if (!flag) {
            qDebug("[%s] failed", function);
            return QSharedPointer<T>();
        }
    }
    QMutexLocker lock(&m_mutex);
    return value;
}

QSharedPointer<QSslCertificate> GlobalConnectionState::getDevedazCert()
{
    return waitFor(m_certificateSet, m_certificate, &GlobalConnectionState::signal_certUpdated,
                   "GlobalConnectionState::getDevedazCert", "cert");
}

QSharedPointer<QSslKey> GlobalConnectionState::getDevedazKey()
{
    return waitFor(m_keySet, m_key, &GlobalConnectionState::signal_keyUpdated,
                   "GlobalConnectionState::getDevedazKey", "key");
}
